/*
 * Turns an animated PNG into a sequence of composed, full-size RGBA pictures. The ApngReader
 * constructor splits the file into chunks and gathers header, palette, profile and frame controls,
 * mostly as views into the one string that State owns, so that string must stay unchanged while
 * the reader lives. A call to next() wraps one frame's compressed data in a small PNG, lets libpng
 * decode it, draws it on the shared canvas, copies the canvas out and then prepares it for the
 * following frame. Frames build on one another, so they come out strictly in file order.
 */
#include "app/processing/readers/apng.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/processing/readers/bytes.h"

namespace trellin::processing::decode {

// Animated PNG.

namespace {

constexpr char PNG_SIG[] = "\x89PNG\r\n\x1a\n";

struct Chunk {
  std::string_view type;
  std::string_view data;
};

// The chunks of a PNG file, in order. Stops at IEND; throws on a truncated chunk.
std::vector<Chunk> png_chunks(std::string_view d) {
  if (d.size() < 8 || d.substr(0, 8) != std::string_view(PNG_SIG, 8)) fail("not a PNG image");
  std::vector<Chunk> out;
  size_t pos = 8;
  while (pos + 8 <= d.size()) {
    const uint32_t len = be32(d, pos);
    // Twelve bytes are the length, type and CRC fields around the data. The sum is made in 64 bits
    // so that a huge length cannot wrap past the size test.
    if (len > 0x7FFFFFFF || pos + 12 + static_cast<uint64_t>(len) > d.size()) fail("truncated file");
    Chunk c{d.substr(pos + 4, 4), d.substr(pos + 8, len)};
    out.push_back(c);
    pos += 12 + len;
    if (c.type == "IEND") return out;
  }
  // Reached when the data ends without IEND: the chunks read so far are kept, provided the first
  // is IHDR.
  if (out.empty() || out.front().type != "IHDR") fail("damaged PNG");
  return out;
}

struct FrameCtl {
  uint32_t w = 0, h = 0, x = 0, y = 0;
  uint16_t delay_num = 0, delay_den = 0;
  uint8_t dispose = 0, blend = 0;
  std::vector<std::string_view> data;  // zlib stream pieces
};

}  // namespace

// Walks the chunk headers alone, so the beginning of a file is enough if it reaches acTL. An acTL
// after IDAT does not count, which leaves the file an ordinary PNG.
bool is_apng(std::string_view d) {
  if (d.size() < 8 || d.substr(0, 8) != std::string_view(PNG_SIG, 8)) return false;
  size_t pos = 8;
  while (pos + 8 <= d.size()) {
    const uint32_t len = be32(d, pos);
    std::string_view type = d.substr(pos + 4, 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND" || len > 0x7FFFFFFF) return false;
    pos += 12 + static_cast<uint64_t>(len);
  }
  return false;
}

namespace {

// An iCCP chunk's profile: a name, a NUL, the compression method, then zlib
// data. A damaged one is no profile (the numbers are used as they are).
std::string inflate_profile(std::string_view chunk) {
  const size_t nul = chunk.find('\0');
  // One byte must follow the NUL: the compression method, where 0 (zlib) is the one PNG defines.
  if (nul == std::string_view::npos || nul + 2 > chunk.size() || chunk[nul + 1] != 0) return {};
  std::string_view z = chunk.substr(nul + 2);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return {};
  std::string out;
  // Profiles are small; a few megabytes is more than any real one.
  for (size_t cap = 64 * 1024; cap <= 16u << 20; cap *= 4) {
    // libdeflate needs the whole output buffer beforehand and the chunk does not give the inflated
    // size, so the loop tries 64 KB, 256 KB, 1 MB, 4 MB and 16 MB in turn.
    out.assign(cap, '\0');
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), cap, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      libdeflate_free_decompressor(d);
      return out;
    }
    // Other results mean bad data, which a larger buffer would not cure.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) break;
  }
  libdeflate_free_decompressor(d);
  return {};
}

}  // namespace

struct ApngReader::State {
  std::string data;
  std::string_view ihdr, plte, trns;
  uint32_t width = 0, height = 0;
  int bit_depth = 8, colour_type = 6;
  uint32_t plays = 0;
  std::vector<FrameCtl> frames;
  size_t next = 0;
  // RGBA, four bytes per pixel. Empty until the first next(); between calls it holds what the
  // coming frame is drawn on.
  std::vector<uint8_t> canvas;
  std::string icc;  // the embedded colour profile, inflated; empty when none
};

