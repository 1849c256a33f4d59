// Output sizes and watermark placement.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/config/preset.h"

namespace vips {
class VImage;
}

namespace trellin::processing {

using config::Preset;

// Anchor key -> column (0 left, 1 centre, 2 right) and row (0 top, 1 centre, 2 bottom).
extern const std::map<std::string, int> ANCHOR_COL;
extern const std::map<std::string, int> ANCHOR_ROW;

// Nearest integer, an exact half to the even neighbour.
long long round_half_even(double v);
// Division rounding toward minus infinity.
long long floor_div(long long a, long long b);
// Remainder with the sign of the divisor, in [0, m) for m > 0.
double floor_mod(double a, double m);

// The size a frame of w x h becomes. Throws for an unknown mode.
std::pair<int, int> compute_resize(int w, int h, const std::string& mode, long long target,
                                   bool shrink_only);

struct PreparedWatermark;

// The watermark scaled, faded and turned for a frame of out_w x out_h, or
// nothing when no watermark is to be drawn. `wm_src` is only read.
std::optional<PreparedWatermark> prepare_watermark(const vips::VImage& wm_src, int out_w, int out_h,
                                                   const Preset& s);

// Top-left corner of the prepared watermark on the frame. Throws for an unknown anchor.
std::pair<int, int> compute_position(int out_w, int out_h, int wm_w, int wm_h, const Preset& s,
                                     int base_w, int base_h);

}  // namespace trellin::processing
