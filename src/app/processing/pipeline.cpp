// The pipeline: stamping and tiling, the frames of an animation with their
// reuse, and the public API of processing.h on top of the sources and the
// format table.
#include <gmodule.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/config/marks.h"
#include "app/fsutil.h"
#include "app/processing/image_ops.h"
#include "app/processing/metadata.h"
#include "app/processing/processing.h"
#include "app/processing/invisible_mark.h"
#include "app/processing/mark_preset.h"
#include "app/processing/resample.h"
#include "app/processing/source.h"
#include "app/processing/variables.h"
#include "app/processing/vips_image.h"
#include "app/processing/writers/animation.h"
#include "app/processing/writers/png.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace trellin::processing {

namespace {

void silent_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

std::pair<int, int> target_size(int w, int h, const Preset& s);

// What processing a source to `out` with `s` holds at once.
std::uint64_t job_memory(const Source& source, const Preset& s, const OutputFormat& out) {
  const bool turned = source.orientation() >= 5;
  const int up_w = turned ? source.height() : source.width();
  const int up_h = turned ? source.width() : source.height();
  const auto [ow, oh] = target_size(up_w, up_h, s);
  return source.decoder_memory() + out.held(ow, oh) + enlarge_memory(up_w, up_h, ow, oh);
}

VImage apply_orientation(const VImage& img, int o) {
  switch (o) {
    case 2: return img.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3: return img.rot(VIPS_ANGLE_D180);
    case 4: return img.flip(VIPS_DIRECTION_VERTICAL);
    case 5: return img.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6: return img.rot(VIPS_ANGLE_D90);
    case 7: return img.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8: return img.rot(VIPS_ANGLE_D270);
    default: return img;
  }
}

std::pair<int, int> target_size(int w, int h, const Preset& s) {
  if (!s.flag_or(config::Field::resize_enabled, true)) return {w, h};
  return compute_resize(w, h, s.text(config::Field::resize_mode), s.whole(config::Field::resize_px), s.flag(config::Field::shrink_only));
}

// The watermark prepared for one frame size. The frames of an animation share
// their size, so it is prepared once for all of them (the result is the same).
struct WatermarkCache {
  int w = -1, h = -1;
  std::optional<PreparedWatermark> wm;
  std::optional<VImage> tiles;   // the tiled watermark over the whole frame
  std::optional<Preset> placed;  // an "auto" mark's settings with the corner chosen (on the first frame)
  std::vector<std::uint8_t> px;  // the prepared watermark's pixels, for drawing in place
};

bool anchored_auto(const Preset& s) { return s.text_or(config::Field::wm_anchor, "") == config::AUTO_ANCHOR; }

// The detail of `picture` in the box x0..x1 x y0..y1 (clipped to it): the
// sum of the luminance differences between neighbours across and down.
double detail_in(const VImage& picture, int x0, int y0, int x1, int y1) {
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, picture.width());
  y1 = std::min(y1, picture.height());
  const int w = x1 - x0, h = y1 - y0;
  if (w <= 0 || h <= 0) return 0.0;
  const VImage box = picture.crop(x0, y0, w, h);
  const VImage lum =
      (box.extract_band(0) * 0.299 + box.extract_band(1) * 0.587 + box.extract_band(2) * 0.114).copy_memory();
  double sum = 0.0;
  if (w > 1) sum += (lum.crop(1, 0, w - 1, h) - lum.crop(0, 0, w - 1, h)).abs().avg() * (w - 1) * h;
  if (h > 1) sum += (lum.crop(0, 1, w, h - 1) - lum.crop(0, 0, w, h - 1)).abs().avg() * w * (h - 1);
  return sum;
}

// The corner where `wm` placed by `s` covers the least detail of `picture`
// (8-bit RGBA, the whole frame without marks): the area from the corner of
// the picture to the far side of the mark, its margins included. The first
// of br, bl, tr, tl among equals.
std::string quietest_corner(const VImage& picture, const Preset& s, const PreparedWatermark& wm) {
  const int pw = picture.width(), ph = picture.height();
  const int ww = wm.image.width(), wh = wm.image.height();
  std::string best;
  double least = 0.0;
  for (const char* corner : {"br", "bl", "tr", "tl"}) {
    Preset at = s;
    at.set(config::Field::wm_anchor, corner);
    const auto [x, y] = compute_position(pw, ph, ww, wh, at, wm.base_w, wm.base_h);
    const bool right = corner[1] == 'r', bottom = corner[0] == 'b';
    const double detail = detail_in(picture, right ? x : 0, bottom ? y : 0, right ? pw : x + ww, bottom ? ph : y + wh);
    if (best.empty() || detail < least) {
      best = corner;
      least = detail;
    }
  }
  return best;
}

// The settings a mark is placed by: `s` itself, or for an "auto" anchor `s`
// with the corner chosen on `picture`, once for the frames of a cache.
const Preset& placement(const Preset& s, const VImage& picture, WatermarkCache& c) {
  if (!anchored_auto(s) || !c.wm) return s;
  if (!c.placed) {
    Preset placed = s;
    placed.set(config::Field::wm_anchor, quietest_corner(picture, s, *c.wm));
    c.placed = std::move(placed);
  }
  return *c.placed;
}

// The steps of a tiled mark of tw x th with a gap of `gap_pct` percent, across and down.
std::pair<int, int> tile_steps(int tw, int th, double gap_pct) {
  return {std::max(1, static_cast<int>(tw + round_half_even(tw * gap_pct / 100.0))),
          std::max(1, static_cast<int>(th + round_half_even(th * gap_pct / 100.0)))};
}