ApngReader::ApngReader(std::string data) : st_(std::make_unique<State>()) {
  // The move comes before any view is taken, since views into the parameter would dangle after the
  // constructor returns.
  st_->data = std::move(data);
  std::string_view d = st_->data;
  std::vector<Chunk> chunks = png_chunks(d);
  // png_chunks returns at IEND without looking at the first chunk, so IHDR has to be tested here
  // as well.
  if (chunks.empty() || chunks[0].type != "IHDR" || chunks[0].data.size() != 13) fail("damaged PNG");
  st_->ihdr = chunks[0].data;
  st_->width = be32(st_->ihdr, 0);
  st_->height = be32(st_->ihdr, 4);
  st_->bit_depth = static_cast<uint8_t>(st_->ihdr[8]);
  st_->colour_type = static_cast<uint8_t>(st_->ihdr[9]);
  if (st_->width == 0 || st_->height == 0 || st_->width > 0x7FFFFFFF || st_->height > 0x7FFFFFFF) {
    fail("damaged PNG");
  }

  // Stays 0 without an acTL chunk; the resize at the end then leaves no frames and the constructor
  // fails.
  uint32_t declared = 0;
  bool seen_idat = false, default_in_animation = false;
  // Points into frames, whose elements can move on push_back, so it is set again after each one.
  FrameCtl* current = nullptr;
  for (const Chunk& c : chunks) {
    if (c.type == "acTL") {
      if (c.data.size() != 8) fail("damaged animated PNG");
      declared = be32(c.data, 0);
      st_->plays = be32(c.data, 4);
      if (declared == 0) fail("animated PNG without frames");
    } else if (c.type == "PLTE") {
      st_->plte = c.data;
    } else if (c.type == "iCCP") {
      st_->icc = inflate_profile(c.data);
    } else if (c.type == "tRNS") {
      st_->trns = c.data;
    } else if (c.type == "fcTL") {
      if (c.data.size() != 26) fail("damaged animated PNG");
      FrameCtl f;
      f.w = be32(c.data, 4);
      f.h = be32(c.data, 8);
      f.x = be32(c.data, 12);
      f.y = be32(c.data, 16);
      f.delay_num = static_cast<uint16_t>(static_cast<uint8_t>(c.data[20]) << 8 | static_cast<uint8_t>(c.data[21]));
      f.delay_den = static_cast<uint16_t>(static_cast<uint8_t>(c.data[22]) << 8 | static_cast<uint8_t>(c.data[23]));
      f.dispose = static_cast<uint8_t>(c.data[24]);
      f.blend = static_cast<uint8_t>(c.data[25]);
      // Sizes are compared with the room left after the offset, because x + w could wrap. On a
      // canvas 100 wide with x = 60, w = 40 passes and w = 41 fails. next() indexes the canvas on
      // the strength of this test.
      if (f.w == 0 || f.h == 0 || f.x > st_->width || f.y > st_->height || f.w > st_->width - f.x ||
          f.h > st_->height - f.y || f.dispose > 2 || f.blend > 1) {
        fail("damaged animated PNG");
      }
      // A control chunk ahead of IDAT makes the plain image the first frame. Otherwise that image
      // is not part of the animation and its data is not collected.
      if (!seen_idat) default_in_animation = true;
      st_->frames.push_back(f);
      current = &st_->frames.back();
    } else if (c.type == "IDAT") {
      seen_idat = true;
      if (default_in_animation && current && st_->frames.size() == 1) current->data.push_back(c.data);
    } else if (c.type == "fdAT") {
      if (c.data.size() < 4) fail("damaged animated PNG");
      // fdAT needs a control chunk before it, and a first frame that is the plain image takes its
      // data from IDAT.
      if (!current || (st_->frames.size() == 1 && default_in_animation)) fail("damaged animated PNG");
      // The first four bytes are a sequence number, not part of the zlib stream.
      current->data.push_back(c.data.substr(4));
    }
  }
  if (default_in_animation && !st_->frames.empty() &&
      (st_->frames[0].w != st_->width || st_->frames[0].h != st_->height || st_->frames[0].x || st_->frames[0].y)) {
    fail("damaged animated PNG");
  }
  // A deflate stream cannot expand more than about 1032 times: a canvas that
  // the file's image data cannot fill means a damaged header.
  {
    // Samples per pixel by colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGBA 4. Zero
    // marks the undefined types 1 and 5.
    static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
    const int ch = st_->colour_type <= 6 ? channels[st_->colour_type] : 0;
    if (ch == 0 || (st_->bit_depth != 1 && st_->bit_depth != 2 && st_->bit_depth != 4 && st_->bit_depth != 8 &&
                    st_->bit_depth != 16)) {
      fail("damaged PNG");
    }
    uint64_t idat = 0;
    for (const Chunk& c : chunks) {
      if (c.type == "IDAT") idat += c.data.size();
    }
    // A row is one filter byte plus its samples, rounded up to whole bytes. For 1000 x 1000 RGBA
    // at 8 bits that is 1000 * 4001 = 4,001,000 bytes, so fewer than 3638 bytes of IDAT are
    // refused before next() allocates a canvas.
    const uint64_t raw = static_cast<uint64_t>(st_->height) *
                         (1 + (static_cast<uint64_t>(st_->width) * ch * st_->bit_depth + 7) / 8);
    if (idat * 1100 < raw) fail("truncated or damaged animated PNG");
  }
  // Frames without image data end the animation.
  size_t usable = 0;
  while (usable < st_->frames.size() && !st_->frames[usable].data.empty()) ++usable;
  // Frames beyond the count in acTL are dropped, and a count higher than the usable frames is
  // lowered to them.
  st_->frames.resize(std::min<size_t>(usable, declared));
  if (st_->frames.empty()) fail("animated PNG without frames");
}

