#include "app/processing/source.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/image_ops.h"
#include "app/processing/limits.h"
#include "app/processing/readers/apng.h"
#include "app/processing/readers/dds.h"
#include "app/processing/readers/gif.h"
#include "app/processing/readers/jpeg_shrink.h"
#include "app/processing/readers/tiff_pages.h"
#include "app/processing/setup.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace trellin::processing {

namespace {

std::string first_line(const char* text) {
  std::string s = text ? text : "";
  size_t nl = s.find('\n');
  if (nl != std::string::npos) s.resize(nl);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// The first bytes of a file, by which its reader is chosen.
constexpr size_t HEAD_BYTES = 64 * 1024;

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

// A file's bytes mapped into memory: pages are read as rows ask for them and
// can be dropped again by the system, so a huge file costs no heap.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failed({"fail_read", {}, "cannot open the file"});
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

// A row decoder of our own on the file's bytes, mapped.
std::unique_ptr<RowSource> open_rows(const std::string& src,
                                     std::unique_ptr<decode::RowDecoder> (*make)(std::string_view)) {
  auto out = std::make_unique<RowSource>();
  out->file = std::make_unique<MappedFile>(src);
  out->rows = make(out->file->bytes());
  return out;
}

// ICO and CUR files: a reserved zero, then type 1 or 2.
bool is_icon(std::string_view head) {
  return head.size() >= 4 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
}

const InputFormat& row_of(InputId id) {
  for (const InputFormat& f : input_formats()) {
    if (f.id == id) return f;
  }
  throw std::logic_error("no input row");
}

}  // namespace

[[noreturn]] void rethrow_vips(const vips::VError& e, const char* failure_key) {
  std::string detail = first_line(e.what());
  vips_error_clear();
  throw Failed({failure_key, {}, detail});
}

struct Source::State {
  std::string path;
  std::string head;                    // the file's first 64 KB, read once
  VImage img;                          // the first frame
  const InputFormat* format = nullptr;
  std::string loader;                  // the library's loader; empty for readers of our own
  int pages = 1;                       // frames of an animation or pages of a TIFF
  // An animated PNG: its reader, past the first frame, and that frame's delay.
  std::shared_ptr<decode::ApngReader> apng;
  int first_delay = 0;
  bool fallen_back = false;            // opened by the readers after the library
  // A GIF's bytes, for its frames: the library's loader stops short of the
  // frames of a long animation.
  std::shared_ptr<MappedFile> gif;

  bool loaded_by(InputId id) const { return !loader.empty() && format && format->id == id; }
};

namespace {

using State = Source::State;

// Readers of our own come first (chosen by content); false for a file they
// leave to the image library.
bool open_own(State& s) {
  s.head = read_head(s.path, HEAD_BYTES);
  for (const InputFormat& f : input_formats()) {
    if (!f.recognise || !f.recognise(s.head)) continue;
    if (f.reader == Reader::rows) {
      s.img = image_from_rows(open_rows(s.path, f.rows));
    } else if (f.reader == Reader::dds) {
      // Decoded whole (the picture and its copy as an image): refused first
      // when that cannot fit.
      s.img = from_raster(
          decode::decode_dds(fsutil::read_file(s.path), [](std::uint64_t bytes) { check_memory(bytes * 2); }));
    } else if (f.reader == Reader::apng) {
      try {
        s.apng = std::make_shared<decode::ApngReader>(fsutil::read_file(s.path));
        // The reader holds its canvas and a frame: refused before either exists.
        check_memory(static_cast<std::uint64_t>(s.apng->width()) * s.apng->height() * 4 * 2);
        decode::Raster first;
        s.apng->next(first, s.first_delay);
        s.img = from_raster(first, s.apng->icc_profile());
        s.pages = s.apng->frame_count();
      } catch (const MemoryLimit&) {
        throw;
      } catch (const std::runtime_error&) {
        // A broken animation: its default image is still a valid PNG, which
        // the image library reads as a still picture.
        s.apng.reset();
        s.img = VImage();
        s.pages = 1;
        s.first_delay = 0;
        return false;
      }
    } else {
      continue;
    }
    s.format = &f;
    return true;
  }
  return false;
}

// The file at `path` read by the library's `loader` with `opts` (taken).
VImage load_with(const std::string& loader, const std::string& path, vips::VOption* opts) {
  VImage out;
  VImage::call(loader.c_str(), opts->set("filename", path.c_str())->set("out", &out));
  return out;
}

void open_library(State& s, vips::VOption* extra) {
  std::unique_ptr<vips::VOption> guard(extra);
  if (s.head.empty()) s.head = read_head(s.path, HEAD_BYTES);
  s.format = library_format_of(s.path, s.head, s.loader);
  if (!s.format) throw Failed({"fail_unsupported", {}});
  auto* opts = guard ? guard.release() : VImage::option();
  opts->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  // No upper limit on the size of an image: these loaders have one by default.
  if (s.format->unlimited) opts->set("unlimited", true);
  s.img = load_with(s.loader, s.path, opts);
  if (s.img.get_typeof("n-pages") != 0) s.pages = std::max(1, s.img.get_int("n-pages"));
  if (s.format->id == InputId::gif) {
    s.gif = std::make_shared<MappedFile>(s.path);
    s.pages = std::max(1, decode::gif_frame_count(s.gif->bytes()));
  }
  if (s.format->id == InputId::magick && s.pages > 1 && is_icon(s.head)) {
    // An icon holds one picture at several sizes: take the largest.
    int best = 0;
    double best_area = 0;
    for (int i = 0; i < s.pages; ++i) {
      VImage page = VImage::new_from_file(s.path.c_str(), VImage::option()->set("page", i));
      const double area = static_cast<double>(page.width()) * page.height();
      if (area > best_area) best = i, best_area = area;
    }
    s.img = VImage::new_from_file(s.path.c_str(), VImage::option()->set("page", best));
    s.pages = 1;
  }
}

void check_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    throw std::runtime_error(fs::exists(path, ec) ? "not a file" : "file not found");
  }
}

}  // namespace