// The prepared watermark repeated over a frame of w x h: one tile at (x, y),
// where the single watermark sits, the others its width plus `gap_pct`
// percent of it across and its height plus the gap down, in every direction
// until the frame is covered (tiles cut by the edges drawn in part).
VImage tile_layer(const VImage& tile, int w, int h, int x, int y, double gap_pct) {
  const int tw = tile.width(), th = tile.height();
  const auto [sx, sy] = tile_steps(tw, th, gap_pct);
  check_tile_count(w, h, sx, sy);
  // The first column and row of tiles start at or left of / above the frame.
  const int x0 = static_cast<int>(floor_mod(x, sx)) - (floor_mod(x, sx) > 0 ? sx : 0);
  const int y0 = static_cast<int>(floor_mod(y, sy)) - (floor_mod(y, sy) > 0 ? sy : 0);
  const int across = (w - x0 + sx - 1) / sx, down = (h - y0 + sy - 1) / sy;
  // A transparent cell of one step holds a tile at its top left; the cells
  // repeat, and the frame's window is cut out of them.
  VImage cell = tile.embed(0, 0, std::max(sx, tw), std::max(sy, th)).crop(0, 0, sx, sy);
  VImage layer = cell.replicate(across, down).crop(-x0, -y0, w, h);
  return static_cast<double>(w) * h <= 64e6 ? layer.copy_memory() : layer;
}

// The mark of picture `wm_src` and settings `mark` prepared in `c` for a
// frame of fw x fh (kept while the frames keep their size).
void prepare_for(WatermarkCache& c, const Image& wm_src, const Preset& mark, int fw, int fh) {
  if (c.w == fw && c.h == fh) return;
  c.wm = prepare_watermark(vimg(wm_src), fw, fh, mark);
  c.tiles.reset();
  c.placed.reset();
  c.px.clear();
  c.w = fw;
  c.h = fh;
}

// One mark over `frame`, which is the part at (ox, oy) of a frame of
// full_w x full_h (the whole frame when full_w is negative): each pixel comes
// out as it does when the whole frame is stamped. `s` is the mark's settings;
// `picture` is the frame without marks, where an "auto" mark chooses its corner.
VImage stamp_one(const VImage& frame, const VImage& picture, const Preset& mark, const Image* wm_src,
                 WatermarkCache* cache, int ox, int oy, int full_w, int full_h) {
  if (!wm_src || wm_src->empty()) return frame;
  const int fw = full_w < 0 ? frame.width() : full_w, fh = full_w < 0 ? frame.height() : full_h;
  WatermarkCache local;
  WatermarkCache& c = cache ? *cache : local;
  prepare_for(c, *wm_src, mark, fw, fh);
  const auto& wm = c.wm;
  if (!wm) return frame;
  const Preset& s = placement(mark, picture, c);
  // Compositing reads the frame's rows under the watermark a second time: a
  // frame of output size is held in memory once instead of computed twice.
  VImage base = static_cast<double>(frame.width()) * frame.height() <= 64e6 ? frame.copy_memory() : frame;
  auto [x, y] = compute_position(fw, fh, wm->image.width(), wm->image.height(), s, wm->base_w, wm->base_h);
  const config::WatermarkStyle style = s.wm_style();
  if (!style.tile) return composite_over(base, wm->image, x - ox, y - oy);
  if (!c.tiles) c.tiles = tile_layer(wm->image, fw, fh, x, y, style.tile_gap);
  const bool whole = ox == 0 && oy == 0 && frame.width() == fw && frame.height() == fh;
  return composite_layer(base, whole ? *c.tiles : c.tiles->crop(ox, oy, frame.width(), frame.height()));
}

// The prepared marks of one frame size, one for each mark.
using MarkCaches = std::vector<WatermarkCache>;

// Every visible mark drawn into `px`, the 8-bit RGBA pixels of a whole frame
// of w x h, in order: each pixel as stamp_one gives it, without a copy of
// the frame for each mark or a layer for tiles.
void draw_marks(std::vector<std::uint8_t>& px, int w, int h, const Marks& marks, MarkCaches& c) {
  if (c.size() != marks.size()) c.assign(marks.size(), WatermarkCache());
  std::optional<VImage> picture;  // the frame without marks, for a mark that chooses its corner
  for (size_t i = 0; i < marks.size(); ++i) {
    const Mark& m = marks[i];
    if (!m.visible || m.frame_text || m.picture.empty()) continue;
    WatermarkCache& mc = c[i];
    prepare_for(mc, m.picture, m.settings, w, h);
    if (!mc.wm) continue;
    // A mark that chooses its corner reads the frame as it was before the marks.
    if (anchored_auto(m.settings) && !mc.placed && !picture) {
      picture = image_from_copy(px.data(), px.size(), w, h, 4, VIPS_FORMAT_UCHAR);
    }
    const Preset& s = placement(m.settings, picture ? *picture : VImage(), mc);
    const VImage& tile = mc.wm->image;
    const int tw = tile.width(), th = tile.height();
    if (mc.px.empty()) mc.px = pixels_of(tile);
    auto [x, y] = compute_position(w, h, tw, th, s, mc.wm->base_w, mc.wm->base_h);
    const config::WatermarkStyle style = s.wm_style();
    if (!style.tile) {
      composite_into(px.data(), w, h, mc.px.data(), tw, th, x, y);
      continue;
    }
    // As tile_layer lays them: one at (x, y), the others a step apart in every direction.
    const auto [sx, sy] = tile_steps(tw, th, style.tile_gap);
    check_tile_count(w, h, sx, sy);
    const int x0 = static_cast<int>(floor_mod(x, sx)) - (floor_mod(x, sx) > 0 ? sx : 0);
    const int y0 = static_cast<int>(floor_mod(y, sy)) - (floor_mod(y, sy) > 0 ? sy : 0);
    for (int ty = y0; ty < h; ty += sy) {
      for (int tx = x0; tx < w; tx += sx) composite_into(px.data(), w, h, mc.px.data(), tw, th, tx, ty);
    }
  }
}

// The 8-bit RGBA pixels `px` of w x h as an image, without a copy.
VImage image_of(std::vector<std::uint8_t>&& px, int w, int h) {
  return image_taking(std::move(px), w, h, 4, VIPS_INTERPRETATION_sRGB);
}

// True when some mark of `marks` draws on the picture.
bool draws(const Marks& marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [](const Mark& m) { return m.visible && !m.frame_text && !m.picture.empty(); });
}

