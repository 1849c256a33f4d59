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

// A w x h RGB picture with texture everywhere, as a photograph has: smoothed
// noise over a soft gradient (the same for the same seed).
inline vips::VImage textured(int w, int h, int seed) {
  vips::VImage noise = vips::VImage::gaussnoise(
      w, h, vips::VImage::option()->set("sigma", 40.0)->set("mean", 128.0)->set("seed", seed));
  vips::VImage grey = (noise.gaussblur(1.2) + vips::VImage::xyz(w, h)[0] * (60.0 / w)).cast(VIPS_FORMAT_UCHAR);
  return vips::VImage::bandjoin(std::vector<vips::VImage>{grey, grey * 0.9, grey * 0.8})
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Reads a file back with libvips, whole and fresh.
inline vips::VImage reread(const std::string& path) {
  return vips::VImage::new_from_file(path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM))
      .copy_memory();
}

}  // namespace test