Source::Source() : st_(std::make_unique<State>()) {}
Source::~Source() = default;
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;

Source::Source(const std::string& path) : Source() {
  check_file(path);
  st_->path = path;
  if (open_own(*st_)) return;
  try {
    open_library(*st_, nullptr);
  } catch (const vips::VError& e) {
    if (!st_->loaded_by(InputId::tiff)) rethrow_vips(e, "fail_read");
    vips_error_clear();
    *this = fallback(e);
  }
}

const InputFormat& Source::format() const { return *st_->format; }
const VImage& Source::first() const { return st_->img; }
int Source::width() const { return st_->img.width(); }
int Source::height() const { return st_->img.height(); }
int Source::pages() const { return st_->pages; }
bool Source::animated() const { return st_->pages > 1 && st_->format->animated; }

int Source::orientation() const {
  if (st_->img.get_typeof("orientation") == 0) return 1;
  int o = st_->img.get_int("orientation");
  return (o >= 1 && o <= 8) ? o : 1;
}

// An animated PNG holds its canvas and a frame; a progressive JPEG or an
// interlaced PNG the whole picture; others a few rows.
std::uint64_t Source::decoder_memory() const {
  const VImage& img = st_->img;
  const std::uint64_t w = static_cast<std::uint64_t>(img.width()), h = static_cast<std::uint64_t>(img.height());
  if (st_->apng) return w * h * 4 * 2;
  if (img.get_typeof("interlaced") != 0 && img.get_int("interlaced") != 0) {
    return w * h * static_cast<std::uint64_t>(std::max(3, img.bands())) * 2;
  }
  return w * 64 * 4;
}

// A GIF's reader holds its screen, the screen saved for frames that restore
// it, and two frames (the one under way and the next being decoded).
std::uint64_t Source::frames_memory() const {
  return st_->gif ? static_cast<std::uint64_t>(width()) * height() * 4 * 4 : 0;
}

VImage Source::reduced(int raw_w, int raw_h) const {
  const int w = width(), h = height();
  if (raw_w <= 0 || raw_h <= 0 || st_->pages > 1 || (raw_w == w && raw_h == h)) return st_->img;
  const auto reopen = [&](vips::VOption* opts) {
    Source r;
    r.st_->path = st_->path;
    r.st_->head = st_->head;
    open_library(*r.st_, opts);
    return r.st_->img;
  };
  if (st_->loaded_by(InputId::jpeg)) {
    for (int f : {8, 4, 2}) {
      if (w / f >= 2 * raw_w && h / f >= 2 * raw_h) return reopen(VImage::option()->set("shrink", f));
    }
  } else if (st_->loaded_by(InputId::webp)) {
    double scale = std::max(2.0 * raw_w / w, 2.0 * raw_h / h);
    if (scale <= 0.5) {
      VImage r = reopen(VImage::option()->set("scale", scale));
      if (r.width() >= 2 * raw_w && r.height() >= 2 * raw_h) return r;
    }
  }
  return st_->img;
}

namespace {

// The delay of frame `index` as the library's loader gives the delays of
// all frames, whichever page it read; `fallback` when it gives none.
int delay_in(const VImage& img, int index, int fallback) {
  if (img.get_typeof("delay") == 0) return fallback;
  const std::vector<int> d = img.get_array_int("delay");
  if (index < static_cast<int>(d.size())) return d[index];
  return d.size() == 1 ? d.front() : fallback;
}

}  // namespace

