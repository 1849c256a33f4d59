#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/decoders.h"
#include "app/processing/encoders.h"
#include "app/processing/writers.h"
#include "app/processing/image_ops.h"
#include "app/processing/jpeg_reader.h"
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
  VImage img;           // the first frame
  std::string loader;   // the libvips loader; empty for our own decoders
  int pages = 1;        // frames of an animation or pages of a TIFF
  // An animated PNG: its reader, past the first frame, and that frame's delay.
  std::shared_ptr<decode::ApngReader> apng;
  int first_delay = 0;
};

std::string read_head(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// RGBA pixels as an sRGB image with the file's colour profile (`icc`, when
// not empty) attached.
VImage as_rgba_image(VImage pixels, const std::string& icc) {
  VImage img = pixels.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (!icc.empty()) vips_image_set_blob_copy(img.get_image(), "icc-profile-data", icc.data(), icc.size());
  return img;
}

// A raster of our own decoders seen as an image without a copy: the raster
// must outlive the image.
VImage view_raster(const decode::Raster& r, const std::string& icc) {
  return as_rgba_image(VImage::new_from_memory(const_cast<std::uint8_t*>(r.rgba.data()), r.rgba.size(), r.width,
                                               r.height, 4, VIPS_FORMAT_UCHAR),
                       icc);
}

// A raster of our own decoders as an image of its own.
VImage from_raster(const decode::Raster& r, const std::string& icc = {}) {
  return as_rgba_image(image_from_copy(r.rgba.data(), r.rgba.size(), r.width, r.height, 4, VIPS_FORMAT_UCHAR), icc);
}

// ---------------------------------------------------------------------------
// Limits: what a file may cost before it is refused.

// A file refused for the memory it would need.
struct MemoryLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::mutex limits_mu;
std::optional<Limits> limits_set;

// Half the memory available, and at most 1.5 GiB: a file that would hold
// more is refused unless the limit is raised for it.
std::uint64_t default_memory_limit() {
  constexpr std::uint64_t CAP = 3ull << 29;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemAvailable:") return std::min(CAP, kb * 1024 / 2);
    in.ignore(256, '\n');
  }
  return CAP;
}

std::string gigabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

void check_memory(std::uint64_t needed) {
  const std::uint64_t limit = limits().memory;
  if (needed > limit) {
    throw MemoryLimit("needs about " + gigabytes(needed) + " of memory (the limit is " + gigabytes(limit) + ")");
  }
}

// A file's bytes mapped into memory: pages are read as rows ask for them and
// can be dropped again by the system, so a huge file costs no heap.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read the image (cannot open the file)");
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      addr_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (addr_ == MAP_FAILED) addr_ = nullptr, size_ = 0;
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (addr_) ::munmap(addr_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(addr_), size_}; }

 private:
  void* addr_ = nullptr;
  size_t size_ = 0;
};

// A picture of one of our row decoders, with the mapped file it reads.
struct RowSource {
  std::unique_ptr<MappedFile> file;
  std::unique_ptr<decode::RowDecoder> rows;
};

int generate_rows(VipsRegion* out, void*, void* a, void*, gboolean*) {
  const auto* src = static_cast<const RowSource*>(a);
  const VipsRect& r = out->valid;
  const int w = src->rows->width();
  try {
    std::vector<std::uint8_t> line;
    if (r.left != 0 || r.width != w) line.resize(static_cast<size_t>(w) * 4);
    for (int y = r.top; y < r.top + r.height; ++y) {
      auto* dst = reinterpret_cast<std::uint8_t*>(VIPS_REGION_ADDR(out, r.left, y));
      if (line.empty()) {
        src->rows->row(y, dst);
      } else {
        src->rows->row(y, line.data());
        std::memcpy(dst, line.data() + static_cast<size_t>(r.left) * 4, static_cast<size_t>(r.width) * 4);
      }
    }
  } catch (const std::exception& e) {
    vips_error("trellin", "%s", e.what());
    return -1;
  }
  return 0;
}

// The picture as an image whose rows are decoded as the pipeline asks for
// them: nothing of it is held whole.
VImage image_from_rows(std::unique_ptr<RowSource> src) {
  const int w = src->rows->width(), h = src->rows->height();
  VipsImage* out = vips_image_new();
  vips_image_init_fields(out, w, h, 4, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0) {
    g_object_unref(out);
    throw vips::VError();
  }
  RowSource* raw = src.release();
  g_signal_connect(out, "close", G_CALLBACK(+[](VipsImage*, gpointer p) { delete static_cast<RowSource*>(p); }),
                   raw);
  if (vips_image_generate(out, nullptr, generate_rows, nullptr, raw, nullptr) != 0) {
    g_object_unref(out);
    throw vips::VError();
  }
  return VImage(out);
}

