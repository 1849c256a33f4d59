#include "app/processing/writers/jxl.h"

#include <algorithm>
#include <cmath>

#include "app/processing/image_ops.h"

namespace trellin::processing {

namespace {

// The encoder's effort, 5 of 9. The default, 7, took 1 GB and 22 s for a
// picture of 3840 x 2400 where 5 takes 420 MB and 5.5 s, for about the
// same bytes at the same fidelity on the photo benchmark.
constexpr int EFFORT = 5;

// Our quality to the encoder's: JPEG XL quality 82 matches the fidelity
// (PSNR) of our JPEG at 85; the scale keeps 100 at 100.
int encoder_quality(int quality) {
  return std::clamp(static_cast<int>(std::lround(100 - (100 - quality) * 18 / 15.0)), 1, 100);
}

}  // namespace

void write_jxl(const vips::VImage& rgba, const std::filesystem::path& path, int quality) {
  in_memory_without_opaque_alpha(rgba).jxlsave(
      path.c_str(),
      vips::VImage::option()->set("Q", encoder_quality(quality))->set("effort", EFFORT)->set("strip", true));
}

// Measured: 420 MB at peak for a picture of 3840 x 2400 (37 MB of RGBA).
std::uint64_t jxl_memory(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 * 13;
}

}  // namespace trellin::processing