ApngReader::~ApngReader() = default;
int ApngReader::width() const { return static_cast<int>(st_->width); }
int ApngReader::height() const { return static_cast<int>(st_->height); }
int ApngReader::frame_count() const { return static_cast<int>(st_->frames.size()); }
int ApngReader::loop_count() const { return static_cast<int>(std::min<uint32_t>(st_->plays, 65535)); }
const std::string& ApngReader::icc_profile() const { return st_->icc; }

namespace {

// The type must have four characters. The length counts the data alone while the CRC covers type
// and data; both go out high byte first, so 13 becomes 0, 0, 0, 13.
void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  auto be = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  be(static_cast<uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uint32_t crc = libdeflate_crc32(0, type.data(), 4);
  // An empty view may hold a null pointer, for which libdeflate_crc32 returns its starting value
  // and would lose the CRC of the type.
  if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
  be(crc);
}

// Decodes one frame's image data to RGBA through libpng, as a small PNG of its own.
std::vector<uint8_t> decode_frame(const ApngReader::State& st, const FrameCtl& f);

}  // namespace

bool ApngReader::next(Raster& frame, int& delay_ms) {
  State& st = *st_;
  if (st.next >= st.frames.size()) return false;
  const FrameCtl& f = st.frames[st.next];
  const size_t W = st.width;
  // Decoding comes first, so a frame that fails to decode leaves canvas and position unchanged.
  std::vector<uint8_t> pixels = decode_frame(st, f);
  if (st.canvas.empty()) st.canvas.assign(static_cast<size_t>(st.width) * st.height * 4, 0);
  std::vector<uint8_t> saved;
  uint8_t dispose = f.dispose;
  // The first frame has no earlier picture to go back to, so "restore previous" becomes "clear".
  if (st.next == 0 && dispose == 2) dispose = 1;
  if (dispose == 2) {
    saved.resize(static_cast<size_t>(f.w) * f.h * 4);
    for (uint32_t y = 0; y < f.h; ++y) {
      std::memcpy(&saved[static_cast<size_t>(y) * f.w * 4], &st.canvas[((f.y + y) * W + f.x) * 4], f.w * 4);
    }
  }
  for (uint32_t y = 0; y < f.h; ++y) {
    uint8_t* dst = &st.canvas[((f.y + y) * W + f.x) * 4];
    const uint8_t* src = &pixels[static_cast<size_t>(y) * f.w * 4];
    if (f.blend == 0) {
      std::memcpy(dst, src, f.w * 4);
      continue;
    }
    for (uint32_t x = 0; x < f.w; ++x, dst += 4, src += 4) {
      const double sa = src[3] / 255.0, da = dst[3] / 255.0;
      // An opaque source or an empty destination gives the source pixel itself, with no rounding.
      if (src[3] == 255 || dst[3] == 0) {
        std::memcpy(dst, src, 4);
      } else if (src[3] != 0) {
        // Source-over with unpremultiplied colour; oa is above 0 because the source alpha is.
        // White at alpha 128 over opaque black gives oa = 1, colour 128 and alpha 255.
        const double oa = sa + da * (1 - sa);
        for (int c = 0; c < 3; ++c) {
          dst[c] = static_cast<uint8_t>(std::lround((src[c] * sa + dst[c] * da * (1 - sa)) / oa));
        }
        dst[3] = static_cast<uint8_t>(std::lround(oa * 255));
      }
    }
  }
  frame.width = static_cast<int>(st.width);
  frame.height = static_cast<int>(st.height);
  // The copy is taken before disposal, which affects just what the next frame is drawn on.
  frame.rgba = st.canvas;
  // A zero denominator means hundredths of a second: 3/0 gives 30 ms, while 1/30 gives 33 ms.
  const unsigned den = f.delay_den ? f.delay_den : 100;
  delay_ms = static_cast<int>(std::lround(f.delay_num * 1000.0 / den));

  if (dispose == 1) {
    for (uint32_t y = 0; y < f.h; ++y) std::memset(&st.canvas[((f.y + y) * W + f.x) * 4], 0, f.w * 4);
  } else if (dispose == 2) {
    for (uint32_t y = 0; y < f.h; ++y) {
      std::memcpy(&st.canvas[((f.y + y) * W + f.x) * 4], &saved[static_cast<size_t>(y) * f.w * 4], f.w * 4);
    }
  }
  ++st.next;
  return true;
}