// Every visible mark over `frame` in order, the first at the bottom; the
// part (ox, oy) of a frame of full_w x full_h as stamp_one takes it.
VImage stamp(const VImage& frame, const Marks& marks, MarkCaches* caches = nullptr, int ox = 0, int oy = 0,
             int full_w = -1, int full_h = -1) {
  MarkCaches local;
  MarkCaches& c = caches ? *caches : local;
  if (c.size() != marks.size()) c.assign(marks.size(), WatermarkCache());
  // A mark that chooses its corner reads the picture under the others: it is computed once.
  const bool choosing = std::any_of(marks.begin(), marks.end(), [](const Mark& m) {
    return m.visible && !m.frame_text && !m.picture.empty() && anchored_auto(m.settings);
  });
  const bool whole = ox == 0 && oy == 0 && (full_w < 0 || (full_w == frame.width() && full_h == frame.height()));
  if (draws(marks) && whole && static_cast<double>(frame.width()) * frame.height() <= 64e6 && frame.bands() == 4 &&
      frame.format() == VIPS_FORMAT_UCHAR) {
    std::vector<std::uint8_t> px = pixels_of(frame);
    draw_marks(px, frame.width(), frame.height(), marks, c);
    return image_of(std::move(px), frame.width(), frame.height());
  }
  const VImage picture = choosing ? frame.copy_memory() : frame;
  VImage out = picture;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (!marks[i].visible || marks[i].frame_text) continue;
    out = stamp_one(out, picture, marks[i].settings, &marks[i].picture, &c[i], ox, oy, full_w, full_h);
  }
  return out;
}

// The picture (resized, upright) in the frame of `layout`, with the strip's
// text of `marks` (the frame_text one) centred in the strip: as high as half
// the strip, narrower than nine tenths of the output; then the marks over the
// whole framed output (stamp). Without a frame, the picture stamped.
VImage apply_frame(const VImage& picture, const FrameLayout& layout, const Preset& s, const Marks& marks,
                   MarkCaches* caches = nullptr) {
  if (!layout.framed) return stamp(picture, marks, caches);
  unsigned char rgb[3] = {255, 255, 255};
  config::parse_colour(s.usable_text(config::Field::frame_color), rgb);
  const int w = layout.out_w, h = layout.out_h;
  // The output's pixels made once: the frame's colour around the picture,
  // the picture's rows copied in as they are computed, the strip's text
  // drawn in place.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * 4);
  std::vector<std::uint8_t> colour_row(static_cast<size_t>(w) * 4);
  for (size_t i = 0; i < colour_row.size(); i += 4) {
    std::memcpy(&colour_row[i], rgb, 3);
    colour_row[i + 3] = 255;
  }
  const int cols = std::min(layout.pic_w, w - layout.pic_x);
  const int pic_end_y = std::min(h, layout.pic_y + layout.pic_h), pic_end_x = layout.pic_x + cols;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = &px[static_cast<size_t>(y) * w * 4];
    if (y < layout.pic_y || y >= pic_end_y) {
      std::memcpy(row, colour_row.data(), colour_row.size());
    } else {
      std::memcpy(row, colour_row.data(), static_cast<size_t>(layout.pic_x) * 4);
      std::memcpy(row + static_cast<size_t>(pic_end_x) * 4, colour_row.data(), static_cast<size_t>(w - pic_end_x) * 4);
    }
  }
  int row = layout.pic_y;
  sink_rows(to_rgba(picture), [&](const std::uint8_t* rows, int n, std::size_t stride) {
    for (int r = 0; r < n && row < h; ++r, ++row) {
      std::memcpy(&px[(static_cast<size_t>(row) * w + layout.pic_x) * 4], rows + r * stride,
                  static_cast<size_t>(cols) * 4);
    }
  });
  for (const Mark& m : marks) {
    if (!m.frame_text || m.picture.empty() || layout.strip_h <= 0) continue;
    const VImage text = to_rgba(vimg(m.picture));
    std::vector<std::uint8_t> held;
    const std::uint8_t* text_px = pixels_to_read(text, held);  // the rendering is in memory already
    double k = layout.strip_h * 0.5 / text.height();
    k = std::min(k, layout.out_w * 0.9 / text.width());
    const int tw = std::max(1, static_cast<int>(round_half_even(text.width() * k)));
    const int th = std::max(1, static_cast<int>(round_half_even(text.height() * k)));
    const std::vector<std::uint8_t> sized =
        tw < text.width() && th < text.height()
            ? shrink_rgba(text_px, text.width(), text.height(), tw, th)
            : pixels_of(resample_rgba(text, tw, th));
    composite_into(px.data(), w, h, sized.data(), tw, th, (w - tw) / 2, layout.strip_y + (layout.strip_h - th) / 2);
  }
  if (draws(marks)) {
    MarkCaches local;
    draw_marks(px, w, h, marks, caches ? *caches : local);
  }
  return image_of(std::move(px), w, h);
}

VImage frame_pipeline(const VImage& in, const Preset& s, const Marks& marks, MarkCaches* caches = nullptr) {
  auto [nw, nh] = target_size(in.width(), in.height(), s);
  const FrameLayout layout = frame_layout(nw, nh, s);
  return apply_frame(resized_rgba(in, layout.pic_w, layout.pic_h), layout, s, marks, caches);
}

// The frames of an animation through the pipeline, one after the other. A
// frame equal to the one before it is not processed again, and one that
// differs only in a small area is processed only around that area and laid
// into the previous result; every pixel is what processing the whole frame
// gives (each output pixel depends only on the source pixels under its
// resampling kernel and on the watermark over it), for a fraction of the work
// when small frames change a large canvas.
class FrameReuse {
 public:
  FrameReuse(const Preset& s, const Marks& marks) : s_(s), marks_(marks) {}

  // Frames this class compares: plain 8-bit RGBA, or RGB (a GIF without a
  // transparent index). Others are processed whole.
  static bool comparable(const VImage& frame) {
    return plain_rgba(frame) ||
           (frame.format() == VIPS_FORMAT_UCHAR && frame.bands() == 3 && !has_foreign_profile(frame));
  }

  // The processed frame as RGBA pixels of width() x height().
  const std::vector<std::uint8_t>& next(const VImage& frame) {
    if (!comparable(frame)) {
      src_.clear();
      return whole(frame);
    }
    pixels_into(frame, cur_);
    return compared(frame.width(), frame.height(), frame.bands());
  }

