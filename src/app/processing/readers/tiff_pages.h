// The pages of a TIFF file in one pass through libtiff. Throws
// std::runtime_error for a damaged file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

// The pages of a TIFF file in one pass through libtiff's RGBA reader (which
// also reads old-style JPEG and subsampled YCbCr), each as 8-bit RGBA
// (straight alpha) in the order its rows and columns are stored, with the
// page's ICC profile (empty when none) and its Orientation tag (1 when none),
// handed to `page` in order until it answers false. `reserve(bytes)` is told
// what a page will hold before it is read (and may throw). Throws
// std::runtime_error for a damaged file.
struct TiffPage {
  Raster raster;
  std::string icc;
  int orientation = 1;
};
void read_tiff_pages(const std::string& path, const std::function<void(std::uint64_t bytes)>& reserve,
                     const std::function<bool(const TiffPage& page)>& page);

}  // namespace trellin::processing::decode
