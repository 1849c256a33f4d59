// What the readers of our own hand over: a whole picture as 8-bit RGBA
// (Raster), or a picture read row by row on demand (RowDecoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trellin::processing::decode {

struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4
};

// A picture read row by row on demand, straight from the file's bytes: any
// row, in any order, from any thread, so that a picture of any size streams
// through the pipeline. Everything is checked when the decoder is made (the
// file's data must fill the picture), so reading a row cannot fail. The bytes
// must outlive the decoder.
class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  int width() const { return width_; }
  int height() const { return height_; }
  // Row y (0 at the top) as width * 4 bytes of RGBA.
  virtual void row(int y, std::uint8_t* rgba) const = 0;

 protected:
  int width_ = 0;
  int height_ = 0;
};

// The whole picture in memory.
inline Raster decode_rows(const RowDecoder& rows) {
  Raster r;
  r.width = rows.width();
  r.height = rows.height();
  const size_t stride = static_cast<size_t>(r.width) * 4;
  r.rgba.resize(stride * static_cast<size_t>(r.height));
  for (int y = 0; y < r.height; ++y) rows.row(y, r.rgba.data() + stride * static_cast<size_t>(y));
  return r;
}

}  // namespace trellin::processing::decode