  // The same for a frame already decoded into `px` (w x h RGBA or RGB, as
  // `bands` says), which is taken over; `px` gets back a buffer to decode
  // the next frame into.
  const std::vector<std::uint8_t>& next(std::vector<std::uint8_t>& px, int w, int h, int bands) {
    cur_.swap(px);
    return compared(w, h, bands);
  }

  int width() const { return out_w_; }
  int height() const { return out_h_; }

 private:
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
  };

  // The frame in cur_ against the previous one in src_.
  const std::vector<std::uint8_t>& compared(int w, int h, int bands) {
    const bool first = src_.empty() || w != src_w_ || h != src_h_ || bands != src_bands_;
    const Box d = first ? Box{0, 0, w, h} : changed(w, h, bands);
    // The buffers trade places, each keeping its memory for the next frame.
    src_.swap(cur_);
    src_w_ = w;
    src_h_ = h;
    src_bands_ = bands;
    if (d.empty()) return out_;
    VImage img = VImage::new_from_memory(src_.data(), src_.size(), w, h, bands, VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // A framed frame is processed whole: its picture is not where the output's pixels are.
    if (first || s_.usable_flag(config::Field::frame_enabled)) return whole(img);
    auto [nw, nh] = target_size(w, h, s_);
    const Box r = affected(d, w, h, nw, nh);
    if (static_cast<double>(r.w) * r.h * 2 > static_cast<double>(nw) * nh || nw != out_w_ || nh != out_h_) {
      return whole(img);
    }
    pixels_into(stamp(resized_rgba(img, nw, nh).crop(r.x, r.y, r.w, r.h), marks_, &caches_, r.x, r.y, nw, nh), part_);
    for (int y = 0; y < r.h; ++y) {
      std::memcpy(&out_[(static_cast<size_t>(r.y + y) * out_w_ + r.x) * 4], &part_[static_cast<size_t>(y) * r.w * 4],
                  static_cast<size_t>(r.w) * 4);
    }
    return out_;
  }

  const std::vector<std::uint8_t>& whole(const VImage& frame) {
    VImage out = frame_pipeline(frame, s_, marks_, &caches_);
    pixels_into(out, out_);
    out_w_ = out.width();
    out_h_ = out.height();
    return out_;
  }

  // Where the new frame (in cur_) differs from the previous one (in src_).
  Box changed(int w, int h, int bands) const {
    const size_t row = static_cast<size_t>(w) * bands;
    int top = -1, bottom = -1, left = w, right = -1;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* a = &cur_[y * row];
      const std::uint8_t* b = &src_[y * row];
      if (std::memcmp(a, b, row) == 0) continue;
      if (top < 0) top = y;
      bottom = y;
      int x = 0;
      while (x < left && std::memcmp(a + x * bands, b + x * bands, bands) == 0) ++x;
      left = std::min(left, x);
      x = w - 1;
      while (x > right && std::memcmp(a + x * bands, b + x * bands, bands) == 0) --x;
      right = std::max(right, x);
      // Past half the frame it is processed whole: the rest need not be compared.
      if (static_cast<double>(right - left + 1) * (bottom - top + 1) * 2 > static_cast<double>(w) * h) {
        return {0, 0, w, h};
      }
    }
    if (top < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
  }

  // The output pixels that source pixels in `d` can reach: the box scaled to
  // the output size and widened by more than the resampling kernels reach
  // (Lanczos with 3 lobes: 3 output pixels each side when shrinking, after a
  // box shrink of at most half the factor; 3 source pixels when enlarging).
  static Box affected(const Box& d, int w, int h, int nw, int nh) {
    const auto axis = [](int from, int len, int in, int out) {
      if (in == out) return std::pair<int, int>{from, from + len};
      const double f = static_cast<double>(in) / out;  // source pixels per output pixel
      const int margin = f >= 1 ? 8 : static_cast<int>(std::ceil(4.0 / f)) + 4;
      const int lo = std::max(0, static_cast<int>(std::floor(from / f)) - margin);
      const int hi = std::min(out, static_cast<int>(std::ceil((from + len) / f)) + margin);
      return std::pair<int, int>{lo, hi};
    };
    const auto [x0, x1] = axis(d.x, d.w, w, nw);
    const auto [y0, y1] = axis(d.y, d.h, h, nh);
    return {x0, y0, x1 - x0, y1 - y0};
  }

  const Preset& s_;
  const Marks marks_;
  MarkCaches caches_;
  std::vector<std::uint8_t> cur_, src_, out_, part_;
  int src_w_ = 0, src_h_ = 0, src_bands_ = 0, out_w_ = 0, out_h_ = 0;
};

// Every frame through the pipeline, straight into the animation writer of
// `out`: only one frame is held at a time.
void write_animation(const Source& source, const std::string& dst, const Preset& s, const Marks& marks,
                     const OutputFormat& out, const std::function<EmbeddedMetadata(int, int)>& metadata,
                     const std::string& mark_code) {
  const int quality = quality_of(s.real_or(config::Field::quality, 85));
  fsutil::write_via_temp(dst, [&](const fs::path& tmp) {
    std::unique_ptr<AnimationWriter> writer;
    int loop = 0;
    FrameReuse frames(s, marks);
    // The mark goes on a copy: the next frame is laid into the unmarked one.
    std::vector<std::uint8_t> marked;
    auto write = [&](const std::vector<std::uint8_t>& px, int delay_ms) {
      if (delay_ms <= 0) delay_ms = 100;
      if (!writer) {
        writer = out.animation(tmp, frames.width(), frames.height(), loop, quality,
                               metadata(frames.width(), frames.height()));
      }
      if (!mark_on(s)) {
        writer->add_frame(px.data(), delay_ms);
        return;
      }
      marked = px;
      add_mark(marked.data(), frames.width(), frames.height(), 4, s, mark_code);
      writer->add_frame(marked.data(), delay_ms);
    };
    source.frames(loop, {[&](const VImage& frame, int delay_ms) { write(frames.next(frame), delay_ms); },
                         [&](std::vector<std::uint8_t>& px, int w, int h, int bands, int delay_ms) {
                           write(frames.next(px, w, h, bands), delay_ms);
                         }});
    if (!writer) throw Failed({"fail_no_frames", {}});
    writer->finish();
  });
}

