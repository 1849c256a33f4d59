// Animated PNG: the frames of the animation as full-canvas pictures, with
// their dispose and blend operations applied. Throws std::runtime_error on a
// malformed file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

// Animated PNG: true when the file has an acTL chunk before its first IDAT.
bool is_apng(std::string_view data);

// Walks the frames of an animated PNG as full-canvas pictures, with the
// dispose and blend operations applied.
class ApngReader {
 public:
  explicit ApngReader(std::string data);
  ~ApngReader();
  int width() const;
  int height() const;
  int frame_count() const;  // frames of the animation
  int loop_count() const;   // num_plays; 0 = endless
  // The embedded ICC profile (from iCCP); empty when there is none.
  const std::string& icc_profile() const;
  // The next frame; false after the last one.
  bool next(Raster& frame, int& delay_ms);

  struct State;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing::decode
