// File writers of our own, on plain pixel buffers (no libvips here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace trellin::processing {

// PNG of 8-bit RGBA pixels (stored as RGB when every pixel is opaque).
// `level`: libdeflate compression level (1 to 12).
void write_png(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
               int level);

// 8-bit RGBA flattened on white to RGB, rounded exactly.
std::vector<std::uint8_t> flatten_on_white(const std::uint8_t* rgba, size_t pixels);

// Baseline JPEG of 8-bit RGB pixels at the given quality (1 to 100), with
// optimised Huffman tables and no metadata.
void write_jpeg(const std::filesystem::path& path, const std::uint8_t* rgb, int width, int height, int quality);

// Lossy WebP of 8-bit RGBA pixels, alpha kept, the given quality and method.
void write_webp(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
                int quality, int method);

// Animated WebP written frame by frame: memory stays near one frame.
class WebpAnimWriter {
 public:
  WebpAnimWriter(int width, int height, int loop, int quality, int method);
  ~WebpAnimWriter();
  WebpAnimWriter(const WebpAnimWriter&) = delete;
  WebpAnimWriter& operator=(const WebpAnimWriter&) = delete;
  void add_frame(const std::uint8_t* rgba, int duration_ms);
  void finish(const std::filesystem::path& path);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// TIFF of 8-bit RGBA: deflate with the horizontal predictor, strips of 128
// rows, unassociated alpha, resolution "no unit, 1 : 1", no other tag (the
// pixels are upright: no Orientation). `rows(y, n, rgba)` fills n rows from
// row y, top to bottom. Every write is checked; a failed one throws.
void write_tiff(const std::filesystem::path& path, int width, int height,
                const std::function<void(int y, int n, std::uint8_t* rgba)>& rows);

}  // namespace trellin::processing