// One still picture written in the format of `out`: the file appears at `dst`
// only when complete, with the metadata given and nothing of the source's.
void write_still(const VImage& frame, const std::string& dst, const OutputFormat& out, double quality,
                 const EmbeddedMetadata& meta = {}) {
  VImage img = strip_metadata(frame);
  fsutil::write_via_temp(dst, [&](const fs::path& tmp) { out.write_still(img, tmp, quality_of(quality), meta); });
}

// The preset's invisible mark over an 8-bit frame of 1 to 4 bands (the frame
// as it was when the mark is off).
VImage with_mark(const VImage& frame, const Preset& s, const std::string& code) {
  if (!mark_on(s)) return frame;
  if (frame.format() != VIPS_FORMAT_UCHAR || frame.bands() > 4) {
    throw Failed({"fail_mark_pixels", {}});
  }
  std::size_t size = 0;
  auto* px = static_cast<std::uint8_t*>(frame.write_to_memory(&size));
  try {
    add_mark(px, frame.width(), frame.height(), frame.bands(), s, code);
  } catch (...) {
    g_free(px);
    throw;
  }
  return VImage::new_from_memory_steal(px, size, frame.width(), frame.height(), frame.bands(), VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", frame.interpretation()));
}

// The frame of the output of `source` with `s`.
FrameLayout output_layout(const Source& source, const Preset& s) {
  const bool turned = source.orientation() >= 5;
  const auto [w, h] = target_size(turned ? source.height() : source.width(), turned ? source.width() : source.height(), s);
  return frame_layout(w, h, s);
}

// The size of the output of `source` with `s`.
std::pair<int, int> output_size(const Source& source, const Preset& s) {
  const FrameLayout layout = output_layout(source, s);
  return {layout.out_w, layout.out_h};
}

// True when the text watermark uses a variable, filled in for each file.
bool text_of_each_file(const config::WatermarkStyle& style) {
  return style.text && uses_variable(style.content, variable_names(Template::text));
}

// Why making a mark's picture failed, for the detail of the mark's problem:
// the library's own words, else the failure's English wording.
std::string reason_of(const std::exception& e) {
  const Problem p = problem_of(e);
  return p.detail.empty() ? e.what() : p.detail;
}

// Throws the problem of the first visible mark that cannot be drawn.
void check_marks(const Marks& marks) {
  for (const Mark& m : marks) {
    if (m.visible && !m.problem.empty()) throw Failed(m.problem);
  }
}

// The marks of the file `src` (open as `source`): a text with variables and
// the frame's strip rendered with this file's values (the last rendering of each mark on each
// thread is kept: texts that come out the same are drawn once); the others
// as the batch made them. `read` is the file's metadata when the caller has
// read it already; it is read here otherwise, when a text asks for it.
Marks file_marks(const std::string& src, const Source& source, const Preset& s, const Marks& marks,
                 const SourceMetadata* read = nullptr) {
  check_marks(marks);
  // The strip's text is drawn for each file at the size of the strip.
  const auto of_each_file = [](const Mark& m) {
    return m.visible && (m.frame_text || text_of_each_file(m.settings.wm_style()));
  };
  if (std::none_of(marks.begin(), marks.end(), of_each_file)) return marks;
  VariableContext context(src, s);
  context.read_output_size = [&] { return output_size(source, s); };
  context.read_metadata = [&] { return read_metadata(src, source.format()); };
  context.known_metadata = read;
  thread_local std::vector<std::pair<std::string, Image>> last;  // by mark: the text's key and its picture
  if (last.size() < marks.size()) last.resize(marks.size());
  Marks out = marks;
  for (size_t i = 0; i < out.size(); ++i) {
    const config::WatermarkStyle style = out[i].settings.wm_style();
    if (!of_each_file(out[i])) continue;
    config::WatermarkStyle filled = style;
    // The frame's strip leaves no spaces where a variable came out empty; a
    // text mark is filled in as it always was, so that its output keeps its bytes.
    const auto value = [&](std::string_view name) { return variable_value(name, context, Template::text); };
    filled.content =
        config::clip_text(out[i].frame_text ? expand_tidy(style.content, value) : expand_variables(style.content, value));
    const Preset& m = out[i].settings;
    // The strip's text is drawn no larger than twice the height it is shown at.
    const int glyph_px = out[i].frame_text ? std::max(1, output_layout(source, s).strip_h) : 0;
    const std::string key = m.text_or(config::Field::wm_font, "") + '\n' + m.text_or(config::Field::wm_text_color, "") +
                            '\n' + std::to_string(glyph_px) + '\n' + filled.content;
    auto& [last_key, picture] = last[i];
    if (key != last_key || picture.empty()) {
      try {
        picture = config::is_blank_text(filled.content) ? Image() : render_text(filled, glyph_px);
      } catch (const std::exception& e) {
        if (!out[i].frame_text) throw;
        throw Failed({"fail_frame_text", {}, reason_of(e)});
      }
      last_key = key;
    }
    out[i].picture = picture;
  }
  return out;
}

// The still path: the first frame, upright, processed. Resizing happens before
// the turn (on the turned target size), so the source streams through once.
VImage still_frame(const Source& source, const Preset& s, const Marks& marks) {
  const int o = source.orientation();
  const bool swap = o >= 5;
  const int up_w = swap ? source.height() : source.width();
  const int up_h = swap ? source.width() : source.height();
  const auto [up_nw, up_nh] = target_size(up_w, up_h, s);
  const FrameLayout layout = frame_layout(up_nw, up_nh, s);
  const int nw = layout.pic_w, nh = layout.pic_h;
  const int raw_w = swap ? nh : nw, raw_h = swap ? nw : nh;
  // A colour JPEG that shrinks is read straight to the target size. A
  // picture shrunk into a frame is decoded at the scale of the picture
  // without the frame, so that the frame costs the decoder nothing more.
  std::optional<VImage> shrunk = source.shrunk(raw_w, raw_h, swap ? up_nh : up_nw, swap ? up_nw : up_nh);
  VImage frame = shrunk ? *shrunk : resized_rgba(source.reduced(raw_w, raw_h), raw_w, raw_h);
  if (o != 1) frame = apply_orientation(frame.copy_memory(), o);
  return apply_frame(frame, layout, s, marks);
}

// Runs `body` on the source of `src`; a source whose pixels the library
// fails to read goes through the next readers once more.
template <class Body>
auto with_source(const std::string& src, Body&& body) {
  Source source(src);
  if (!source.can_fall_back()) return body(source);
  try {
    return body(source);
  } catch (const vips::VError& e) {
    vips_error_clear();
    return body(source.fallback(e));
  }
}

// Shrinks to fit within max_side x max_side with Lanczos; never enlarges.
VImage fit_box(const VImage& frame, int max_side) {
  const int longer = std::max(frame.width(), frame.height());
  if (max_side <= 0 || longer <= max_side) return frame;
  const double k = static_cast<double>(max_side) / longer;
  const int w = frame.width() >= frame.height()
                    ? max_side
                    : static_cast<int>(std::max<long long>(1, round_half_even(frame.width() * k)));
  const int h = frame.height() > frame.width()
                    ? max_side
                    : static_cast<int>(std::max<long long>(1, round_half_even(frame.height() * k)));
  return resample_rgba(frame, w, h);
}

// True when the library was started without its modules, which then wait
// for load_library_modules.
bool modules_deferred = false;

}  // namespace

