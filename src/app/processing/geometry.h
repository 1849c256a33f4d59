// Output sizes and watermark placement.
#pragma once

#include <cstdint>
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


// Nearest integer, an exact half to the even neighbour.
long long round_half_even(double v);
// A size in pixels: v rounded (halves to even), at least 1. Throws past two billion.
int to_pixels(double v);
// Division rounding toward minus infinity.
long long floor_div(long long a, long long b);
// Remainder with the sign of the divisor, in [0, m) for m > 0.
double floor_mod(double a, double m);

// The size a frame of w x h becomes. Throws for an unknown mode.
std::pair<int, int> compute_resize(int w, int h, const std::string& mode, long long target,
                                   bool shrink_only);

// What resizing w x h to nw x nh holds: an axis that grows is resampled in
// memory on floats (four bytes for each of at most four bands), its result
// and a copy of it; 0 when neither side grows.
std::uint64_t enlarge_memory(int w, int h, int nw, int nh);

// What preparing a watermark of w x h (after scaling) turned by `degrees`
// holds: the scaled picture and, when it turns, the turned one on its
// larger canvas, with the turn's working copy.
std::uint64_t prepared_watermark_memory(int w, int h, double degrees);

// The most tiles a tiled watermark may repeat over one frame: past it the
// work grows with the count, whatever the size of the frame.
inline constexpr std::uint64_t MAX_TILES = 1'000'000;

// Throws "too many tiles: ..." when a frame of w x h holds more than
// MAX_TILES steps of step_w x step_h.
void check_tile_count(int w, int h, int step_w, int step_h);

// Top-left corner of the prepared watermark on the frame. Throws for an unknown anchor.
std::pair<int, int> compute_position(int out_w, int out_h, int wm_w, int wm_h, const Preset& s,
                                     int base_w, int base_h);

// Where a watermark placed by hand goes: its top-left corner at (x, y) on a
// frame of out_w x out_h, expressed as the preset's anchor and margins. The
// anchor is the cell of a 3 x 3 grid over the frame that holds the watermark's
// centre (a centre outside the frame counts in the nearest cell); the margins,
// in percent of base_w or base_h as the preset's margin bases say, put it
// back at (x, y) through compute_position. They may be negative; a centred
// axis then takes its margin as a shift right or down (centre_margins).
struct Placement {
  std::string anchor;
  double margin_x = 0;
  double margin_y = 0;
  bool centre_margins = true;
};
Placement place_at(int out_w, int out_h, int wm_w, int wm_h, int x, int y, const Preset& s, int base_w, int base_h);

}  // namespace trellin::processing
