#include "app/processing/writers/avif.h"

#include <algorithm>
#include <cmath>

#include "app/processing/image_ops.h"
#include "app/processing/setup.h"

namespace trellin::processing {

namespace {

// The encoder's speed: effort 2 of 9 (AV1 speed 7). Measured on the photo
// benchmark at quality 85: effort 4 is 2 to 4 times slower for about 2 %
// fewer bytes at the same fidelity.
constexpr int EFFORT = 2;

// Our quality to the encoder's: AVIF quality 72 matches the fidelity (PSNR)
// of our JPEG at 85 in about half its bytes; the scale keeps 100 at 100.
int encoder_quality(int quality) {
  return std::clamp(static_cast<int>(std::lround(100 - (100 - quality) * 28 / 15.0)), 1, 100);
}

}  // namespace

void write_avif(const vips::VImage& rgba, const std::filesystem::path& path, int quality,
                const EmbeddedMetadata& meta) {
  load_library_modules();
  const bool described = !meta.exif.empty() || !meta.xmp.empty();
  const vips::VImage pixels = in_memory_without_opaque_alpha(rgba);
  (described ? with_only_metadata(pixels, meta) : pixels)
      .heifsave(path.c_str(), vips::VImage::option()
                                  ->set("Q", encoder_quality(quality))
                                  ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                  ->set("effort", EFFORT)
                                  ->set("strip", !described));
}

// Measured: 244 MB at peak for a picture of 3840 x 2400 (37 MB of RGBA).
std::uint64_t avif_memory(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 * 8;
}

}  // namespace trellin::processing