void setup() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Worker threads each taking a malloc arena of their own cost memory:
    // with few, what one job frees serves the next, whichever thread runs it.
    // Two, not one: the large decoders, which the jobs take one after another
    // on the worker that ran the last, then find its memory whole, where the
    // small jobs beside them, allocating in the same arena, would split it and
    // the next large one would take more (a batch's peak was 161 MB at times
    // instead of 151, for the same CPU time).
    mallopt(M_ARENA_MAX, 2);
    // Decoders and image buffers allocate and free tens of megabytes per
    // file. Handing that memory back to the system after every file and
    // faulting it in again for the next costs more than the decoding itself,
    // so freed blocks stay in the heap for the batch (which trims once at
    // its end).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // The library's modules (HEIF, JPEG XL, ImageMagick, and readers of PDF
    // and slide scans that are never used) wait until a format needs them:
    // loading them all is a fifth of the start of a run. A home for the
    // library that cannot be a folder keeps it from loading any; a home the
    // user set keeps the library's own way.
    modules_deferred = !g_getenv("VIPSHOME");
    if (modules_deferred) g_setenv("VIPSHOME", "/dev/null", TRUE);
    const int started = VIPS_INIT("trellin");
    if (modules_deferred) g_unsetenv("VIPSHOME");
    if (started != 0) {
      failure = vips_error_buffer();
      failure = failure.substr(0, failure.find('\n'));
      return;
    }
    for (const char* domain : {"VIPS", "GLib-GObject", "GLib"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        silent_log, nullptr);
    }
    setup_metadata();
    // Files edited between two reads must be read anew.
    vips_cache_set_max(0);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    // Only the loaders of the accepted formats: content sniffing must not reach
    // PDF, SVG and the like.
    for (const InputFormat& f : input_formats()) {
      for (const char* name : f.loaders) vips_operation_block_set(name, FALSE);
    }
  });
  if (!failure.empty()) throw std::runtime_error("cannot start the image library: " + failure);
}

void load_library_modules() {
  setup();
  static std::once_flag once;
  std::call_once(once, [] {
    if (!modules_deferred) return;
    const std::string dir = std::string(TRELLIN_VIPS_LIBDIR) + "/vips-modules-" + std::to_string(vips_version(0)) +
                            "." + std::to_string(vips_version(1));
    // A module that is missing leaves its formats unread, as the library
    // itself would.
    for (const char* name : {"vips-heif", "vips-jxl", "vips-magick"}) {
      g_module_open((dir + "/" + name + ".so").c_str(), G_MODULE_BIND_LAZY);
    }
    // Their loaders are the accepted formats' own. The loaders already in use
    // keep their setting: other threads may be reading with them.
    for (const InputFormat& f : input_formats()) {
      if (f.signature) continue;
      for (const char* name : f.loaders) vips_operation_block_set(name, FALSE);
    }
  });
}

Image::Image() = default;
bool Image::empty() const { return !impl; }
int Image::width() const { return impl ? impl->img.width() : 0; }
int Image::height() const { return impl ? impl->img.height() : 0; }

std::vector<std::uint8_t> Image::rgba() const {
  if (!impl) return {};
  return pixels_of(to_rgba(impl->img));
}

