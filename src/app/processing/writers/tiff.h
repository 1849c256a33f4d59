// TIFF writer of our own (libtiff), fed rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// TIFF of 8-bit RGBA: deflate with the horizontal predictor, strips of 128
// rows, unassociated alpha, resolution "no unit, 1 : 1" (the pixels are
// upright: no Orientation); of the metadata, the Artist and Copyright tags,
// the XMP packet, and of the EXIF block the first directory's descriptive
// tags (Make, Model, Software, ...) in the first directory and its Exif
// directory as the file's own (the interoperability directory left out).
// The rows come in order, in bands of any height, and
// each strip is written as soon as it is full. Every write is checked; a
// failed one throws, and the file is then of no use.
class TiffWriter {
 public:
  TiffWriter(const std::filesystem::path& path, int width, int height, const EmbeddedMetadata& meta = {});
  ~TiffWriter();
  TiffWriter(const TiffWriter&) = delete;
  TiffWriter& operator=(const TiffWriter&) = delete;

  // The next `n` rows of RGBA, each `stride` bytes after the one before.
  void add_rows(const std::uint8_t* rgba, int n, std::size_t stride);

  // Writes the directory and flushes; every row must have come in.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trellin::processing
