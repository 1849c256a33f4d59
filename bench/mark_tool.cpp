// The invisible mark on its own, for bench/mark_attacks.py: embeds a code in a
// picture (written as PNG) or checks pictures, without the rest of the pipeline.
//   trellin-mark-tool embed KEY CODE STRENGTH IN OUT.png
//   trellin-mark-tool check KEY FILE...   (path, found|none, code, score, seconds)
#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/processing/invisible_mark.h"

namespace mark = trellin::processing::mark;

static vips::VImage load_8bit(const char* path) {
  vips::VImage img = vips::VImage::new_from_file(path, vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB && img.interpretation() != VIPS_INTERPRETATION_B_W)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  return img.cast(VIPS_FORMAT_UCHAR);
}

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 2;
  if (argc < 3) return 2;
  const auto key = mark::parse_key(argv[2]);
  if (!key) return 2;
  if (!std::strcmp(argv[1], "embed") && argc == 7) {
    vips::VImage img = load_8bit(argv[5]);
    const int w = img.width(), h = img.height(), b = img.bands();
    size_t size = 0;
    auto* mem = static_cast<std::uint8_t*>(img.write_to_memory(&size));
    mark::embed(mem, w, h, b, argv[3], *key, std::atoi(argv[4]));
    vips::VImage out = vips::VImage::new_from_memory_steal(mem, size, w, h, b, VIPS_FORMAT_UCHAR);
    out.pngsave(argv[6], vips::VImage::option()->set("compression", 1));
    return 0;
  }
  if (!std::strcmp(argv[1], "check")) {
    int missing = 0;
    for (int i = 3; i < argc; ++i) {
      const auto start = std::chrono::steady_clock::now();
      vips::VImage img = load_8bit(argv[i]);
      size_t size = 0;
      auto* mem = static_cast<std::uint8_t*>(img.write_to_memory(&size));
      const auto luma = mark::luminance(mem, img.width(), img.height(), img.bands());
      g_free(mem);
      const auto found = mark::detect(luma.data(), img.width(), img.height(), *key);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s\t%s\t%s\t%.1f\t%.3f\n", argv[i], found.found ? "found" : "none", found.code.c_str(), found.score, secs);
      missing += !found.found;
    }
    return missing ? 1 : 0;
  }
  return 2;
}
