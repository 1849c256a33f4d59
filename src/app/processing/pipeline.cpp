#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/encoders.h"
#include "app/processing/image_ops.h"
#include "app/processing/processing.h"
#include "app/processing/vips_image.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace trellin::processing {

const std::set<std::string> INPUT_EXTS = {
    ".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".gif", ".webp", ".tif", ".tiff",
    ".bmp", ".dib",  ".ico", ".avif", ".heic", ".heif", ".dds", ".im", ".msp",
    ".pbm", ".pgm",  ".ppm", ".pnm", ".pcx", ".sgi", ".tga", ".xbm"};

const std::map<std::string, std::string> FORMAT_EXT = {
    {"png", ".png"}, {"jpg", ".jpg"}, {"bmp", ".bmp"}, {"webp", ".webp"}, {"gif", ".gif"}, {"tiff", ".tif"}};

const std::set<std::string> ANIMATABLE_OUT = {"webp", "gif"};
const std::set<std::string> ALPHA_CAPABLE_OUT = {"png", "webp", "gif", "tiff"};

namespace {

void silent_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Loaders of the accepted formats; every other loader stays blocked, so that
// content sniffing cannot reach PDF, SVG and the like.
const char* const ALLOWED_LOADERS[] = {
    "VipsForeignLoadJpeg", "VipsForeignLoadPng",  "VipsForeignLoadNsgif", "VipsForeignLoadGif",
    "VipsForeignLoadWebp", "VipsForeignLoadTiff", "VipsForeignLoadHeif",  "VipsForeignLoadPpm",
    "VipsForeignLoadMagick", "VipsForeignLoadMagick7"};

std::string first_line(const char* text) {
  std::string s = text ? text : "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// Turns a libvips failure into a short message without the library's jargon.
[[noreturn]] void rethrow_vips(const vips::VError& e, const char* context) {
  std::string detail = first_line(e.what());
  vips_error_clear();
  throw std::runtime_error(std::string(context) + (detail.empty() ? "" : " (" + detail + ")"));
}

struct Source {
  VImage img;
  std::string loader;
  int pages = 1;
};

Source open_source(const std::string& src, vips::VOption* extra = nullptr) {
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) {
    delete extra;
    throw std::runtime_error(fs::exists(src, ec) ? "not a file" : "file not found");
  }
  const char* loader = vips_foreign_find_load(src.c_str());
  if (!loader) {
    vips_error_clear();
    delete extra;
    throw std::runtime_error("not a supported image");
  }
  Source s;
  s.loader = loader;
  auto* opts = extra ? extra : VImage::option();
  opts->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  try {
    s.img = VImage::new_from_file(src.c_str(), opts);
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot read the image");
  }
  if (s.img.get_typeof("n-pages") != 0) s.pages = std::max(1, s.img.get_int("n-pages"));
  return s;
}

int orientation_of(const VImage& img) {
  if (img.get_typeof("orientation") == 0) return 1;
  int o = img.get_int("orientation");
  return (o >= 1 && o <= 8) ? o : 1;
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
  if (!s.flag_or("resize_enabled", true)) return {w, h};
  return compute_resize(w, h, s.text("resize_mode"), s.whole("resize_px"), s.flag("shrink_only"));
}

VImage stamp(const VImage& frame, const Preset& s, const Image* wm_src) {
  if (!wm_src || wm_src->empty()) return frame;
  auto wm = prepare_watermark(vimg(*wm_src), frame.width(), frame.height(), s);
  if (!wm) return frame;
  auto [x, y] = compute_position(frame.width(), frame.height(), wm->image.width(), wm->image.height(), s,
                                 wm->base_w, wm->base_h);
  return composite_over(frame, wm->image, x, y);
}

// Decodes at a reduced scale where the loader can, but never below twice the
// size the frame is brought to, so that Lanczos still does the filtering.
Source reopen_reduced(const std::string& src, Source s, int raw_w, int raw_h) {
  const int w = s.img.width(), h = s.img.height();
  if (raw_w <= 0 || raw_h <= 0 || s.pages > 1) return s;
  if (s.loader.rfind("VipsForeignLoadJpeg", 0) == 0) {
    for (int f : {8, 4, 2}) {
      if (w / f >= 2 * raw_w && h / f >= 2 * raw_h) {
        return open_source(src, VImage::option()->set("shrink", f));
      }
    }
  } else if (s.loader.rfind("VipsForeignLoadWebp", 0) == 0) {
    double scale = std::max(2.0 * raw_w / w, 2.0 * raw_h / h);
    if (scale <= 0.5) {
      Source r = open_source(src, VImage::option()->set("scale", scale));
      if (r.img.width() >= 2 * raw_w && r.img.height() >= 2 * raw_h) return r;
    }
  }
  return s;
}

// The still path: the first frame, upright, processed. Resizing happens before
// the turn (on the turned target size), so the source streams through once.
VImage still_frame(const std::string& src, const Preset& s, const Image* wm_src) {
  Source source = open_source(src);
  const int o = orientation_of(source.img);
  const bool swap = o >= 5;
  const int up_w = swap ? source.img.height() : source.img.width();
  const int up_h = swap ? source.img.width() : source.img.height();
  auto [nw, nh] = target_size(up_w, up_h, s);
  const int raw_w = swap ? nh : nw, raw_h = swap ? nw : nh;
  if (raw_w != source.img.width() || raw_h != source.img.height()) {
    source = reopen_reduced(src, std::move(source), raw_w, raw_h);
  }
  const bool opaque = !source.img.has_alpha();
  VImage frame = to_rgba(source.img);
  frame = resample_rgba(frame, raw_w, raw_h, opaque);
  if (o != 1) frame = apply_orientation(frame.copy_memory(), o);
  return stamp(frame, s, wm_src);
}

}  // namespace

