// The metadata an output carries: the photographer's name and rights written
// into it, the source's other metadata kept on request, and what is private
// never written (location, serial numbers, the owner's name, maker notes,
// thumbnails and previews; the orientation is upright and the sizes are the
// output's). EXIF and XMP are read and built with exiv2; the writers embed
// the blocks as they write.
//
// Reading never throws for bad metadata: a source whose metadata cannot be
// read, or holds more than the bounds below, gives what could be read and a
// problem to report, and the output is written without the rest.
#pragma once

#include <memory>
#include <string>

#include "app/config/preset.h"
#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

struct InputFormat;

// What a preset writes: nothing (today's outputs), the author and copyright
// only, or the source's metadata without what is private plus those two.
enum class MetaMode { strip, rights, keep };

struct MetaChoice {
  MetaMode mode = MetaMode::strip;
  std::string author;     // a non-empty value replaces the source's
  std::string copyright;  // likewise
};

// The preset's meta_mode ("strip" for anything else), meta_author and meta_copyright.
MetaChoice meta_choice(const config::Preset& s);

// What a source says about itself.
class SourceMetadata {
 public:
  SourceMetadata();
  ~SourceMetadata();
  SourceMetadata(SourceMetadata&&) noexcept;
  SourceMetadata& operator=(SourceMetadata&&) noexcept;

  std::string author;     // EXIF Artist, else XMP dc:creator (its first name)
  std::string copyright;  // EXIF Copyright, else XMP dc:rights
  std::string taken;      // EXIF DateTimeOriginal as YYYY-MM-DD; "" when absent
  Problem problem;        // why some of it could not be read; empty when all was

  struct Impl;
  std::unique_ptr<Impl> impl;  // the parsed EXIF and XMP, for "keep"
};

// The metadata of the file at `path`, read as its input format allows
// (formats that carry none give an empty result without opening the file).
SourceMetadata read_metadata(const std::string& path, const InputFormat& format);

// The metadata of the file at `path`, whatever its format (exiv2 knows the
// formats that carry EXIF by their first bytes).
SourceMetadata read_metadata_by_content(const std::string& path);

// The EXIF DateTimeOriginal of the image at `path` as YYYY-MM-DD; "" when it
// has none or it cannot be read.
std::string taken_date(const std::string& path);

// The author and copyright as an output would carry them: the choice's
// where it has one, else the source's (in every mode: text variables use it).
std::string written_author(const SourceMetadata& src, const MetaChoice& choice);
std::string written_copyright(const SourceMetadata& src, const MetaChoice& choice);

// The blocks for an output of width x height. Empty in "strip" mode.
// `exif_as_xmp`: the output keeps the author and copyright as tags of its
// own, and the source's EXIF in its XMP as well as in the EXIF block (TIFF,
// whose writer makes the block's tags its own).
EmbeddedMetadata build_metadata(const SourceMetadata& src, const MetaChoice& choice, int width, int height,
                                bool exif_as_xmp = false);

// Sets up exiv2 once (XMP toolkit with a lock, BMFF, silent log); called by setup().
void setup_metadata();

}  // namespace trellin::processing
