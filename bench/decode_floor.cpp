// The floor under a JPEG batch: each file decoded with libjpeg-turbo at the
// scale the program's shrinking reader picks for the default preset (the
// largest M/8 that leaves the picture at least twice the target, on each
// side), as RGBX rows that are thrown away, every file in this one process.
// What a job costs above this is the program's own work.
//
//   g++ -O2 -o decode_floor bench/decode_floor.cpp -ljpeg
//   decode_floor [--long=PX] FILE...        (PX: the long side, 1200 by default)
//
// Prints the files and the pixels decoded.
//
// Built with -DFLOOR_HUGE_PAGES (and the two functions exported:
// -Wl,--export-dynamic-symbol=jpeg_get_large,--export-dynamic-symbol=jpeg_free_large),
// it gives libjpeg the same system layer for its large blocks as the program
// does (marked for transparent huge pages): the floor without the page
// faults that layer saves.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#ifdef FLOOR_HUGE_PAGES
#include <sys/mman.h>

#include <cstdint>

extern "C" void* jpeg_get_large(j_common_ptr, std::size_t size) {
  void* block = std::malloc(size);
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (block && size >= (std::size_t{4} << 20)) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1), end = (begin + size) & ~(huge - 1);
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  }
  return block;
}

extern "C" void jpeg_free_large(j_common_ptr, void* block, std::size_t) { std::free(block); }
#endif

namespace {

struct Failure {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void fail(j_common_ptr c) { std::longjmp(reinterpret_cast<Failure*>(c->err)->jump, 1); }

int ceil_div8(long long v) { return static_cast<int>((v + 7) / 8); }

// The output size of a W x H picture whose long side becomes `target`
// (never enlarged), rounded half to even as the program rounds.
void target_size(long long W, long long H, long long target, int* w, int* h) {
  const double scale = static_cast<double>(target) / static_cast<double>(std::max(W, H));
  if (scale >= 1.0) {
    *w = static_cast<int>(W);
    *h = static_cast<int>(H);
    return;
  }
  *w = std::max(1, static_cast<int>(std::nearbyint(W * scale)));
  *h = std::max(1, static_cast<int>(std::nearbyint(H * scale)));
}

}  // namespace

int main(int argc, char** argv) {
  long long target = 1200;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--long=", 7) == 0) {
      target = std::atoll(argv[i] + 7);
    } else {
      files.push_back(argv[i]);
    }
  }
  std::vector<unsigned char> rows;
  long long pixels = 0;
  for (const char* path : files) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
      std::fprintf(stderr, "cannot open %s\n", path);
      return 1;
    }
    jpeg_decompress_struct c{};
    Failure err{};
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = fail;
    if (setjmp(err.jump)) {
      std::fprintf(stderr, "cannot decode %s\n", path);
      jpeg_destroy_decompress(&c);
      std::fclose(f);
      return 1;
    }
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    const long long W = c.image_width, H = c.image_height;
    int w = 0, h = 0;
    target_size(W, H, target, &w, &h);
    int scale = 8;
    if (w < W || h < H) {
      for (int m = 1; m < 8; ++m) {
        if (ceil_div8(W * m) >= 2LL * w && ceil_div8(H * m) >= 2LL * h) {
          scale = m;
          break;
        }
      }
    }
    c.scale_num = static_cast<unsigned>(scale);
    c.scale_denom = 8;
    c.out_color_space = c.num_components == 3 ? JCS_EXT_RGBX : c.out_color_space;
    jpeg_start_decompress(&c);
    const size_t row_bytes = static_cast<size_t>(c.output_width) * c.output_components;
    const int batch = std::max(1, std::min(c.rec_outbuf_height, 16));
    rows.resize(row_bytes * batch);
    JSAMPROW pointers[16];
    for (int i = 0; i < batch; ++i) pointers[i] = rows.data() + row_bytes * i;
    while (c.output_scanline < c.output_height) jpeg_read_scanlines(&c, pointers, static_cast<JDIMENSION>(batch));
    pixels += static_cast<long long>(c.output_width) * c.output_height;
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    std::fclose(f);
  }
  std::printf("%zu files, %lld pixels decoded\n", files.size(), pixels);
  return 0;
}
