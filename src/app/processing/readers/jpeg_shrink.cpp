#include "app/processing/readers/jpeg_shrink.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>
#include <jerror.h>

#include "app/failure.h"
#include "app/processing/jpeg_error.h"
#include "app/processing/resample.h"

namespace trellin::processing::decode {

namespace {

// A file that ends early is an error, as everywhere else in the program;
// other warnings (stray bytes between markers and the like) are not.
void emit_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_error::fail(cinfo);
}

// Everything the decoding touches, made before the jump point so that a jump
// back never skips a destructor.
struct Job {
  jpeg_decompress_struct cinfo{};
  jpeg_error::Manager err{};
  std::FILE* file = nullptr;
  std::optional<RowShrinker> shrinker;
  bool created = false;
  ~Job() {
    if (created) jpeg_destroy_decompress(&cinfo);
    if (file) std::fclose(file);
  }
};

int ceil_div8(long long v) { return static_cast<int>((v + 7) / 8); }

enum class Outcome { done, not_mine };

Outcome run(Job& job, int w, int h, int scale_w, int scale_h) {
  jpeg_decompress_struct& c = job.cinfo;
  jpeg_read_header(&c, TRUE);
  if (c.num_components != 3 || (c.jpeg_color_space != JCS_YCbCr && c.jpeg_color_space != JCS_RGB)) {
    return Outcome::not_mine;
  }
  const long long W = c.image_width, H = c.image_height;
  if (w < 1 || h < 1 || w > W || h > H) return Outcome::not_mine;
  scale_w = std::clamp(scale_w, w, static_cast<int>(W));
  scale_h = std::clamp(scale_h, h, static_cast<int>(H));
  int scale = 8;
  for (int m = 1; m < 8; ++m) {
    if (ceil_div8(W * m) >= 2LL * scale_w && ceil_div8(H * m) >= 2LL * scale_h) {
      scale = m;
      break;
    }
  }
  c.scale_num = static_cast<unsigned>(scale);
  c.scale_denom = 8;
  c.out_color_space = JCS_EXT_RGB;
  jpeg_start_decompress(&c);
  const int ow = static_cast<int>(c.output_width), oh = static_cast<int>(c.output_height);
  // The rows the decoder can hand over in one call (a few at most), decoded
  // straight into the shrinker's ring.
  JSAMPROW pointers[16];
  const int batch = std::clamp(c.rec_outbuf_height, 1, 16);
  job.shrinker.emplace(ow, oh, w, h, batch);
  while (c.output_scanline < c.output_height) {
    const int n = std::min(batch, static_cast<int>(c.output_height - c.output_scanline));
    for (int i = 0; i < n; ++i) pointers[i] = job.shrinker->next_row(i);
    const JDIMENSION got = jpeg_read_scanlines(&c, pointers, static_cast<JDIMENSION>(n));
    job.shrinker->rows_written(static_cast<int>(got));
  }
  jpeg_finish_decompress(&c);
  return Outcome::done;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_jpeg_shrunk(const std::string& path, int w, int h, int scale_w,
                                                          int scale_h) {
  // On the heap: nothing local to this function changes after the jump point.
  const auto job = std::make_unique<Job>();
  job->file = std::fopen(path.c_str(), "rb");
  if (!job->file) throw Failed({"fail_read", {}, "cannot open the file"});
  job->cinfo.err = jpeg_std_error(&job->err.pub);
  job->err.pub.error_exit = jpeg_error::fail;
  job->err.pub.emit_message = emit_message;
  if (setjmp(job->err.jump)) {
    throw Failed({"fail_read", {}, job->err.message});
  }
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  jpeg_stdio_src(&job->cinfo, job->file);
  if (run(*job, w, h, scale_w, scale_h) == Outcome::not_mine) return std::nullopt;
  return job->shrinker->take();
}

}  // namespace trellin::processing::decode
