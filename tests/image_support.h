// Image fixtures made with libvips, for the tests of the image pipeline.
#pragma once

#include <vips/vips8>

#include <string>
#include <vector>

namespace test {

// A w x h image of one colour: as many bands as `pixel` has values.
inline vips::VImage solid(int w, int h, const std::vector<double>& pixel) {
  return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", static_cast<int>(pixel.size()))) + pixel)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Reads a file back with libvips, whole and fresh.
inline vips::VImage reread(const std::string& path) {
  return vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
      .copy_memory();
}

}  // namespace test