int Source::first_delay() const { return st_->apng ? st_->first_delay : delay_in(st_->img, 0, 0); }

Source Source::frame_at(int index, int& delay_ms) const {
  Source r;
  State& o = *r.st_;
  o.path = st_->path;
  o.format = st_->format;
  delay_ms = 0;
  if (st_->apng) {
    decode::ApngReader reader(fsutil::read_file(o.path));
    decode::Raster raster;
    int d = 0;
    for (int i = 0; i <= index && reader.next(raster, d); ++i) delay_ms = d;
    o.img = from_raster(raster, reader.icc_profile());
  } else if (st_->gif) {
    decode::GifReader reader(st_->gif->bytes());
    const int bands = reader.opaque() ? 3 : 4;
    std::vector<std::uint8_t> px;
    int d = 0;
    for (int i = 0; i <= index && reader.next(px, d, bands); ++i) delay_ms = d;
    o.img = image_from_copy(px.data(), px.size(), reader.width(), reader.height(), bands, VIPS_FORMAT_UCHAR)
                .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  } else {
    o.head = st_->head;
    open_library(o, VImage::option()->set("page", index));
    delay_ms = delay_in(st_->img, index, delay_in(o.img, 0, 0));
  }
  o.pages = 1;
  return r;
}

std::optional<VImage> Source::shrunk(int raw_w, int raw_h, int scale_w, int scale_h) const {
  const int w = width(), h = height();
  // The picture is then held in memory; a huge target streams through the
  // general path.
  if (!st_->loaded_by(InputId::jpeg) || raw_w > w || raw_h > h || (raw_w == w && raw_h == h) ||
      static_cast<double>(raw_w) * raw_h > JPEG_HELD_MAX_PIXELS) {
    return std::nullopt;
  }
  auto px = decode::read_jpeg_shrunk(st_->path, raw_w, raw_h, scale_w, scale_h);
  if (!px) return std::nullopt;
  // A profile other than sRGB: converted on the small picture.
  if (has_foreign_profile(st_->img)) pixels_to_srgb(st_->img, px->data(), px->size() / 4, 4);
  // Held in memory as it is (four bands of bytes read as sRGB): the
  // pipeline's copy into memory finds it there.
  return image_taking(std::move(*px), raw_w, raw_h, 4, VIPS_INTERPRETATION_sRGB);
}

