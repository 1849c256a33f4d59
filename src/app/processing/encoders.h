// The six still encoders and the animated GIF writer. Include only from .cpp files.
#pragma once

#include <vips/vips8>

#include <filesystem>
#include <memory>
#include <string>

namespace trellin::processing {

// Writes one still image file of format `fmt` from an 8-bit RGBA frame. The file
// appears at `dst` only when complete; a failed write leaves nothing behind.
// Throws "unknown format: <fmt>" before anything is created.
void _save_single(const vips::VImage& frame, const std::string& dst, const std::string& fmt,
                  double quality);

// The encoder quality: truncated toward zero, within 1 to 100.
int quality_of(double quality);

// GIF written frame by frame: each frame gets its own palette (libimagequant),
// fully transparent pixels the transparent index, and its own delay. A frame
// equal to the one before it is written with the colours already found.
class GifWriter {
 public:
  // loop < 0 writes no loop block (a still image).
  GifWriter(const std::filesystem::path& path, int width, int height, int loop);
  ~GifWriter();
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // `rgba`: width x height x 4 bytes. `disposal`: the GIF disposal method.
  void add_frame(const unsigned char* rgba, int delay_ms, int disposal);
  void close();

 private:
  void write_frame(int delay_ms, int disposal);  // the last frame's colours
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing
