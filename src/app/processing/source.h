// An input file, opened once and asked: its first frame, orientation, pages,
// size, the memory its decoder holds, a reduced first frame, and every frame
// of an animation with its delay and loop count. Which reader serves the file
// (one of our own, the image library, or the next readers after the library
// refused a TIFF) stays inside; the pipeline sees frames.
// Include only from .cpp files: libvips pulls in GLib.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/processing/formats.h"

namespace trellin::processing {

class Source {
 public:
  // Opens `path` and reads what the first frame needs (its pixels come as
  // they are asked for). Throws std::runtime_error ("file not found", "not a
  // file", "not a supported image, or a damaged one", a memory refusal) or
  // the image library's vips::VError.
  explicit Source(const std::string& path);
  ~Source();
  Source(Source&&) noexcept;
  Source& operator=(Source&&) noexcept;

  const InputFormat& format() const;
  // The first frame as decoded (not yet upright).
  const vips::VImage& first() const;
  int width() const;
  int height() const;
  // The EXIF or TIFF orientation, 1 to 8 (1 when there is none).
  int orientation() const;
  // Frames of an animation or pages of a TIFF.
  int pages() const;
  // Several frames of a format whose frames make an animation.
  bool animated() const;
  // What the decoder holds at once while the first frame is read, and
  // what reading every frame of the animation holds besides.
  std::uint64_t decoder_memory() const;
  std::uint64_t frames_memory() const;

  // The first frame decoded at a reduced scale where the reader can, never
  // below twice raw_w x raw_h (the size it is brought to), so that the
  // resampling filter still does the work; the first frame itself otherwise.
  vips::VImage reduced(int raw_w, int raw_h) const;

  // Frame `index` of the animation (0: the first) as a source of its own,
  // one frame on the canvas, with that frame's delay in milliseconds (0:
  // none given). For a preview that steps through the frames.
  Source frame_at(int index, int& delay_ms) const;

  // The first frame's delay in milliseconds (0: none given).
  int first_delay() const;

  // A colour JPEG that shrinks, read straight to exactly raw_w x raw_h as
  // 8-bit sRGB with alpha; nothing where that path does not apply. The
  // decoder's scale is chosen for scale_w x scale_h when given (see
  // read_jpeg_shrunk).
  std::optional<vips::VImage> shrunk(int raw_w, int raw_h, int scale_w = 0, int scale_h = 0) const;

  // Every frame of the animation, in order, each on a canvas of the first
  // frame's size with its delay in milliseconds (0 or less: none given).
  // Frames in plain 8-bit RGBA or RGB go to `pixels` (w x h x bands bytes,
  // which the callee may take over by swapping in a buffer of its own, the
  // next frame decoded meanwhile); others to `image`. `loop` is set (0: for
  // ever) before the first frame.
  struct FrameSink {
    std::function<void(const vips::VImage& frame, int delay_ms)> image;
    std::function<void(std::vector<std::uint8_t>& pixels, int w, int h, int bands, int delay_ms)> pixels;
  };
  void frames(int& loop, const FrameSink& sink) const;

  // True when a failure while the pixels are read may be the library's
  // alone (a TIFF): `fallback` then opens the file through the next readers,
  // or throws `failure` as a short message when they fail too.
  bool can_fall_back() const;
  Source fallback(const vips::VError& failure) const;

  struct State;

 private:
  Source();
  std::unique_ptr<State> st_;
};

// The memory that decoding `path` holds at once, from its header; 0 when the
// header cannot be read.
std::uint64_t decode_memory_of(const std::string& path);

// A libvips failure as a short message: `context`, then the library's first
// line in brackets.
[[noreturn]] void rethrow_vips(const vips::VError& e, const char* context);

}  // namespace trellin::processing