Image Image::from_rgba(int width, int height, const std::uint8_t* pixels) {
  VImage img = image_from_copy(pixels, static_cast<size_t>(width) * height * 4, width, height, 4,
                               VIPS_FORMAT_UCHAR);
  return wrap(img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

Image load_image_rgba(const std::string& path) {
  setup();
  try {
    return with_source(path, [](const Source& s) {
      check_memory(s.decoder_memory() + static_cast<std::uint64_t>(s.width()) * s.height() * 4);
      return wrap(to_rgba(s.first()).copy_memory());
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_read");
  }
}

Luminance read_luminance(const std::string& path, int max_side) {
  setup();
  try {
    return with_source(path, [&](const Source& s) {
      int w = s.width(), h = s.height();
      const int longer = std::max(w, h);
      if (longer > max_side) {
        const double k = static_cast<double>(max_side) / longer;
        w = std::max(1, static_cast<int>(w * k));
        h = std::max(1, static_cast<int>(h * k));
      }
      check_memory(s.decoder_memory() + static_cast<std::uint64_t>(w) * h * 8);
      VImage frame;
      if (w == s.width() && h == s.height()) {
        frame = to_rgba(s.first());
      } else {
        std::optional<VImage> shrunk = s.shrunk(w, h);
        frame = shrunk ? *shrunk : resized_rgba(s.reduced(w, h), w, h);
      }
      const VImage rgba = to_rgba(frame);
      std::size_t size = 0;
      auto* px = static_cast<std::uint8_t*>(rgba.write_to_memory(&size));
      Luminance out;
      out.width = rgba.width();
      out.height = rgba.height();
      out.values = mark::luminance(px, out.width, out.height, 4);
      g_free(px);
      return out;
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_read");
  }
}

std::uint64_t decode_memory(const std::string& path) {
  try {
    setup();
  } catch (const std::exception&) {
    return 0;
  }
  return decode_memory_of(path);
}

bool can_open_image(const std::string& path) {
  try {
    setup();
    Source s(path);
    return s.width() > 0 && s.height() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The text of the frame's strip of `s` as a mark (none without a frame):
// drawn as a text mark is, in the frame's font and colour.
void add_frame_text(const Preset& s, Marks& marks) {
  if (!s.usable_flag(config::Field::frame_enabled)) return;
  Preset text = config::mark_at(s, 0);
  config::set_mark(text, 0, config::new_mark(true));
  text.set(config::Field::wm_text, s.text_or(config::Field::frame_text, ""));
  text.set(config::Field::wm_font, s.usable(config::Field::frame_font));
  text.set(config::Field::wm_text_color, s.usable(config::Field::frame_text_color));
  // Drawn for each file (file_marks), at the size of its strip, and only
  // when it is not blank there: a photo without camera data never starts
  // the text engine.
  marks.push_back(Mark{text, Image(), {}, true, true});
}

}  // namespace

Marks first_mark(const Preset& s, const Image* wm_src) {
  Marks marks;
  Preset first = config::mark_at(s, 0);
  const bool visible = first.usable_flag(config::Field::wm_visible);
  marks.push_back(Mark{std::move(first), wm_src ? *wm_src : Image(), {}, visible});
  add_frame_text(s, marks);
  return marks;
}

Marks load_marks(const Preset& s, const MarkImagePath& image_path) {
  Marks marks;
  const std::vector<Preset> all = config::marks_of(s);
  for (size_t i = 0; i < all.size(); ++i) {
    Mark m{all[i], Image(), {}, all[i].usable_flag(config::Field::wm_visible)};
    const std::optional<std::string> path = m.settings.wm_style().text ? std::nullopt : image_path(m.settings, static_cast<int>(i));
    if (i == 0) {
      // The first mark as a preset's one mark always was: failures go to the caller.
      if (m.visible) m.picture = load_watermark(m.settings, path);
    } else if (m.visible) {
      const std::string name = m.settings.wm_file();
      const bool text = m.settings.wm_style().text;
      const MessageArg which{"mark", i + 1};
      try {
        if (!text && !name.empty() && !path) {
          m.problem = {"fail_mark_missing", {which, {"name", name}}};
        } else {
          m.picture = load_watermark(m.settings, path);
        }
      } catch (const std::exception& e) {
        m.problem = text ? Problem{"fail_mark_text", {which}, reason_of(e)}
                         : Problem{"fail_mark_image", {which, {"name", name}}, reason_of(e)};
      }
    }
    marks.push_back(std::move(m));
  }
  add_frame_text(s, marks);
  return marks;
}

std::string quietest_corner(const Image& picture, const Mark& mark) {
  setup();
  try {
    if (mark.picture.empty()) return "br";
    const VImage rgba = to_rgba(vimg(picture)).copy_memory();
    const std::optional<PreparedWatermark> wm =
        prepare_watermark(vimg(mark.picture), rgba.width(), rgba.height(), mark.settings);
    return wm ? quietest_corner(rgba, mark.settings, *wm) : "br";
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

Image process_frame(const Image& frame, const Preset& s, const Image* wm_src) {
  return process_frame(frame, s, first_mark(s, wm_src));
}

Image process_frame(const Image& frame, const Preset& s, const Marks& marks) {
  try {
    check_marks(marks);
    return wrap(frame_pipeline(vimg(frame), s, marks));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

struct FrameSequence::Impl {
  Impl(const Preset& s, const Marks& marks) : frames(s, marks) {}
  FrameReuse frames;
};

FrameSequence::FrameSequence(const Preset& s, const Image* wm_src) : FrameSequence(s, first_mark(s, wm_src)) {}

FrameSequence::FrameSequence(const Preset& s, const Marks& marks) : impl_(std::make_unique<Impl>(s, marks)) {
  setup();
}

FrameSequence::~FrameSequence() = default;

Image FrameSequence::next(const Image& frame) {
  try {
    const std::vector<std::uint8_t>& px = impl_->frames.next(vimg(frame));
    return Image::from_rgba(impl_->frames.width(), impl_->frames.height(), px.data());
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

Image flatten_white(const Image& rgba) {
  try {
    return wrap(flatten_white(to_rgba(vimg(rgba))));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

void process_file(const std::string& src, const std::string& dst, const Preset& s, const Image* wm_src,
                  Problem* note, const OutputFormat* format, const std::string& mark_code) {
  process_file(src, dst, s, first_mark(s, wm_src), note, format, mark_code);
}

void process_file(const std::string& src, const std::string& dst, const Preset& s, const Marks& marks,
                  Problem* note, const OutputFormat* format, const std::string& mark_code) {
  setup();
  const OutputFormat& out = format ? *format : output_format_for(src, s.text(config::Field::out_format));
  const std::string code = !mark_on(s) ? std::string() : mark_code.empty() ? mark_code_for(s, src, 1) : mark_code;
  if (const Problem why = mark_refusal(s, code); !why.empty()) throw Failed(why);
  const MetaChoice choice = meta_choice(s);
  const bool described = choice.mode != MetaMode::strip && out.metadata;
  try {
    with_source(src, [&](const Source& source) {
      // Read here for the output; a text's variables read it otherwise when they ask.
      const SourceMetadata info = described ? read_metadata(src, source.format()) : SourceMetadata();
      const Marks wm = file_marks(src, source, s, marks, described ? &info : nullptr);
      auto metadata = [&](int w, int h) {
        EmbeddedMetadata m = described ? build_metadata(info, choice, w, h, out.exif_as_xmp) : EmbeddedMetadata();
        if (note && !m.problem.empty()) *note = m.problem;
        return m;
      };
      const bool animated = out.animated && source.animated();
      // Refused before anything is decoded: what cannot fit, and animations
      // whose frames together are more than the limit allows.
      // An animation also keeps its previous frame, to process only what changed.
      const std::uint64_t canvas = static_cast<std::uint64_t>(source.width()) * source.height() * 4;
      check_memory(job_memory(source, s, out) + (animated ? 2 * canvas + source.frames_memory() : 0));
      if (animated) {
        const double frames_area = static_cast<double>(source.pages()) * source.width() * source.height();
        if (frames_area > static_cast<double>(limits().animation_pixels)) {
          throw Failed({"fail_animation_large",
                        {{"frames", source.pages()}, {"width", source.width()}, {"height", source.height()},
                         {"limit", static_cast<long long>(limits().animation_pixels / 1000000)}}});
        }
        write_animation(source, dst, s, wm, out, metadata, code);
        return;
      }
      const VImage frame = with_mark(still_frame(source, s, wm), s, code);
      write_still(frame, dst, out, s.real_or(config::Field::quality, 85), metadata(frame.width(), frame.height()));
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_convert");
  }
}

std::pair<int, int> output_size(const std::string& src, const Preset& s) {
  setup();
  try {
    return output_size(Source(src), s);
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_read");
  }
}

Image render_preview(const std::string& src, const Preset& s, const Image* wm_src, int max_side) {
  return render_preview(src, s, first_mark(s, wm_src), max_side);
}

Image render_preview(const std::string& src, const Preset& s, const Marks& marks, int max_side) {
  setup();
  try {
    return with_source(src, [&](const Source& source) {
      check_memory(job_memory(source, s, output_format("png")));
      return wrap(fit_box(still_frame(source, s, file_marks(src, source, s, marks)), max_side).copy_memory());
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_read");
  }
}

Image fit_within(const Image& image, int max_side) {
  try {
    return wrap(fit_box(to_rgba(vimg(image)), max_side).copy_memory());
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

void save_png(const Image& image, const std::string& path) {
  std::vector<std::uint8_t> px = image.rgba();
  fsutil::write_via_temp(path, [&](const fs::path& tmp) { write_png(tmp, px.data(), image.width(), image.height(), 9); });
}

PreviewLayers render_preview_layers(const std::string& src, const Preset& s, const Image* wm_src, int max_side,
                                    int frame) {
  return render_preview_layers(src, s, first_mark(s, wm_src), max_side, frame, 0);
}

PreviewLayers render_preview_layers(const std::string& src, const Preset& s, const Marks& file_marks_src, int max_side,
                                    int frame, int selected) {
  setup();
  try {
    return with_source(src, [&](const Source& first) {
      check_memory(job_memory(first, s, output_format("png")));
      const Marks marks = file_marks(src, first, s, file_marks_src);
      PreviewLayers out;
      out.frames = first.animated() ? first.pages() : 1;
      out.delay_ms = first.first_delay();
      // Frame `frame` of an animation (a TIFF's page) in place of the first.
      std::optional<Source> other;
      if (frame > 0 && frame < out.frames) {
        out.frame = frame;
        other = first.frame_at(frame, out.delay_ms);
      }
      const Source& source = other ? *other : first;
      Marks frame_only;
      for (const Mark& m : marks) {
        if (m.frame_text) frame_only.push_back(m);
      }
      VImage plain = still_frame(source, s, frame_only).copy_memory();
      out.out_w = plain.width();
      out.out_h = plain.height();
      // Each mark prepared once, for the picture and for its place.
      MarkCaches caches(marks.size());
      out.boxes.resize(marks.size());
      out.anchors.resize(marks.size());
      for (size_t i = 0; i < marks.size(); ++i) {
        const Mark& m = marks[i];
        if (!m.visible || m.frame_text || m.picture.empty()) continue;
        WatermarkCache& c = caches[i];
        c.wm = prepare_watermark(vimg(m.picture), out.out_w, out.out_h, m.settings);
        c.w = out.out_w;
        c.h = out.out_h;
        if (!c.wm) continue;
        const Preset& placed = placement(m.settings, plain, c);
        const auto [x, y] = compute_position(out.out_w, out.out_h, c.wm->image.width(), c.wm->image.height(),
                                             placed, c.wm->base_w, c.wm->base_h);
        out.boxes[i] = {x, y, c.wm->image.width(), c.wm->image.height()};
        out.anchors[i] = placed.text_or(config::Field::wm_anchor, "");
      }
      // The base holds every mark but the selected one, which the window lays on it where it is dragged.
      const bool has_selected = selected >= 0 && static_cast<size_t>(selected) < marks.size() &&
                                !out.boxes[static_cast<size_t>(selected)].empty();
      Marks others = marks;
      if (has_selected) others[static_cast<size_t>(selected)].visible = false;
      out.base = wrap(fit_box(stamp(plain, others, &caches), max_side).copy_memory());
      out.result = has_selected ? wrap(fit_box(stamp(plain, marks, &caches), max_side).copy_memory()) : out.base;
      if (!has_selected) return out;
      const Mark& m = marks[static_cast<size_t>(selected)];
      const PreparedWatermark& wm = *caches[static_cast<size_t>(selected)].wm;
      out.mark = wrap(wm.image);
      out.base_w = wm.base_w;
      out.base_h = wm.base_h;
      out.x = out.boxes[static_cast<size_t>(selected)].x;
      out.y = out.boxes[static_cast<size_t>(selected)].y;
      const config::WatermarkStyle style = m.settings.wm_style();
      if (style.tile) {
        // As tile_layer steps.
        const int tw = wm.image.width(), th = wm.image.height();
        out.step_x = std::max(1, static_cast<int>(tw + round_half_even(tw * style.tile_gap / 100.0)));
        out.step_y = std::max(1, static_cast<int>(th + round_half_even(th * style.tile_gap / 100.0)));
      }
      return out;
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_read");
  }
}

}  // namespace trellin::processing