// Our row decoders, chosen by the file's first bytes; null for other files.
std::unique_ptr<RowSource> open_rows(const std::string& src, std::string_view head) {
  std::unique_ptr<decode::RowDecoder> (*make)(std::string_view) = nullptr;
  if (decode::is_msp(head)) {
    make = decode::msp_rows;
  } else if (decode::is_im(head)) {
    make = decode::im_rows;
  } else if (decode::is_own_bmp(head)) {
    make = decode::bmp_rows;
  } else {
    return nullptr;
  }
  auto out = std::make_unique<RowSource>();
  out->file = std::make_unique<MappedFile>(src);
  out->rows = make(out->file->bytes());
  return out;
}

bool loader_is(const Source& s, const char* prefix) { return s.loader.rfind(prefix, 0) == 0; }

// Decoders of our own come first (chosen by content); the image library takes the rest.
bool open_own(const std::string& src, Source& s) {
  const std::string head = read_head(src, 64 * 1024);
  if (auto rows = open_rows(src, head)) {
    s.img = image_from_rows(std::move(rows));
  } else if (decode::is_dds(head)) {
    // Decoded whole (the picture and its copy as an image): refused first
    // when that cannot fit.
    s.img = from_raster(decode::decode_dds(fsutil::read_file(src), [](std::uint64_t bytes) { check_memory(bytes * 2); }));
  } else if (decode::is_apng(head)) {
    try {
      s.apng = std::make_shared<decode::ApngReader>(fsutil::read_file(src));
      // The reader holds its canvas and a frame: refused before either exists.
      check_memory(static_cast<std::uint64_t>(s.apng->width()) * s.apng->height() * 4 * 2);
      decode::Raster first;
      s.apng->next(first, s.first_delay);
      s.img = from_raster(first, s.apng->icc_profile());
      s.pages = s.apng->frame_count();
    } catch (const MemoryLimit&) {
      throw;
    } catch (const std::runtime_error&) {
      // A broken animation: its default image is still a valid PNG, which the
      // image library reads as a still picture.
      s = Source{};
      return false;
    }
  } else {
    return false;
  }
  return true;
}

Source open_tiff_fallback(const std::string& src, const vips::VError& first);

// ICO and CUR files: a reserved zero, then type 1 or 2.
bool is_icon(std::string_view head) {
  return head.size() >= 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

Source open_source(const std::string& src, vips::VOption* extra = nullptr) {
  std::unique_ptr<vips::VOption> guard(extra);
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) {
    throw std::runtime_error(fs::exists(src, ec) ? "not a file" : "file not found");
  }
  Source s;
  if (!extra && open_own(src, s)) return s;
  const char* loader = vips_foreign_find_load(src.c_str());
  if (!loader) {
    vips_error_clear();
    throw std::runtime_error("not a supported image, or a damaged one");
  }
  s.loader = loader;
  auto* opts = guard ? guard.release() : VImage::option();
  opts->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  // No upper limit on the size of an image: these loaders have one by default.
  if (loader_is(s, "VipsForeignLoadHeif") || loader_is(s, "VipsForeignLoadPng") || loader_is(s, "VipsForeignLoadJpeg")) {
    opts->set("unlimited", true);
  }
  try {
    s.img = VImage::new_from_file(src.c_str(), opts);
  } catch (const vips::VError& e) {
    if (!loader_is(s, "VipsForeignLoadTiff")) rethrow_vips(e, "cannot read the image");
    vips_error_clear();
    return open_tiff_fallback(src, e);
  }
  if (s.img.get_typeof("n-pages") != 0) s.pages = std::max(1, s.img.get_int("n-pages"));
  if (loader_is(s, "VipsForeignLoadMagick") && s.pages > 1 && is_icon(read_head(src, 4))) {
    // An icon holds one picture at several sizes: take the largest.
    int best = 0;
    double best_area = 0;
    for (int i = 0; i < s.pages; ++i) {
      VImage page = VImage::new_from_file(src.c_str(), VImage::option()->set("page", i));
      const double area = static_cast<double>(page.width()) * page.height();
      if (area > best_area) best = i, best_area = area;
    }
    s.img = VImage::new_from_file(src.c_str(), VImage::option()->set("page", best));
    s.pages = 1;
  }
  return s;
}

