// GIF written frame by frame: each frame gets its own palette (libimagequant),
// fully transparent pixels the transparent index, and its own delay. A frame
// equal to the one before it is written with the colours already found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/processing/writers/animation.h"

namespace trellin::processing {

class GifWriter final : public AnimationWriter {
 public:
  // loop < 0 writes no loop block: a still picture (one frame, no delay).
  // Otherwise an animation looping `loop` times (0: for ever), whose frames
  // each clear their area when their time is up.
  GifWriter(const std::filesystem::path& path, int width, int height, int loop);
  ~GifWriter() override;
  GifWriter(const GifWriter&) = delete;
  GifWriter& operator=(const GifWriter&) = delete;

  // `rgba`: width x height x 4 bytes.
  void add_frame(const std::uint8_t* rgba, int delay_ms) override;
  void finish() override;

 private:
  void write_frame(int delay_ms, int disposal);  // the last frame's colours
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing
