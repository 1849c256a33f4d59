// GIF animations read with giflib, frame by frame, each laid onto the
// logical screen as browsers show it: a fully transparent screen at first,
// frames clipped to the screen, their transparent index leaving what lies
// below, and each frame's disposal applied before the next (2: its area
// cleared, to transparent when the frame has a transparent index and to the
// background colour otherwise; 3: the screen as it was before the frame).
// Every frame of the file is read; one that cannot be throws
// std::runtime_error naming it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

// The loop count stored in a GIF's NETSCAPE (or ANIMEXTS) block; 0 when there is none.
int gif_loop_count(std::string_view data);

// The frames (image descriptors) in a GIF's blocks, counted without decoding.
int gif_frame_count(std::string_view data);

class GifReader {
 public:
  // `data`: the whole file, which must outlive the reader.
  explicit GifReader(std::string_view data);
  ~GifReader();
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  int width() const;   // the logical screen
  int height() const;
  int frame_count() const;
  int loop_count() const;  // 0: for ever
  // True when no frame has a transparent index: every pixel is opaque.
  bool opaque() const;

  // The next frame as the whole screen into `pixels`: width x height x 4
  // bytes of RGBA, or 3 of RGB when `bands` is 3 (for an opaque GIF); with
  // its delay in milliseconds (0 when none is given). False after the last
  // frame.
  bool next(std::vector<std::uint8_t>& pixels, int& delay_ms, int bands = 4);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing::decode
