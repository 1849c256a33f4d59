// The pipeline: stamping and tiling, the frames of an animation with their
// reuse, and the public API of processing.h on top of the sources and the
// format table.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/image_ops.h"
#include "app/processing/metadata.h"
#include "app/processing/processing.h"
#include "app/processing/invisible_mark.h"
#include "app/processing/mark_preset.h"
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
  std::optional<VImage> tiles;  // the tiled watermark over the whole frame
};

// The prepared watermark repeated over a frame of w x h: one tile at (x, y),
// where the single watermark sits, the others its width plus `gap_pct`
// percent of it across and its height plus the gap down, in every direction
// until the frame is covered (tiles cut by the edges drawn in part).
VImage tile_layer(const VImage& tile, int w, int h, int x, int y, double gap_pct) {
  const int tw = tile.width(), th = tile.height();
  const int sx = std::max(1, static_cast<int>(tw + round_half_even(tw * gap_pct / 100.0)));
  const int sy = std::max(1, static_cast<int>(th + round_half_even(th * gap_pct / 100.0)));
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

// The watermark over `frame`, which is the part at (ox, oy) of a frame of
// full_w x full_h (the whole frame when full_w is negative): each pixel comes
// out as it does when the whole frame is stamped.
VImage stamp(const VImage& frame, const Preset& s, const Image* wm_src, WatermarkCache* cache = nullptr, int ox = 0,
             int oy = 0, int full_w = -1, int full_h = -1) {
  if (!wm_src || wm_src->empty()) return frame;
  const int fw = full_w < 0 ? frame.width() : full_w, fh = full_w < 0 ? frame.height() : full_h;
  WatermarkCache local;
  WatermarkCache& c = cache ? *cache : local;
  if (c.w != fw || c.h != fh) {
    c.wm = prepare_watermark(vimg(*wm_src), fw, fh, s);
    c.tiles.reset();
    c.w = fw;
    c.h = fh;
  }
  const auto& wm = c.wm;
  if (!wm) return frame;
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

VImage frame_pipeline(const VImage& in, const Preset& s, const Image* wm_src, WatermarkCache* cache = nullptr) {
  auto [nw, nh] = target_size(in.width(), in.height(), s);
  return stamp(resized_rgba(in, nw, nh), s, wm_src, cache);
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
  FrameReuse(const Preset& s, const Image* wm_src) : s_(s), wm_(wm_src) {}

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
    if (first) return whole(img);
    auto [nw, nh] = target_size(w, h, s_);
    const Box r = affected(d, w, h, nw, nh);
    if (static_cast<double>(r.w) * r.h * 2 > static_cast<double>(nw) * nh || nw != out_w_ || nh != out_h_) {
      return whole(img);
    }
    pixels_into(stamp(resized_rgba(img, nw, nh).crop(r.x, r.y, r.w, r.h), s_, wm_, &cache_, r.x, r.y, nw, nh), part_);
    for (int y = 0; y < r.h; ++y) {
      std::memcpy(&out_[(static_cast<size_t>(r.y + y) * out_w_ + r.x) * 4], &part_[static_cast<size_t>(y) * r.w * 4],
                  static_cast<size_t>(r.w) * 4);
    }
    return out_;
  }

  const std::vector<std::uint8_t>& whole(const VImage& frame) {
    VImage out = frame_pipeline(frame, s_, wm_, &cache_);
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
  const Image* wm_;
  WatermarkCache cache_;
  std::vector<std::uint8_t> cur_, src_, out_, part_;
  int src_w_ = 0, src_h_ = 0, src_bands_ = 0, out_w_ = 0, out_h_ = 0;
};

// Every frame through the pipeline, straight into the animation writer of
// `out`: only one frame is held at a time.
void write_animation(const Source& source, const std::string& dst, const Preset& s, const Image* wm_src,
                     const OutputFormat& out, const std::function<EmbeddedMetadata(int, int)>& metadata,
                     const std::string& mark_code) {
  const int quality = quality_of(s.real_or(config::Field::quality, 85));
  fsutil::write_via_temp(dst, [&](const fs::path& tmp) {
    std::unique_ptr<AnimationWriter> writer;
    int loop = 0;
    FrameReuse frames(s, wm_src);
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

// The size of the output of `source` with `s`.
std::pair<int, int> output_size(const Source& source, const Preset& s) {
  const bool turned = source.orientation() >= 5;
  return target_size(turned ? source.height() : source.width(), turned ? source.width() : source.height(), s);
}

// True when the text watermark uses a variable, filled in for each file.
bool text_of_each_file(const config::WatermarkStyle& style) {
  return style.text && uses_variable(style.content, variable_names(Template::text));
}

// The watermark of the file `src` (open as `source`): a text with variables
// rendered with this file's values (the last rendering of each thread is
// kept: texts that come out the same are drawn once); otherwise the batch's.
// `read` is the file's metadata when the caller has read it already; it is
// read here otherwise, when the text needs it.
const Image* file_watermark(const std::string& src, const Source& source, const Preset& s, const Image* wm_src,
                            const SourceMetadata* read = nullptr) {
  const config::WatermarkStyle style = s.wm_style();
  if (!text_of_each_file(style)) return wm_src;
  VariableContext context(src, s);
  context.read_output_size = [&] { return output_size(source, s); };
  context.read_metadata = [&] { return read_metadata(src, source.format()); };
  context.known_metadata = read;
  config::WatermarkStyle filled = style;
  filled.content = config::clip_text(expand_variables(style.content, [&](std::string_view name) {
    return variable_value(name, context, Template::text);
  }));
  thread_local std::string last_key;
  thread_local Image last;
  const std::string key = s.text_or(config::Field::wm_font, "") + '\n' + s.text_or(config::Field::wm_text_color, "") + '\n' + filled.content;
  if (key != last_key || last.empty()) {
    last = config::is_blank_text(filled.content) ? Image() : render_text(filled);
    last_key = key;
  }
  return last.empty() ? nullptr : &last;
}

// The still path: the first frame, upright, processed. Resizing happens before
// the turn (on the turned target size), so the source streams through once.
VImage still_frame(const Source& source, const Preset& s, const Image* wm_src) {
  const int o = source.orientation();
  const bool swap = o >= 5;
  const int up_w = swap ? source.height() : source.width();
  const int up_h = swap ? source.width() : source.height();
  auto [nw, nh] = target_size(up_w, up_h, s);
  const int raw_w = swap ? nh : nw, raw_h = swap ? nw : nh;
  // A colour JPEG that shrinks is read straight to the target size.
  std::optional<VImage> shrunk = source.shrunk(raw_w, raw_h);
  VImage frame = shrunk ? *shrunk : resized_rgba(source.reduced(raw_w, raw_h), raw_w, raw_h);
  if (o != 1) frame = apply_orientation(frame.copy_memory(), o);
  return stamp(frame, s, wm_src);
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

}  // namespace

void setup() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    // Worker threads each taking a malloc arena of their own cost memory:
    // with one arena, what one job frees serves the next, whichever thread
    // runs it.
    mallopt(M_ARENA_MAX, 1);
    // Decoders and image buffers allocate and free tens of megabytes per
    // file. Handing that memory back to the system after every file and
    // faulting it in again for the next costs more than the decoding itself,
    // so freed blocks stay in the heap for the batch (which trims once at
    // its end).
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    if (VIPS_INIT("trellin") != 0) {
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

Image::Image() = default;
bool Image::empty() const { return !impl; }
int Image::width() const { return impl ? impl->img.width() : 0; }
int Image::height() const { return impl ? impl->img.height() : 0; }

std::vector<std::uint8_t> Image::rgba() const {
  if (!impl) return {};
  VImage img = to_rgba(impl->img);
  size_t size = 0;
  void* mem = img.write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
  g_free(mem);
  return out;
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

Image process_frame(const Image& frame, const Preset& s, const Image* wm_src) {
  try {
    return wrap(frame_pipeline(vimg(frame), s, wm_src));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "fail_process");
  }
}

struct FrameSequence::Impl {
  Impl(const Preset& s, const Image* wm_src) : frames(s, wm_src) {}
  FrameReuse frames;
};

FrameSequence::FrameSequence(const Preset& s, const Image* wm_src) : impl_(std::make_unique<Impl>(s, wm_src)) {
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
      const Image* wm = file_watermark(src, source, s, wm_src, described ? &info : nullptr);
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
  setup();
  try {
    return with_source(src, [&](const Source& source) {
      check_memory(job_memory(source, s, output_format("png")));
      return wrap(fit_box(still_frame(source, s, file_watermark(src, source, s, wm_src)), max_side).copy_memory());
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

PreviewLayers render_preview_layers(const std::string& src, const Preset& s, const Image* file_wm_src, int max_side,
                                    int frame) {
  setup();
  try {
    return with_source(src, [&](const Source& first) {
      check_memory(job_memory(first, s, output_format("png")));
      const Image* wm_src = file_watermark(src, first, s, file_wm_src);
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
      VImage plain = still_frame(source, s, nullptr).copy_memory();
      out.out_w = plain.width();
      out.out_h = plain.height();
      out.base = wrap(fit_box(plain, max_side).copy_memory());
      out.result = out.base;
      if (!wm_src || wm_src->empty()) return out;
      std::optional<PreparedWatermark> wm = prepare_watermark(vimg(*wm_src), out.out_w, out.out_h, s);
      if (!wm) return out;
      WatermarkCache cache;
      cache.w = out.out_w;
      cache.h = out.out_h;
      cache.wm = wm;
      out.result = wrap(fit_box(stamp(plain, s, wm_src, &cache), max_side).copy_memory());
      out.mark = wrap(wm->image);
      out.base_w = wm->base_w;
      out.base_h = wm->base_h;
      std::tie(out.x, out.y) = compute_position(out.out_w, out.out_h, wm->image.width(), wm->image.height(), s,
                                                wm->base_w, wm->base_h);
      const config::WatermarkStyle style = s.wm_style();
      if (style.tile) {
        // As tile_layer steps.
        const int tw = wm->image.width(), th = wm->image.height();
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

