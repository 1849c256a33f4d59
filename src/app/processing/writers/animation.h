// The one interface of the animated writers: frames go in one after the
// other, each a whole canvas of 8-bit RGBA, and `finish` completes the file.
// A writer that fails throws std::runtime_error with a short message; a
// writer destroyed unfinished leaves an incomplete file for its caller (who
// writes into a temporary) to remove.
#pragma once

#include <cstdint>

namespace trellin::processing {

class AnimationWriter {
 public:
  virtual ~AnimationWriter() = default;
  // `rgba`: the canvas, width x height x 4 bytes; `delay_ms`: how long it shows.
  virtual void add_frame(const std::uint8_t* rgba, int delay_ms) = 0;
  virtual void finish() = 0;
};

}  // namespace trellin::processing