// TIFF files that libvips refuses (12-bit samples, tiled separate planes,
// old-style JPEG and the like) go to the next readers able to read them:
// libtiff's own RGBA reader (the first page), then the ImageMagick loader.
// `first` is libvips' own complaint, reported when both fail too.
Source open_tiff_fallback(const std::string& src, const vips::VError& first) {
  Source s;
  try {
    decode::read_tiff_pages(src, [](std::uint64_t bytes) { check_memory(bytes); }, [&](const decode::TiffPage& page) {
      s.img = from_raster(page.raster, page.icc);
      s.img.set("orientation", page.orientation);
      return false;
    });
    return s;
  } catch (const MemoryLimit&) {
    throw;
  } catch (const std::runtime_error&) {
  }
  s.loader = "VipsForeignLoadMagick";
  try {
    s.img = VImage::magickload(src.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError&) {
    vips_error_clear();
    rethrow_vips(first, "cannot read the image");
  }
  return s;
}

// Runs `body` on the opened source; a TIFF that fails while its pixels are
// read goes through the other readers once more (open_tiff_fallback).
template <class Body>
auto with_tiff_fallback(const std::string& src, Body&& body) {
  Source source = open_source(src);
  if (!loader_is(source, "VipsForeignLoadTiff")) return body(std::move(source));
  try {
    return body(std::move(source));
  } catch (const vips::VError& e) {
    vips_error_clear();
    return body(open_tiff_fallback(src, e));
  }
}

// What the decoder holds at once: an animated PNG its canvas and a frame; a
// progressive JPEG or an interlaced PNG the whole picture; others a few rows.
std::uint64_t held_by_decoder(const Source& s) {
  const std::uint64_t w = static_cast<std::uint64_t>(s.img.width()), h = static_cast<std::uint64_t>(s.img.height());
  if (s.apng) return w * h * 4 * 2;
  if (s.img.get_typeof("interlaced") != 0 && s.img.get_int("interlaced") != 0) {
    return w * h * static_cast<std::uint64_t>(std::max(3, s.img.bands())) * 2;
  }
  return w * 64 * 4;
}

// What writing a picture of w x h holds: the finished frame, and for the
// encoders that take a whole buffer, their copies of it.
std::uint64_t held_for_output(int w, int h, const std::string& fmt) {
  const std::uint64_t px = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
  if (fmt == "tiff" || fmt == "bmp" || (fmt == "jpg" && static_cast<double>(w) * h > JPEG_HELD_MAX_PIXELS)) return px;
  return px * 3;
}

int orientation_of(const VImage& img);
std::pair<int, int> target_size(int w, int h, const Preset& s);

// What processing a source to `fmt` with `s` holds at once.
std::uint64_t job_memory(const Source& source, const Preset& s, const std::string& fmt) {
  const int o = orientation_of(source.img);
  const int up_w = o >= 5 ? source.img.height() : source.img.width();
  const int up_h = o >= 5 ? source.img.width() : source.img.height();
  const auto [ow, oh] = target_size(up_w, up_h, s);
  return held_by_decoder(source) + held_for_output(ow, oh, fmt);
}

// Inputs whose frames make an animation: GIF, WebP, PNG and multi-page TIFF.
bool is_animation(const Source& s) {
  return s.pages > 1 && (s.apng || loader_is(s, "VipsForeignLoadNsgif") || loader_is(s, "VipsForeignLoadGif") ||
                         loader_is(s, "VipsForeignLoadWebp") || loader_is(s, "VipsForeignLoadTiff"));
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

  // Frames this class compares: plain 8-bit RGBA. Others are processed whole.
  static bool comparable(const VImage& frame) {
    return frame.format() == VIPS_FORMAT_UCHAR && frame.bands() == 4 && !has_foreign_profile(frame);
  }

  // The processed frame as RGBA pixels of width() x height().
  const std::vector<std::uint8_t>& next(const VImage& frame) {
    if (!comparable(frame)) {
      src_.clear();
      return whole(frame);
    }
    pixels_into(frame, cur_);
    return compared(frame.width(), frame.height());
  }

  // The same for a frame already decoded into `px` (w x h RGBA), which is
  // taken over; `px` gets back a buffer to decode the next frame into.
  const std::vector<std::uint8_t>& next(std::vector<std::uint8_t>& px, int w, int h) {
    cur_.swap(px);
    return compared(w, h);
  }

  int width() const { return out_w_; }
  int height() const { return out_h_; }

 private:
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
  };

  // The frame in cur_ against the previous one in src_.
  const std::vector<std::uint8_t>& compared(int w, int h) {
    const bool first = src_.empty() || w != src_w_ || h != src_h_;
    const Box d = first ? Box{0, 0, w, h} : changed(w, h);
    // The buffers trade places, each keeping its memory for the next frame.
    src_.swap(cur_);
    src_w_ = w;
    src_h_ = h;
    if (d.empty()) return out_;
    VImage img = VImage::new_from_memory(src_.data(), src_.size(), w, h, 4, VIPS_FORMAT_UCHAR)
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
  Box changed(int w, int h) const {
    const size_t row = static_cast<size_t>(w) * 4;
    int top = -1, bottom = -1, left = w, right = -1;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* a = &cur_[y * row];
      const std::uint8_t* b = &src_[y * row];
      if (std::memcmp(a, b, row) == 0) continue;
      if (top < 0) top = y;
      bottom = y;
      int x = 0;
      while (x < left && std::memcmp(a + x * 4, b + x * 4, 4) == 0) ++x;
      left = std::min(left, x);
      x = w - 1;
      while (x > right && std::memcmp(a + x * 4, b + x * 4, 4) == 0) --x;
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
  int src_w_ = 0, src_h_ = 0, out_w_ = 0, out_h_ = 0;
};

// Every frame through the pipeline, straight into an animated GIF or WebP:
// only one frame is held at a time.
void write_animation(const std::string& src, const Source& source, const std::string& dst, const Preset& s,
                     const Image* wm_src, const std::string& fmt) {
  const int quality = quality_of(s.real_or("quality", 85));
  fsutil::write_via_temp(dst, [&](const fs::path& tmp) {
    std::unique_ptr<GifWriter> gif;
    std::unique_ptr<WebpAnimWriter> webp;
    int loop = 0;
    FrameReuse frames(s, wm_src);
    auto write = [&](const std::vector<std::uint8_t>& px, int delay_ms) {
      if (delay_ms <= 0) delay_ms = 100;
      if (fmt == "gif") {
        if (!gif) gif = std::make_unique<GifWriter>(tmp, frames.width(), frames.height(), loop);
        gif->add_frame(px.data(), delay_ms, 2);
      } else {
        if (!webp) webp = std::make_unique<WebpAnimWriter>(frames.width(), frames.height(), loop, quality, 4);
        webp->add_frame(px.data(), delay_ms);
      }
    };
    auto emit = [&](const VImage& frame, int delay_ms) { write(frames.next(frame), delay_ms); };
    auto emit_pixels = [&](std::vector<std::uint8_t>& px, int w, int h, int delay_ms) {
      write(frames.next(px, w, h), delay_ms);
    };

    if (source.apng) {
      // The reader stands past the first frame, which the source holds.
      loop = source.apng->loop_count();
      emit(source.img, source.first_delay);
      decode::Raster raster;
      int delay = 0;
      while (source.apng->next(raster, delay)) emit(view_raster(raster, source.apng->icc_profile()), delay);
    } else if (loader_is(source, "VipsForeignLoadTiff") && source.pages > 64) {
      // Many pages: read in one pass, page after page (reading page i on its
      // own walks the file's first i directories again).
      decode::read_tiff_pages(src, check_memory, [&](const decode::TiffPage& page) {
        VImage img = view_raster(page.raster, page.icc);  // processed before the page goes
        const int w = source.img.width(), h = source.img.height();
        if (img.width() != w || img.height() != h) {
          img = img.crop(0, 0, std::min(w, img.width()), std::min(h, img.height())).embed(0, 0, w, h);
        }
        emit(img, 100);
        return true;
      });
    } else if (loader_is(source, "VipsForeignLoadTiff")) {
      // Pages are read one by one; a page of another size sits at the top left
      // of a transparent canvas of the first page's size.
      const int w = source.img.width(), h = source.img.height();
      for (int i = 0; i < source.pages; ++i) {
        VImage page = to_rgba(VImage::new_from_file(
            src.c_str(), VImage::option()->set("page", i)->set("access", VIPS_ACCESS_SEQUENTIAL)->set(
                             "fail_on", VIPS_FAIL_ON_TRUNCATED)));
        if (page.width() != w || page.height() != h) {
          page = page.crop(0, 0, std::min(w, page.width()), std::min(h, page.height())).embed(0, 0, w, h);
        }
        emit(page, 100);
      }
    } else {
      VImage all = VImage::new_from_file(
          src.c_str(),
          VImage::option()->set("n", -1)->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
      const int pages = all.get_typeof("n-pages") ? std::max(1, all.get_int("n-pages")) : source.pages;
      const int ph = all.get_typeof("page-height") ? all.get_int("page-height") : all.height() / pages;
      std::vector<int> delays;
      if (all.get_typeof("delay")) delays = all.get_array_int("delay");
      if (loader_is(source, "VipsForeignLoadWebp")) {
        loop = all.get_typeof("loop") ? std::max(0, all.get_int("loop")) : 0;
      } else {
        // libvips shifts GIF loop counts by one; take what the file says.
        loop = decode::gif_loop_count(read_head(src, 1 << 20));
      }
      const int count = std::min(pages, all.height() / std::max(1, ph));
      const auto frame = [&](int i) { return all.crop(0, i * ph, all.width(), ph); };
      const auto delay = [&](int i) { return i < static_cast<int>(delays.size()) ? delays[i] : 100; };
      if (count > 0 && FrameReuse::comparable(frame(0))) {
        // The next frame is decoded while this one is processed and written.
        std::vector<std::uint8_t> ready, coming;
        pixels_into(frame(0), ready);
        for (int i = 0; i < count; ++i) {
          std::future<void> decoding;
          if (i + 1 < count) {
            decoding = std::async(std::launch::async, [&, i] { pixels_into(frame(i + 1), coming); });
          }
          emit_pixels(ready, all.width(), ph, delay(i));
          if (decoding.valid()) decoding.get();
          ready.swap(coming);
        }
      } else {
        for (int i = 0; i < count; ++i) emit(frame(i), delay(i));
      }
    }
    if (gif) gif->close();
    if (webp) webp->finish(tmp);
    if (!gif && !webp) throw std::runtime_error("the animation has no frames");
  });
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
VImage still_frame(const std::string& src, Source source, const Preset& s, const Image* wm_src) {
  const int o = orientation_of(source.img);
  const bool swap = o >= 5;
  const int up_w = swap ? source.img.height() : source.img.width();
  const int up_h = swap ? source.img.width() : source.img.height();
  auto [nw, nh] = target_size(up_w, up_h, s);
  const int raw_w = swap ? nh : nw, raw_h = swap ? nw : nh;
  const int w = source.img.width(), h = source.img.height();
  std::optional<VImage> shrunk;
  // A colour JPEG that shrinks is read straight to the target size (which
  // is then held in memory; a huge target streams through the general path).
  if (loader_is(source, "VipsForeignLoadJpeg") && raw_w <= w && raw_h <= h && (raw_w < w || raw_h < h) &&
      static_cast<double>(raw_w) * raw_h <= JPEG_HELD_MAX_PIXELS) {
    if (auto px = decode::read_jpeg_shrunk(src, raw_w, raw_h)) {
      // A profile other than sRGB: converted on the small picture.
      if (has_foreign_profile(source.img)) pixels_to_srgb(source.img, px->data(), px->size() / 3, 3);
      shrunk = image_from_copy(px->data(), px->size(), raw_w, raw_h, 3, VIPS_FORMAT_UCHAR)
                   .bandjoin_const({255})
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    }
  }
  if (!shrunk && (raw_w != w || raw_h != h)) source = reopen_reduced(src, std::move(source), raw_w, raw_h);
  VImage frame = shrunk ? *shrunk : resized_rgba(source.img, raw_w, raw_h);
  if (o != 1) frame = apply_orientation(frame.copy_memory(), o);
  return stamp(frame, s, wm_src);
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

std::uint64_t parse_amount(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || v <= 0) return 0;
  double scale = 1;
  const std::string unit = end;
  if (unit == "K" || unit == "k") scale = 1024.0;
  else if (unit == "M" || unit == "m") scale = 1024.0 * 1024;
  else if (unit == "G" || unit == "g") scale = 1024.0 * 1024 * 1024;
  else if (!unit.empty()) return 0;
  return static_cast<std::uint64_t>(v * scale);
}

Limits limits() {
  std::lock_guard<std::mutex> lock(limits_mu);
  if (!limits_set) {
    Limits l;
    if (const char* m = std::getenv("TRELLIN_MEMORY_LIMIT")) l.memory = parse_amount(m);
    if (const char* a = std::getenv("TRELLIN_ANIMATION_LIMIT"); a && parse_amount(a)) l.animation_pixels = parse_amount(a);
    limits_set = l;
  }
  if (limits_set->memory == 0) limits_set->memory = default_memory_limit();
  return *limits_set;
}

void set_limits(const Limits& l) {
  std::lock_guard<std::mutex> lock(limits_mu);
  limits_set = l;
}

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
  try {
    return with_tiff_fallback(path, [](Source s) {
      check_memory(held_by_decoder(s) + static_cast<std::uint64_t>(s.img.width()) * s.img.height() * 4);
      return wrap(to_rgba(s.img).copy_memory());
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot read the image");
  }
}

std::uint64_t decode_memory(const std::string& path) {
  try {
    setup();
    // Our row decoders hold a few rows; an animated PNG holds its canvas,
    // estimated from the file rather than by decoding it twice.
    const std::string head = read_head(path, 64 * 1024);
    if (auto rows = open_rows(path, head)) return static_cast<std::uint64_t>(rows->rows->width()) * 64 * 4;
    if (decode::is_apng(head)) {
      std::error_code ec;
      return static_cast<std::uint64_t>(fs::file_size(path, ec)) * 4;
    }
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader) {
      vips_error_clear();
      return 0;
    }
    VImage img = VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const std::uint64_t w = static_cast<std::uint64_t>(img.width()), h = static_cast<std::uint64_t>(img.height());
    const bool whole = img.get_typeof("interlaced") != 0 && img.get_int("interlaced") != 0;
    // A progressive JPEG keeps its coefficients (two bytes a sample).
    return whole ? w * h * static_cast<std::uint64_t>(std::max(3, img.bands())) * 2 : w * 64 * 4;
  } catch (const std::exception&) {
    vips_error_clear();
    return 0;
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
    return wrap(frame_pipeline(vimg(frame), s, wm_src));
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot process the image");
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
    with_tiff_fallback(src, [&](Source source) {
      const bool animated = ANIMATABLE_OUT.count(fmt) && is_animation(source);
      // Refused before anything is decoded: what cannot fit, and animations
      // whose frames together are more than the limit allows.
      // An animation also keeps its previous frame, to process only what changed.
      const std::uint64_t canvas = static_cast<std::uint64_t>(source.img.width()) * source.img.height() * 4;
      check_memory(job_memory(source, s, fmt) + (animated ? 2 * canvas : 0));
      if (animated) {
        const double frames_area = static_cast<double>(source.pages) * source.img.width() * source.img.height();
        if (frames_area > static_cast<double>(limits().animation_pixels)) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "%d frames of %d x %d", source.pages, source.img.width(), source.img.height());
          throw std::runtime_error(std::string("animation too large: ") + buf + " (the limit is " +
                                   std::to_string(limits().animation_pixels / 1000000) + " megapixels of frames)");
        }
        write_animation(src, source, dst, s, wm_src, fmt);
        return;
      }
      VImage frame = still_frame(src, std::move(source), s, wm_src);
      _save_single(frame, dst, fmt, s.real_or("quality", 85));
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot convert the image");
  }
}

Image render_preview(const std::string& src, const Preset& s, const Image* wm_src, int max_side) {
  setup();
  try {
    return with_tiff_fallback(src, [&](Source source) {
      check_memory(job_memory(source, s, "png"));
      return wrap(fit_box(still_frame(src, std::move(source), s, wm_src), max_side).copy_memory());
    });
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot read the image");
  }
}

Image fit_within(const Image& image, int max_side) {
  try {
    return wrap(fit_box(to_rgba(vimg(image)), max_side).copy_memory());
  } catch (const vips::VError& e) {
    rethrow_vips(e, "cannot process the image");
  }
}

void save_png(const Image& image, const std::string& path) {
  std::vector<std::uint8_t> px = image.rgba();
  fsutil::write_via_temp(path, [&](const fs::path& tmp) { write_png(tmp, px.data(), image.width(), image.height(), 9); });
}

}  // namespace trellin::processing