void setup() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (VIPS_INIT("trellin") != 0) {
      failure = first_line(vips_error_buffer());
      return;
    }
    for (const char* domain : {"VIPS", "GLib-GObject", "GLib"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        silent_log, nullptr);
    }
    // Files edited between two reads must be read anew.
    vips_cache_set_max(0);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* name : ALLOWED_LOADERS) vips_operation_block_set(name, FALSE);
  });
  if (!failure.empty()) throw std::runtime_error("cannot start the image library: " + failure);
}

bool is_supported_input(const std::string& path) {
  std::string ext = fsutil::extension_of(fsutil::last_component(path));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return INPUT_EXTS.count(ext) > 0;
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
  Source s = open_source(path);
  try {
    return wrap(to_rgba(s.img).copy_memory());
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot read the image");
  }
}

bool can_open_image(const std::string& path) {
  try {
    setup();
    Source s = open_source(path);
    return s.img.width() > 0 && s.img.height() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

Image process_frame(const Image& frame, const Preset& s, const Image* wm_src) {
  try {
    const bool opaque = !vimg(frame).has_alpha();
    VImage img = to_rgba(vimg(frame));
    auto [nw, nh] = target_size(img.width(), img.height(), s);
    img = resample_rgba(img, nw, nh, opaque);
    return wrap(stamp(img, s, wm_src));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot process the image");
  }
}

Image flatten_white(const Image& rgba) {
  try {
    return wrap(flatten_white(to_rgba(vimg(rgba))));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot process the image");
  }
}

void process_file(const std::string& src, const std::string& dst, const Preset& s, const Image* wm_src) {
  setup();
  const std::string fmt = s.text("out_format");
  try {
    VImage frame = still_frame(src, s, wm_src);
    _save_single(frame, dst, fmt, s.real_or("quality", 85));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot convert the image");
  }
}

Image render_preview(const std::string& src, const Preset& s, const Image* wm_src, int max_side) {
  setup();
  try {
    VImage frame = still_frame(src, s, wm_src);
    const int longer = std::max(frame.width(), frame.height());
    if (max_side > 0 && longer > max_side) {
      const double k = static_cast<double>(max_side) / longer;
      int w = frame.width() >= frame.height() ? max_side
                                               : static_cast<int>(std::max<long long>(1, round_half_even(frame.width() * k)));
      int h = frame.height() > frame.width() ? max_side
                                              : static_cast<int>(std::max<long long>(1, round_half_even(frame.height() * k)));
      frame = resample_rgba(frame, w, h, false);
    }
    return wrap(frame.copy_memory());
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot read the image");
  }
}

}  // namespace trellin::processing