void Source::frames(int& loop, const FrameSink& sink) const {
  const State& st = *st_;
  const std::string& src = st.path;
  const int w = width(), h = height();
  // A page of another size sits at the top left of a transparent canvas of
  // the first page's size.
  const auto on_canvas = [&](VImage page) {
    if (page.width() != w || page.height() != h) {
      page = page.crop(0, 0, std::min(w, page.width()), std::min(h, page.height())).embed(0, 0, w, h);
    }
    return page;
  };
  loop = 0;
  if (st.apng) {
    // The reader stands past the first frame, which the source holds.
    loop = st.apng->loop_count();
    sink.image(st.img, st.first_delay);
    decode::Raster raster;
    int delay = 0;
    while (st.apng->next(raster, delay)) sink.image(view_raster(raster, st.apng->icc_profile()), delay);
  } else if (st.gif) {
    decode::GifReader gif(st.gif->bytes());
    if (gif.width() != w || gif.height() != h) throw std::runtime_error("the GIF's frames do not fit its screen");
    loop = gif.loop_count();
    // The next frame is decoded while this one is processed and written.
    // Without a transparent index the frames are plain RGB, as the library
    // reads them.
    const int bands = gif.opaque() ? 3 : 4;
    std::vector<std::uint8_t> ready, coming;
    int delay = 0, next_delay = 0;
    bool more = gif.next(ready, delay, bands);
    while (more) {
      std::future<bool> decoding =
          std::async(std::launch::async, [&] { return gif.next(coming, next_delay, bands); });
      try {
        sink.pixels(ready, w, h, bands, delay);
      } catch (...) {
        decoding.wait();
        throw;
      }
      more = decoding.get();
      ready.swap(coming);
      delay = next_delay;
    }
  } else if (st.format->id == InputId::tiff && st.pages > 64) {
    // Many pages: read in one pass, page after page (reading page i on its
    // own walks the file's first i directories again).
    decode::read_tiff_pages(src, check_memory, [&](const decode::TiffPage& page) {
      sink.image(on_canvas(view_raster(page.raster, page.icc)), 100);  // processed before the page goes
      return true;
    });
  } else if (st.format->id == InputId::tiff) {
    for (int i = 0; i < st.pages; ++i) {
      sink.image(on_canvas(to_rgba(VImage::new_from_file(
                     src.c_str(), VImage::option()->set("page", i)->set("access", VIPS_ACCESS_SEQUENTIAL)->set(
                                      "fail_on", VIPS_FAIL_ON_TRUNCATED)))),
                 100);
    }
  } else {
    VImage all = VImage::new_from_file(
        src.c_str(),
        VImage::option()->set("n", -1)->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    const int pages = all.get_typeof("n-pages") ? std::max(1, all.get_int("n-pages")) : st.pages;
    const int ph = all.get_typeof("page-height") ? all.get_int("page-height") : all.height() / pages;
    std::vector<int> delays;
    if (all.get_typeof("delay")) delays = all.get_array_int("delay");
    if (st.format->id == InputId::webp) {
      loop = all.get_typeof("loop") ? std::max(0, all.get_int("loop")) : 0;
    } else {
      // libvips shifts GIF loop counts by one; take what the file says.
      loop = decode::gif_loop_count(read_head(src, 1 << 20));
    }
    const int count = std::min(pages, all.height() / std::max(1, ph));
    const auto frame = [&](int i) { return all.crop(0, i * ph, all.width(), ph); };
    const auto delay = [&](int i) { return i < static_cast<int>(delays.size()) ? delays[i] : 100; };
    if (count > 0 && plain_rgba(frame(0))) {
      // The next frame is decoded while this one is processed and written.
      std::vector<std::uint8_t> ready, coming;
      pixels_into(frame(0), ready);
      for (int i = 0; i < count; ++i) {
        std::future<void> decoding;
        if (i + 1 < count) {
          decoding = std::async(std::launch::async, [&, i] { pixels_into(frame(i + 1), coming); });
        }
        sink.pixels(ready, all.width(), ph, 4, delay(i));
        if (decoding.valid()) decoding.get();
        ready.swap(coming);
      }
    } else {
      for (int i = 0; i < count; ++i) sink.image(frame(i), delay(i));
    }
  }
}

bool Source::can_fall_back() const { return st_->loaded_by(InputId::tiff) && !st_->fallen_back; }

// TIFF files that libvips refuses (12-bit samples, tiled separate planes,
// old-style JPEG and the like) go to the next readers able to read them:
// libtiff's own RGBA reader (the first page), then the ImageMagick loader.
// `failure` is libvips' own complaint, reported when both fail too.
Source Source::fallback(const vips::VError& failure) const {
  Source s;
  State& st = *s.st_;
  st.path = st_->path;
  st.head = st_->head;
  st.format = &row_of(InputId::tiff);
  st.fallen_back = true;
  try {
    decode::read_tiff_pages(st.path, [](std::uint64_t bytes) { check_memory(bytes); },
                            [&](const decode::TiffPage& page) {
                              st.img = from_raster(page.raster, page.icc);
                              st.img.set("orientation", page.orientation);
                              return false;
                            });
    return s;
  } catch (const MemoryLimit&) {
    throw;
  } catch (const std::runtime_error&) {
  }
  st.loader = "VipsForeignLoadMagick";
  st.format = &row_of(InputId::magick);
  load_library_modules();
  try {
    st.img = VImage::magickload(st.path.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
  } catch (const vips::VError&) {
    vips_error_clear();
    rethrow_vips(failure, "fail_read");
  }
  return s;
}

std::uint64_t decode_memory_of(const std::string& path) {
  try {
    // Our row decoders hold a few rows; an animated PNG holds its canvas,
    // estimated from the file rather than by decoding it twice.
    const std::string head = read_head(path, HEAD_BYTES);
    for (const InputFormat& f : input_formats()) {
      if (!f.recognise || !f.recognise(head)) continue;
      if (f.reader == Reader::rows) return static_cast<std::uint64_t>(open_rows(path, f.rows)->rows->width()) * 64 * 4;
      if (f.reader == Reader::apng) {
        std::error_code ec;
        return static_cast<std::uint64_t>(fs::file_size(path, ec)) * 4;
      }
      break;
    }
    std::string loader;
    if (!library_format_of(path, head, loader)) return 0;
    VImage img = load_with(loader, path, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const std::uint64_t w = static_cast<std::uint64_t>(img.width()), h = static_cast<std::uint64_t>(img.height());
    const bool whole = img.get_typeof("interlaced") != 0 && img.get_int("interlaced") != 0;
    // A progressive JPEG keeps its coefficients (two bytes a sample).
    return whole ? w * h * static_cast<std::uint64_t>(std::max(3, img.bands())) * 2 : w * 64 * 4;
  } catch (const std::exception&) {
    vips_error_clear();
    return 0;
  }
}

}  // namespace trellin::processing