namespace {

struct PngMemory {
  std::string_view data;
  size_t pos = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
  // pos never passes the end, so the subtraction cannot wrap. png_error does not return.
  if (n > m->data.size() - m->pos) png_error(png, "truncated file");
  std::memcpy(out, m->data.data() + m->pos, n);
  m->pos += n;
}

// libpng requires an error handler that does not return. This one stores the message in the job's
// error string, then jumps to the setjmp in decode_png_rgba.
void png_fail(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  *text = message ? message : "damaged PNG";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// A whole PNG file decoded to 8-bit RGBA with libpng. 16-bit samples are
// scaled exactly (round(v / 257)); no gamma is applied.
std::vector<uint8_t> decode_png_rgba(std::string_view file, uint32_t w, uint32_t h) {
  // Everything the decoding changes lives on the heap, made before the jump
  // point, so that nothing local changes between setjmp and a jump back.
  struct Job {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngMemory mem;
    std::string error;
    std::vector<uint8_t> out;
    std::vector<png_bytep> rows;
    ~Job() { png_destroy_read_struct(&png, &info, nullptr); }
  };
  const auto job = std::make_unique<Job>();
  job->mem.data = file;
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job->error, png_fail, png_warn);
  if (!job->png) fail("out of memory");
  job->info = png_create_info_struct(job->png);
  png_structp png = job->png;
  png_infop info = job->info;
  // Later libpng errors land here; the exception then unwinds normally and destroys the job, which
  // frees the libpng structs.
  if (setjmp(png_jmpbuf(png))) fail("damaged animated PNG (" + job->error + ")");
  // Tested after setjmp because png_error needs the jump point.
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, &job->mem, read_from_memory);
  // libpng's default limits stop at a million pixels per side; these allow all that PNG does.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  // Fills in opaque alpha where the image still has none after tRNS was expanded.
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row pointers below assume exactly w * 4 bytes per row, so another layout would make libpng
  // write past them.
  if (png_get_image_width(png, info) != w || png_get_image_height(png, info) != h ||
      png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) {
    png_error(png, "unexpected frame layout");
  }
  job->out.resize(static_cast<size_t>(w) * h * 4);
  job->rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) job->rows[y] = job->out.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, job->rows.data());
  png_read_end(png, nullptr);
  return std::move(job->out);
}

std::vector<uint8_t> decode_frame(const ApngReader::State& st, const FrameCtl& f) {
  // A deflate stream cannot expand more than about 1032 times: less data than
  // that allows for means a truncated or damaged file.
  static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const int ch = st.colour_type <= 6 ? channels[st.colour_type] : 0;
  if (ch == 0) fail("damaged PNG");
  const uint64_t raw = static_cast<uint64_t>(f.h) * (1 + (static_cast<uint64_t>(f.w) * ch * st.bit_depth + 7) / 8);
  uint64_t have = 0;
  for (auto piece : f.data) have += piece.size();
  if (have * 1100 < raw) fail("truncated or damaged animated PNG");

  std::string png(PNG_SIG, 8);
  std::string ihdr(st.ihdr);
  // Replaces width and height in the copied header; depth, colour type and interlacing stay those
  // of the file. A width of 300 becomes the bytes 0, 0, 1, 44.
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>((f.w >> (24 - 8 * i)) & 0xff);
    ihdr[4 + i] = static_cast<char>((f.h >> (24 - 8 * i)) & 0xff);
  }
  append_chunk(png, "IHDR", ihdr);
  // PNG wants PLTE before tRNS and both before IDAT.
  if (!st.plte.empty()) append_chunk(png, "PLTE", st.plte);
  if (!st.trns.empty()) append_chunk(png, "tRNS", st.trns);
  std::string idat;
  for (auto piece : f.data) idat.append(piece);
  append_chunk(png, "IDAT", idat);
  append_chunk(png, "IEND", {});
  return decode_png_rgba(png, f.w, f.h);
}

}  // namespace

}  // namespace trellin::processing::decode
