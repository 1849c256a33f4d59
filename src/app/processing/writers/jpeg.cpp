#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

#include "app/failure.h"
#include "app/processing/jpeg_error.h"
#include "app/processing/writers/jpeg.h"

namespace trellin::processing {

namespace {

void no_message(j_common_ptr, int) {}

struct Job {
  jpeg_compress_struct cinfo{};
  jpeg_error::Manager err{};
  std::FILE* file = nullptr;
  bool created = false;
  ~Job() {
    if (created) jpeg_destroy_compress(&cinfo);
    if (file) std::fclose(file);
  }
};

// The APP1 segments of `meta`, each with its prefix; empty for a block it lacks.
std::string jpeg_exif_segment(const EmbeddedMetadata& meta) {
  return meta.exif.empty() ? "" : std::string(EXIF_HEADER, 6) + meta.exif;
}

std::string jpeg_xmp_segment(const EmbeddedMetadata& meta) {
  return meta.xmp.empty() ? "" : std::string(XMP_NAMESPACE, sizeof XMP_NAMESPACE) + meta.xmp;
}

}  // namespace

std::vector<std::uint8_t> flatten_on_white(const std::uint8_t* rgba, size_t pixels) {
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const unsigned a = rgba[i * 4 + 3];
    if (a == 255) {  // (c x 255 + 127) / 255 is c: opaque pixels are copied
      std::memcpy(&rgb[i * 3], &rgba[i * 4], 3);
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      // (colour x alpha + white x (255 - alpha)) / 255, rounded: the remainder
      // of a division by 255 is never a half, so adding 127 rounds exactly.
      const unsigned num = rgba[i * 4 + c] * a + (255 - a) * 255;
      rgb[i * 3 + c] = static_cast<std::uint8_t>((num + 127) / 255);
    }
  }
  return rgb;
}

void write_jpeg(const std::filesystem::path& path, const std::uint8_t* rgb, int width, int height, int quality,
                const EmbeddedMetadata& meta) {
  const std::string exif = jpeg_exif_segment(meta), xmp = jpeg_xmp_segment(meta);
  for (const std::string* segment : {&exif, &xmp}) {
    if (segment->size() > 65533) throw std::runtime_error("the metadata is too large for a JPEG segment");
  }
  // On the heap: nothing local to this function changes after the jump point.
  const auto job = std::make_unique<Job>();
  job->file = std::fopen(path.c_str(), "wb");
  if (!job->file) throw Failed({"fail_create", {{"path", path.string()}}});
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = jpeg_error::fail;
  job->err.pub.emit_message = no_message;
  if (setjmp(job->err.jump)) {
    throw Failed({"fail_write_jpeg", {}, job->err.message});
  }
  jpeg_create_compress(&job->cinfo);
  job->created = true;
  jpeg_compress_struct& c = job->cinfo;
  jpeg_stdio_dest(&c, job->file);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.optimize_coding = TRUE;
  // Colour is kept at full resolution from quality 90 up, halved both ways below.
  const int sample = quality >= 90 ? 1 : 2;
  c.comp_info[0].h_samp_factor = sample;
  c.comp_info[0].v_samp_factor = sample;
  for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  // A JFIF header with no unit and a 1:1 aspect: no resolution from anywhere.
  c.write_JFIF_header = TRUE;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  jpeg_start_compress(&c, TRUE);
  for (const std::string* segment : {&exif, &xmp}) {
    if (!segment->empty()) {
      jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(segment->data()),
                        static_cast<unsigned>(segment->size()));
    }
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<size_t>(c.next_scanline) * width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::FILE* file = job->file;
  job->file = nullptr;
  const bool failed = std::fflush(file) != 0 || std::ferror(file);
  if (std::fclose(file) != 0 || failed) throw Failed({"fail_write", {{"path", path.string()}}});
}

}  // namespace trellin::processing
