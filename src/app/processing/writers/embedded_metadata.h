// The metadata blocks a writer embeds as it writes: built by the metadata
// module, stored by each writer in its format's own place. An empty block is
// not written, so an empty record gives the bytes of a file without metadata.
#pragma once

#include <string>

#include "app/failure.h"

namespace trellin::processing {

struct EmbeddedMetadata {
  std::string exif;       // EXIF as a TIFF structure (byte order mark first); empty: none
  std::string xmp;        // an XMP packet; empty: none
  std::string artist;     // as written in them, for formats that store them as tags of their own
  std::string copyright;
  Problem problem;        // what could not be carried over; empty when nothing was left out
  bool empty() const { return exif.empty() && xmp.empty() && artist.empty() && copyright.empty(); }
};

// The APP1 / chunk prefixes of the two blocks where a format wants them.
inline constexpr char EXIF_HEADER[] = "Exif\0\0";             // 6 bytes
inline constexpr char XMP_NAMESPACE[] = "http://ns.adobe.com/xap/1.0/";  // + NUL

}  // namespace trellin::processing
