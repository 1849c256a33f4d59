/*
 * Turns sizes, percentages and angles into whole pixels with fixed rounding rules, and estimates
 * the memory that resizing and turning will need. compute_resize derives a frame's new size from
 * one reference side, while compute_position turns a preset's anchor and margins into a top-left
 * corner. place_at runs that second calculation backwards, from a corner to an anchor and margins,
 * so the two must keep the same grid, margin bases and centring rule. The functions keep no state
 * between calls.
 */
#include "app/processing/geometry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>


namespace trellin::processing {

using config::Field;

// An exact half is halved, rounded and doubled, which lands on the even neighbour: 2.5 gives 2 *
// round(1.25) = 2, and 3.5 gives 2 * round(1.75) = 4.
long long round_half_even(double v) {
  double r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  return static_cast<long long>(r);
}

long long floor_div(long long a, long long b) {
  long long q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
  // one too high: -7 / 2 gives -3 and is lowered to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

double floor_mod(double a, double m) {
  double r = std::fmod(a, m);
  // fmod keeps the sign of the dividend, so -90 modulo 360 comes out as -90 and is moved up to
  // 270. The return line also turns a negative zero into a plain one.
  if (r != 0 && ((r < 0) != (m < 0))) r += m;
  return r == 0 ? 0.0 : r;
}

int to_pixels(double v) {
  long long r = round_half_even(v);
  if (r < 1) r = 1;
  if (r > 2000000000LL) throw std::runtime_error("image size out of range");
  return static_cast<int>(r);
}

namespace {

}  // namespace

std::pair<int, int> compute_resize(int w, int h, const std::string& mode, long long target,
                                   bool shrink_only) {
  long long base;
  if (mode == "long") {
    base = std::max(w, h);
  } else if (mode == "short") {
    base = std::min(w, h);
  } else if (mode == "width") {
    base = w;
  } else if (mode == "height") {
    base = h;
  } else {
    throw std::runtime_error("unknown resize mode: " + mode);
  }
  // A side or target of zero or less leaves the size as it is, which also keeps the division below
  // away from zero.
  if (base <= 0 || target <= 0) return {w, h};
  double scale = static_cast<double>(target) / static_cast<double>(base);
  if (shrink_only && scale >= 1.0) return {w, h};
  // One scale serves both sides, so the proportions hold up to rounding: 4000 x 3000 with mode
  // "long" and target 1600 has scale 0.4 and becomes 1600 x 1200.
  return {to_pixels(w * scale), to_pixels(h * scale)};
}

std::uint64_t enlarge_memory(int w, int h, int nw, int nh) {
  constexpr std::uint64_t PER_PX = 4 * 4 * 2;  // float bands, the result and its copy
  std::uint64_t held = 0;
  if (nw > w) held = std::max<std::uint64_t>(held, static_cast<std::uint64_t>(nw) * static_cast<std::uint64_t>(h) * PER_PX);
  // The width pass runs first, so the height pass works on the new width. The larger pass counts,
  // not the sum: 100 x 100 to 200 x 200 needs 640,000 bytes, then 1,280,000, and the latter is
  // returned.
  if (nh > h) held = std::max<std::uint64_t>(held, static_cast<std::uint64_t>(std::max(w, nw)) * static_cast<std::uint64_t>(nh) * PER_PX);
  return held;
}

std::uint64_t prepared_watermark_memory(int w, int h, double degrees) {
  const std::uint64_t scaled = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  const double r = floor_mod(degrees, 360.0);
  if (r == 0.0) return scaled;
  if (r == 90.0 || r == 180.0 || r == 270.0) return scaled * 2;
  // The canvas of the turned picture: its bounding box.
  const double rad = r * 3.14159265358979323846 / 180.0;
  const double c = std::fabs(std::cos(rad)), sn = std::fabs(std::sin(rad));
  // Two spare pixels per side cover rounding of the box. A 100 x 100 picture at 45 degrees gets
  // about 143.4 x 143.4, so the result is 40,000 + 164,557 bytes.
  const double bw = w * c + h * sn + 2, bh = w * sn + h * c + 2;
  return scaled + static_cast<std::uint64_t>(bw * bh * 4 * 2);
}

void check_tile_count(int w, int h, int step_w, int step_h) {
  // The two extra steps allow for tiles cut by the frame's edges, and a step below 1 counts as 1
  // to avoid dividing by zero. A 1000 x 1000 frame with steps of 1 gives 1002 * 1002 = 1,004,004
  // and is refused.
  const std::uint64_t across = static_cast<std::uint64_t>(w) / std::max(1, step_w) + 2;
  const std::uint64_t down = static_cast<std::uint64_t>(h) / std::max(1, step_h) + 2;
  if (across * down > MAX_TILES) {
    throw std::runtime_error("too many tiles: about " + std::to_string(across * down) + " (at most " +
                             std::to_string(MAX_TILES) + "); make the watermark larger or the gap wider");
  }
}

std::pair<int, int> compute_position(int out_w, int out_h, int wm_w, int wm_h, const Preset& s,
                                     int base_w, int base_h) {
  std::string anchor = s.text_or(Field::wm_anchor, "");
  if (!s.has(Field::wm_anchor)) s.text(Field::wm_anchor);
  const std::vector<std::string>& anchors = config::anchor_keys();
  const auto cell = std::find(anchors.begin(), anchors.end(), anchor);
  if (cell == anchors.end() || !s.find(Field::wm_anchor)->is_string()) {
    throw std::runtime_error("unknown anchor: " + (s.find(Field::wm_anchor)->is_string() ? anchor : s.find(Field::wm_anchor)->dump()));
  }
  // The anchor keys run row by row over the 3 x 3 grid, so index 5 is column 2, row 1: the right
  // edge at middle height. place_at builds its index the same way.
  const int col = static_cast<int>(cell - anchors.begin()) % 3, row = static_cast<int>(cell - anchors.begin()) / 3;
  bool x_on_width = !s.has(Field::wm_margin_x_basis) || s.equals(Field::wm_margin_x_basis, "width");
  bool y_on_height = !s.has(Field::wm_margin_y_basis) || s.equals(Field::wm_margin_y_basis, "height");
  double hbase = x_on_width ? base_w : base_h;
  double vbase = y_on_height ? base_h : base_w;
  long long mx = round_half_even(hbase * s.real(Field::wm_margin_x) / 100.0);
  long long my = round_half_even(vbase * s.real(Field::wm_margin_y) / 100.0);

  // A centred axis ignores its margin, unless the preset asks for a shift
  // (a watermark placed by hand in a middle cell).
  const bool shift = s.flag_or(Field::wm_centre_margins, false);
  long long x = 0, y = 0;
  switch (col) {
    case 0: x = mx; break;
    // Floor division keeps the centring rule the same when the watermark is larger than the frame:
    // (100 - 103) / 2 gives -2, not -1. place_at subtracts the same term.
    case 1: x = floor_div(static_cast<long long>(out_w) - wm_w, 2) + (shift ? mx : 0); break;
    default: x = static_cast<long long>(out_w) - wm_w - mx; break;
  }
  switch (row) {
    case 0: y = my; break;
    case 1: y = floor_div(static_cast<long long>(out_h) - wm_h, 2) + (shift ? my : 0); break;
    default: y = static_cast<long long>(out_h) - wm_h - my; break;
  }
  auto clamp_int = [](long long v) {
    return static_cast<int>(std::clamp<long long>(v, -2000000000LL, 2000000000LL));
  };
  return {clamp_int(x), clamp_int(y)};
}

Placement place_at(int out_w, int out_h, int wm_w, int wm_h, int x, int y, const Preset& s, int base_w, int base_h) {
  // The cell of the centre, 0 to 2 on each axis.
  auto cell = [](double centre, int side) {
    // A frame without extent has no thirds, so the middle cell is used instead of dividing by
    // zero.
    if (side <= 0) return 1;
    return static_cast<int>(std::clamp(std::floor(centre * 3.0 / side), 0.0, 2.0));
  };
  const int col = cell(x + wm_w / 2.0, out_w), row = cell(y + wm_h / 2.0, out_h);
  // The margin in pixels that puts the near edge at `at` for each cell.
  auto offset = [](int c, long long at, int side, int size) -> long long {
    switch (c) {
      case 0: return at;
      case 1: return at - floor_div(static_cast<long long>(side) - size, 2);
      default: return static_cast<long long>(side) - size - at;
    }
  };
  const bool x_on_width = !s.has(Field::wm_margin_x_basis) || s.equals(Field::wm_margin_x_basis, "width");
  const bool y_on_height = !s.has(Field::wm_margin_y_basis) || s.equals(Field::wm_margin_y_basis, "height");
  const double hbase = std::max(1, x_on_width ? base_w : base_h);
  const double vbase = std::max(1, y_on_height ? base_h : base_w);
  Placement p;
  p.anchor = config::anchor_keys().at(static_cast<size_t>(row * 3 + col));
  p.centre_margins = col == 1 || row == 1;
  // Two decimals, as the window shows them: compute_position puts the
  // watermark back within a pixel for a basis of up to 10,000 pixels.
  auto pct = [](long long px, double base) { return std::round(px * 10000.0 / base) / 100.0; };
  // With a frame and basis of 900, a 100 pixel watermark at x = 700 has its centre at 750, in
  // column 2. Its offset is 900 - 100 - 700 = 100 pixels, stored as 11.11 percent, which
  // compute_position rounds from 99.99 back to 100.
  p.margin_x = pct(offset(col, x, out_w, wm_w), hbase);
  p.margin_y = pct(offset(row, y, out_h, wm_h), vbase);
  return p;
}

}  // namespace trellin::processing
