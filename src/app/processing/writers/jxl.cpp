#include "app/processing/writers/jxl.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>

#include "app/fsutil.h"

#include "app/processing/image_ops.h"
#include "app/processing/setup.h"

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

// The header of a box of the container: 32-bit size (header included), type.
std::string box_header(const char type[5], std::size_t content_size) {
  const std::uint64_t size = 8 + static_cast<std::uint64_t>(content_size);
  if (size > 0xFFFFFFFFu) throw Failed({"fail_too_large", {{"format", "JPEG XL"}}});
  std::string b;
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((size >> shift) & 0xFF));
  b.append(type, 4);
  return b;
}

std::string box(const char type[5], std::string_view content) { return box_header(type, content.size()).append(content); }

}  // namespace

void write_jxl(const vips::VImage& rgba, const std::filesystem::path& path, int quality,
               const EmbeddedMetadata& meta) {
  load_library_modules();
  const auto options = [&] {
    return vips::VImage::option()->set("Q", encoder_quality(quality))->set("effort", EFFORT)->set("strip", true);
  };
  if (meta.exif.empty() && meta.xmp.empty()) {
    in_memory_without_opaque_alpha(rgba).jxlsave(path.c_str(), options());
    return;
  }
  VipsBlob* blob = in_memory_without_opaque_alpha(rgba).jxlsave_buffer(options());
  const std::string_view stream(static_cast<const char*>(blob->area.data), blob->area.length);
  try {
    if (stream.size() < 2 || stream[0] != '\xFF' || stream[1] != '\x0A') {
      throw std::runtime_error("JPEG XL encoding failed (not a code stream)");
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw fsutil::failed_with_reason("fail_create_output");
    static const char signature[] = "\0\0\0\x0CJXL \r\n\x87\n";
    out.write(signature, 12);
    out << box("ftyp", std::string_view("jxl \0\0\0\0jxl ", 12));
    // The Exif box starts with the offset of the TIFF header in it: 0.
    if (!meta.exif.empty()) out << box("Exif", std::string(4, '\0') + meta.exif);
    if (!meta.xmp.empty()) out << box("xml ", meta.xmp);
    out << box_header("jxlc", stream.size());
    out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
    out.flush();
    if (!out) throw fsutil::failed_with_reason("fail_write_output");
  } catch (...) {
    vips_area_unref(&blob->area);
    throw;
  }
  vips_area_unref(&blob->area);
}

// Measured: 420 MB at peak for a picture of 3840 x 2400 (37 MB of RGBA).
std::uint64_t jxl_memory(int width, int height) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 * 13;
}

}  // namespace trellin::processing
