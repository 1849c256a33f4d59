/*
 * Decodes image files into 8-bit RGBA with straight alpha: MSP, IM and BMP row by row, TIFF page
 * by page, animated PNG as composed frames, and DDS in one call; for GIF it only reads the loop
 * count. The row decoders check sizes and file length in their constructors, so row() can then be
 * asked for lines in whatever order, while decode_rows() collects them into a whole Raster. They
 * hold a view of the file's bytes, not a copy, so those bytes must outlive the decoder. ApngReader
 * owns its file and keeps a canvas between calls, so its frames come strictly in order. Refused or
 * damaged input ends in fail(), a std::runtime_error, while the is_...() probes answer false.
 */
#include "app/processing/decoders.h"

#include "app/processing/bptc.h"
#include "app/processing/tiff_open.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace trellin::processing::decode {

namespace {

// [[noreturn]] lets a function such as dxgi_format() end in this call without returning a value.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The casts through uint8_t matter: plain char may be signed, and a byte of 0xFF would then widen
// to -1 and fill the upper bits. Bytes 34 12 give 0x1234.
uint32_t le16(std::string_view d, size_t off) {
  if (off + 2 > d.size()) fail("truncated file");
  return static_cast<uint8_t>(d[off]) | static_cast<uint32_t>(static_cast<uint8_t>(d[off + 1])) << 8;
}
// Low half first: bytes 78 56 34 12 give 0x5678 | 0x1234 << 16 = 0x12345678.
uint32_t le32(std::string_view d, size_t off) {
  if (off + 4 > d.size()) fail("truncated file");
  return le16(d, off) | le16(d, off + 2) << 16;
}
// PNG stores its numbers with the high byte first: bytes 00 00 01 02 give 258.
uint32_t be32(std::string_view d, size_t off) {
  if (off + 4 > d.size()) fail("truncated file");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

// The largest side a decoder of our own accepts (libvips' limit).
constexpr uint64_t MAX_SIDE = 0x7FFFFFFF;

// Callers run this before they cast the sides to int or divide by a row size, so neither an
// overflowing cast nor a division by zero can follow. The arguments are 64 bits wide so that a
// size from a text header is tested before it is narrowed.
void check_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) fail("image has no pixels");
  if (w > MAX_SIDE || h > MAX_SIDE) fail("image too large");
}

// Formats without alpha leave out the last argument and get an opaque pixel.
void put(uint8_t* px, uint8_t red, uint8_t g, uint8_t b, uint8_t a = 255) {
  px[0] = red;
  px[1] = g;
  px[2] = b;
  px[3] = a;
}

}  // namespace

// ---------------------------------------------------------------------------
// MSP (Microsoft Paint 1.x and 2.x): 1 bit per pixel, a set bit is white.

bool is_msp(std::string_view head) {
  // The checksum below reads sixteen words, up to byte 31.
  if (head.size() < 32) return false;
  if (head.substr(0, 4) != "DanM" && head.substr(0, 4) != "LinS") return false;
  // The header's words, its checksum among them, must XOR to zero. A single flipped bit leaves a
  // non-zero result, as does most other data that happens to start with the same four letters.
  uint32_t x = 0;
  for (size_t i = 0; i < 32; i += 2) x ^= le16(head, i);
  return x == 0;
}

namespace {

// Version 1 rows lie at fixed offsets and are read straight from the file; version 2 rows are
// packed and found through offsets_.
class MspRows final : public RowDecoder {
 public:
  explicit MspRows(std::string_view d) : d_(d) {
    if (!is_msp(d)) fail("not an MSP image, or its header is damaged");
    v2_ = d.substr(0, 4) == "LinS";
    // Both sides are 16-bit fields, so at most 65535.
    const uint32_t w = le16(d, 4), h = le16(d, 6);
    check_size(w, h);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    // Rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes.
    row_bytes_ = (w + 7) / 8;
    if (!v2_) {
      // With fixed offsets this one length test covers all rows, so version 1 needs nothing more.
      if (d.size() < 32 + row_bytes_ * h) fail("truncated file");
      return;
    }
    // Version 2: a map of each row's packed length, then the packed rows.
    // A run of three bytes gives at most 255: rows claiming more data than
    // the file can hold mean a damaged header.
    const size_t map_off = 32;
    if (d.size() < map_off + 2 * static_cast<size_t>(h)) fail("truncated file");
    size_t pos = map_off + 2 * static_cast<size_t>(h);
    uint64_t packed = 0;
    // One entry more than there are rows: the length of row y is offsets_[y + 1] - offsets_[y],
    // and the last entry is the end of the data. With two rows of packed lengths 5 and 7 the map
    // fills bytes 32 to 35 and the offsets are 36, 41 and 48.
    offsets_.resize(h + 1);
    for (uint32_t y = 0; y < h; ++y) {
      offsets_[y] = pos;
      const size_t len = le16(d, map_off + 2 * y);
      packed += len;
      pos += len;
    }
    offsets_[h] = pos;
    // The offsets only grow, so testing the last one puts the rows before it inside the file too.
    if (pos > d.size()) fail("truncated file");
    // Three packed bytes for 255 unpacked is 85 to one. An image of 100 rows of 100 bytes needs
    // 10000 bytes, so 118 packed bytes could pass this test and 117 could not.
    if (packed * 85 < static_cast<uint64_t>(row_bytes_) * h) fail("damaged MSP data");
    // Every row is checked now, so that reading one later cannot fail.
    std::vector<uint8_t> bits(row_bytes_);
    for (uint32_t y = 0; y < h; ++y) unpack(y, bits.data());
  }

  // `y` is not checked: it must be from 0 to height - 1, and `rgba` must have room for width * 4
  // bytes. The scratch row is local, so calls share no changing state.
  void row(int y, uint8_t* rgba) const override {
    std::vector<uint8_t> own;
    const uint8_t* bits;
    if (v2_) {
      own.resize(row_bytes_);
      unpack(static_cast<uint32_t>(y), own.data());
      bits = own.data();
    } else {
      bits = reinterpret_cast<const uint8_t*>(d_.data()) + 32 + static_cast<size_t>(y) * row_bytes_;
    }
    for (int x = 0; x < width_; ++x) {
      // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 shifted right by 5.
      const uint8_t v = (bits[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      put(rgba + static_cast<size_t>(x) * 4, v, v, v);
    }
  }

 private:
  // Expands one run-length packed row. A type byte of 0 is followed by a count and a value to
  // repeat; any other type byte is the number of literal bytes that follow. So 00 05 FF 02 AA 55
  // gives five FF, then AA 55. `out` must hold row_bytes_ bytes, and both branches test the input
  // and the output bounds before they write.
  void unpack(uint32_t y, uint8_t* out) const {
    std::string_view row = d_.substr(offsets_[y], offsets_[y + 1] - offsets_[y]);
    size_t o = 0, i = 0;
    while (i < row.size()) {
      const uint8_t type = static_cast<uint8_t>(row[i++]);
      if (type == 0) {
        if (i + 2 > row.size()) fail("damaged MSP data");
        const size_t count = static_cast<uint8_t>(row[i]);
        const uint8_t value = static_cast<uint8_t>(row[i + 1]);
        i += 2;
        if (o + count > row_bytes_) fail("damaged MSP data");
        std::memset(out + o, value, count);
        o += count;
      } else {
        if (i + type > row.size() || o + type > row_bytes_) fail("damaged MSP data");
        std::memcpy(out + o, row.data() + i, type);
        i += type;
        o += type;
      }
    }
    // A row that comes out short is refused like one that runs over, so a successful call has
    // filled the whole of `out`.
    if (o != row_bytes_) fail("damaged MSP data");
  }

  std::string_view d_;
  bool v2_ = false;
  size_t row_bytes_ = 0;
  std::vector<size_t> offsets_;
};

}  // namespace

std::unique_ptr<RowDecoder> msp_rows(std::string_view data) { return std::make_unique<MspRows>(data); }

// ---------------------------------------------------------------------------
// IM: a text header of "Key: value" lines ended by a Ctrl-Z, an optional
// 768-byte palette ("Lut": 256 reds, then 256 greens, then 256 blues), then
// the pixels, rows from the bottom up; colour images line-interleaved.

namespace {

// Keys are the text before the colon; a repeated key keeps its last value. data_offset is the
// first byte after the Ctrl-Z, where the palette or the pixels start.
struct ImHeader {
  std::map<std::string, std::string> keys;
  size_t data_offset = 0;
};

// Answers false instead of throwing, as it serves both as a probe on the start of a file and as
// the real parser. The whole header, Ctrl-Z included, must lie within `d`, or the answer is false.
bool parse_im_header(std::string_view d, ImHeader& h) {
  size_t pos = 0;
  int lines = 0;
  while (true) {
    if (pos >= d.size()) return false;  // no Ctrl-Z: not a header, or truncated
    const char c = d[pos];
    // Line ends are skipped here, so empty lines do not count towards the limit of 100 lines.
    if (c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    if (c == '\x1A' || c == '\0') break;
    // Blank padding up to the Ctrl-Z ends the text as well.
    const size_t z = d.find('\x1A', pos);
    // If only blanks lie between here and the Ctrl-Z, the header is complete; without this test
    // the padding would be taken for a line without a colon and refused.
    if (z != std::string_view::npos && d.substr(pos, z - pos).find_first_not_of(" \t\r\n") == std::string_view::npos) {
      break;
    }
    size_t end = d.find('\n', pos);
    if (end == std::string_view::npos) return false;
    std::string_view line = d.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Limits on line length and number of lines stop the parse early on text or binary data that
    // is no IM header.
    if (line.size() > 100 || ++lines > 100) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(line[0]))) {
      return false;
    }
    // The split is at the first colon, so a value may contain others. "Image size (x*y): 640*480"
    // gives the key "Image size (x*y)" and the value "640*480".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.keys[std::string(line.substr(0, colon))] = std::string(value);
    pos = end + 1;
  }
  // The pixels start after the Ctrl-Z (a NUL ends the text, the Ctrl-Z follows).
  size_t z = d.find('\x1A', pos);
  if (z == std::string_view::npos) return false;
  h.data_offset = z + 1;
  // Other text files have "Key: value" lines as well, so at least one of IM's own keys must be
  // there.
  return h.keys.count("Image type") || h.keys.count("Image size (x*y)");
}

}  // namespace

// The cheap tests come first: a letter at the start and a line end within 100 bytes, which fits
// the parser's own limit on a line. `head` has to reach past the Ctrl-Z for a true answer.
bool is_im(std::string_view head) {
  if (head.size() < 16 || head.substr(0, 100).find('\n') == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(head[0]))) return false;
  ImHeader h;
  return parse_im_header(head, h);
}

namespace {

// The constructor boils the header down to a plane count, a row size and the start of the pixels;
// row() works from those, the palette and the type name.
class ImRows final : public RowDecoder {
 public:
  explicit ImRows(std::string_view d) : d_(d) {
    ImHeader h;
    if (!parse_im_header(d, h)) fail("not an IM image, or its header is damaged");
    // A header with only a size passes the parser, so a missing type is read as grey.
    type_ = h.keys.count("Image type") ? h.keys["Image type"] : "Greyscale";
    // "RGB image" becomes "RGB". Names of six characters or fewer are left alone, so the cut
    // cannot leave an empty name.
    if (type_.size() > 6 && type_.compare(type_.size() - 6, 6, " image") == 0) type_.resize(type_.size() - 6);
    // Used when the header gives no size.
    uint64_t w = 512, hgt = 512;
    if (h.keys.count("Image size (x*y)")) {
      const std::string& v = h.keys["Image size (x*y)"];
      unsigned long long a = 0, b = 0;
      char sep = 0;
      // %c takes whatever character follows the first number, so the separator needs its own test:
      // "640*480" passes, while "640.0*480" stops at the dot and is refused.
      if (std::sscanf(v.c_str(), "%llu%c%llu", &a, &sep, &b) != 3 || (sep != '*' && sep != ',')) {
        fail("damaged IM header");
      }
      w = a;
      hgt = b;
    }
    size_t pos = h.data_offset;
    // The palette is stepped over whatever the image type is, since it sits in front of the
    // pixels; row() uses it only for one-sample images.
    if (h.keys.count("Lut")) {
      if (pos + 768 > d.size()) fail("truncated file");
      lut_.assign(d.begin() + static_cast<std::ptrdiff_t>(pos), d.begin() + static_cast<std::ptrdiff_t>(pos + 768));
      pos += 768;
    }
    if (type_ == "0 1") {
      planes_ = 0;
    } else if (type_ == "Greyscale" || type_ == "Grayscale" || type_ == "L" || type_ == "P") {
      planes_ = 1;
    } else if (type_ == "LA") {
      planes_ = 2;
    } else if (type_ == "RGB") {
      planes_ = 3;
    } else if (type_ == "RGBA" || type_ == "RGBX") {
      planes_ = 4;
    } else {
      fail("unsupported IM image type: " + type_);
    }
    // Must come before the row size is worked out: the sides come from text and can be any 64-bit
    // number, so w * planes_ could wrap, and a width of 0 would make the division below divide by
    // zero.
    check_size(w, hgt);
    row_ = planes_ == 0 ? (w + 7) / 8 : w * planes_;
    // Counts the whole rows that fit: 1000 bytes left and rows of 300 bytes make 3, so a height of
    // 4 is refused. The first test keeps the subtraction from wrapping.
    if (d.size() < pos || (d.size() - pos) / row_ < hgt) fail("truncated file");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(hgt);
    data_ = pos;
  }

  void row(int y, uint8_t* rgba) const override {
    // Rows are stored from the bottom up.
    const auto* line = reinterpret_cast<const uint8_t*>(d_.data() + data_) +
                       static_cast<uint64_t>(height_ - 1 - y) * row_;
    const size_t w = static_cast<size_t>(width_);
    for (size_t x = 0; x < w; ++x) {
      uint8_t* px = rgba + x * 4;
      switch (planes_) {
        case 0: {
          uint8_t v = (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
          put(px, v, v, v);
          break;
        }
        case 1: {
          uint8_t v = line[x];
          if (!lut_.empty()) {
            // The three runs of 256 entries are laid end to end: sample 10 takes red from 10,
            // green from 266 and blue from 522.
            put(px, lut_[v], lut_[256 + v], lut_[512 + v]);
          } else {
            put(px, v, v, v);
          }
          break;
        }
        case 2:
          // The row's w grey samples come first, then its w alpha samples.
          put(px, line[x], line[x], line[x], line[w + x]);
          break;
        case 3:
          // The samples of one row are stored plane after plane, not pixel by pixel: with a width
          // of 4, pixel 1 takes bytes 1, 5 and 9.
          put(px, line[x], line[w + x], line[2 * w + x]);
          break;
        default:
          // RGBX also has a fourth plane, and row_ counts it, but its content is ignored and the
          // pixel is opaque.
          put(px, line[x], line[w + x], line[2 * w + x], type_ == "RGBA" ? line[3 * w + x] : 255);
          break;
      }
    }
  }

 private:
  std::string_view d_;
  std::string type_;
  std::vector<uint8_t> lut_;
  // Samples per pixel from 1 to 4; 0 stands for one bit per pixel, packed eight to a byte.
  int planes_ = 1;
  uint64_t row_ = 0;
  size_t data_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> im_rows(std::string_view data) { return std::make_unique<ImRows>(data); }

// ---------------------------------------------------------------------------
// BMP with a Windows header, uncompressed or with bit fields.

namespace {

// Fields as the file stores them. The height keeps its sign, which gives the row order.
struct BmpInfo {
  uint32_t offset = 0, header = 0, compression = 0, colours = 0;
  int32_t width = 0, height = 0;
  uint16_t bpp = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
};

// Looks only at the first 54 bytes (a 14-byte file header and the 40 bytes shared by the accepted
// info headers), so the start of a file is enough. Answers false for any header, compression or
// depth that BmpRows does not read.
bool read_bmp_info(std::string_view d, BmpInfo& b) {
  if (d.size() < 54 || d.substr(0, 2) != "BM") return false;
  b.offset = le32(d, 10);
  b.header = le32(d, 14);
  if (b.header != 40 && b.header != 52 && b.header != 56 && b.header != 108 && b.header != 124) return false;
  b.width = static_cast<int32_t>(le32(d, 18));
  b.height = static_cast<int32_t>(le32(d, 22));
  b.bpp = static_cast<uint16_t>(le16(d, 28));
  b.compression = le32(d, 30);
  b.colours = le32(d, 46);
  // 0 is uncompressed; 3 and 6 are bit fields, 6 with an alpha mask as well. Run-length and
  // embedded JPEG or PNG data are turned down here.
  if (b.compression != 0 && b.compression != 3 && b.compression != 6) return false;
  if (b.compression == 0 && b.bpp != 1 && b.bpp != 4 && b.bpp != 8 && b.bpp != 16 && b.bpp != 24 && b.bpp != 32) {
    return false;
  }
  if (b.compression != 0 && b.bpp != 16 && b.bpp != 32) return false;
  return true;
}

// __builtin_ctz is undefined for 0, hence the test.
int mask_shift(uint32_t m) { return m ? __builtin_ctz(m) : 0; }
int mask_bits(uint32_t m) { return m ? __builtin_popcount(m >> mask_shift(m)) : 0; }
// Extracts the field under mask `m` and scales it to 0..255, rounding to nearest. With m = 0x03E0
// and px = 0x0200 the field is 16 of at most 31: (16 * 255 + 15) / 31 = 132. An empty mask gives
// 0. A 32-bit field has its own maximum because shifting 1u by 32 is undefined, and the 64-bit
// product keeps such a field from overflowing.
uint8_t mask_value(uint32_t px, uint32_t m) {
  if (!m) return 0;
  const uint32_t v = (px & m) >> mask_shift(m);
  const uint32_t max = (mask_bits(m) >= 32) ? 0xFFFFFFFFu : ((1u << mask_bits(m)) - 1);
  return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
}

}  // namespace

// A probe has to answer rather than throw, so an exception from the reads counts as no.
bool is_own_bmp(std::string_view head) {
  BmpInfo b;
  try {
    return read_bmp_info(head, b);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

class BmpRows final : public RowDecoder {
 public:
  explicit BmpRows(std::string_view d) : d_(d) {
    if (!read_bmp_info(d, b_)) fail("not a supported BMP image");
    // INT32_MIN is refused along with 0, as it has no positive counterpart in 32 bits.
    if (b_.width <= 0 || b_.height == 0 || b_.height == INT32_MIN) fail("image has no pixels");
    // A negative height means that the top row is stored first: -480 is 480 rows from the top
    // down.
    top_down_ = b_.height < 0;
    const uint64_t w = static_cast<uint64_t>(b_.width);
    const uint64_t h = static_cast<uint64_t>(top_down_ ? -static_cast<int64_t>(b_.height) : b_.height);
    check_size(w, h);
    // Both layouts put the red mask at the same place, 14 + 40 = 54, with green and blue behind
    // it. le32 throws if the file ends before them.
    if (b_.compression == 3 || b_.compression == 6) {
      // Masks follow a 40-byte header, or sit inside the larger ones.
      b_.masks[0] = le32(d, 54);
      b_.masks[1] = le32(d, 58);
      b_.masks[2] = le32(d, 62);
      // Only these two cases have a fourth mask. If it is zero the image has no alpha, and
      // use_alpha_ stays false so that the pixels come out opaque rather than fully transparent.
      if (b_.compression == 6 || b_.header >= 56) {
        b_.masks[3] = le32(d, 66);
        use_alpha_ = b_.masks[3] != 0;
      }
    } else if (b_.bpp == 16) {
      // Without masks of its own a 16-bit image is 5-5-5, with the top bit unused.
      b_.masks[0] = 0x7C00;
      b_.masks[1] = 0x03E0;
      b_.masks[2] = 0x001F;
    } else if (b_.bpp == 32 && b_.header >= 108) {
      b_.masks[3] = le32(d, 66);
    }
    if (b_.bpp <= 8) {
      // A colour count of 0 means the full palette for the depth, so 16 entries at 4 bits.
      uint64_t n = b_.colours ? b_.colours : (1u << b_.bpp);
      if (n > 256) fail("damaged BMP palette");
      const size_t at = 14 + b_.header;
      if (at + n * 4 > d.size()) fail("truncated file");
      // The table has 256 entries whatever the file supplies: an index past the stored palette
      // then reads black instead of running off the end.
      palette_.assign(256 * 3, 0);
      for (uint64_t i = 0; i < n; ++i) {
        // Entries are stored as blue, green, red and a spare byte, and are turned round here.
        palette_[i * 3] = static_cast<uint8_t>(d[at + i * 4 + 2]);
        palette_[i * 3 + 1] = static_cast<uint8_t>(d[at + i * 4 + 1]);
        palette_[i * 3 + 2] = static_cast<uint8_t>(d[at + i * 4]);
      }
    }
    // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, and (120 +
    // 31) / 32 * 4 = 16 bytes.
    stride_ = (w * b_.bpp + 31) / 32 * 4;
    // The offset is tested first, so the subtraction cannot wrap; then the number of complete rows
    // that fit is compared with the height.
    if (b_.offset > d.size() || (d.size() - b_.offset) / stride_ < h) fail("truncated file");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
  }

  void row(int y, uint8_t* rgba) const override {
    // In a bottom-up file of 480 rows, output row 0 is stored row 479.
    const uint64_t stored = top_down_ ? static_cast<uint64_t>(y) : static_cast<uint64_t>(height_ - 1 - y);
    const auto* line = reinterpret_cast<const uint8_t*>(d_.data() + b_.offset + stored * stride_);
    const auto& m = b_.masks;
    for (uint64_t x = 0; x < static_cast<uint64_t>(width_); ++x) {
      uint8_t* px = rgba + x * 4;
      switch (b_.bpp) {
        case 1:
        case 4:
        case 8: {
          const uint64_t bit = x * b_.bpp;
          // The leftmost pixel sits in the high bits. At 4 bits, x = 3 starts at bit 12: byte 1,
          // shifted by 8 - 4 - 4 = 0, which is the low half.
          const uint8_t idx = static_cast<uint8_t>((line[bit / 8] >> (8 - b_.bpp - bit % 8)) & ((1u << b_.bpp) - 1));
          put(px, palette_[idx * 3], palette_[idx * 3 + 1], palette_[idx * 3 + 2]);
          break;
        }
        case 24:
          put(px, line[x * 3 + 2], line[x * 3 + 1], line[x * 3]);
          break;
        case 16: {
          const uint32_t v = line[x * 2] | static_cast<uint32_t>(line[x * 2 + 1]) << 8;
          put(px, mask_value(v, m[0]), mask_value(v, m[1]), mask_value(v, m[2]), use_alpha_ ? mask_value(v, m[3]) : 255);
          break;
        }
        default: {
          const uint32_t v = line[x * 4] | static_cast<uint32_t>(line[x * 4 + 1]) << 8 |
                             static_cast<uint32_t>(line[x * 4 + 2]) << 16 |
                             static_cast<uint32_t>(line[x * 4 + 3]) << 24;
          // Without bit fields the bytes are blue, green, red and one that is ignored, so the
          // pixel is opaque.
          if (b_.compression == 0) {
            put(px, line[x * 4 + 2], line[x * 4 + 1], line[x * 4]);
          } else {
            put(px, mask_value(v, m[0]), mask_value(v, m[1]), mask_value(v, m[2]), use_alpha_ ? mask_value(v, m[3]) : 255);
          }
          break;
        }
      }
    }
  }

 private:
  std::string_view d_;
  BmpInfo b_;
  bool top_down_ = false, use_alpha_ = false;
  std::vector<uint8_t> palette_;
  uint64_t stride_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> bmp_rows(std::string_view data) { return std::make_unique<BmpRows>(data); }

// Rows are laid back to back without padding: pixel (x, y) starts at (y * width + x) * 4.
Raster decode_rows(const RowDecoder& rows) {
  Raster r;
  r.width = rows.width();
  r.height = rows.height();
  const size_t stride = static_cast<size_t>(r.width) * 4;
  r.rgba.resize(stride * static_cast<size_t>(r.height));
  for (int y = 0; y < r.height; ++y) rows.row(y, r.rgba.data() + stride * static_cast<size_t>(y));
  return r;
}

// The temporary decoder lives until the whole expression ends, so it outlasts decode_rows().
Raster decode_msp(std::string_view data) { return decode_rows(*msp_rows(data)); }
Raster decode_im(std::string_view data) { return decode_rows(*im_rows(data)); }
Raster decode_bmp(std::string_view data) { return decode_rows(*bmp_rows(data)); }

// ---------------------------------------------------------------------------
// GIF loop count, as the file stores it.

int gif_loop_count(std::string_view d) {
  // 0 is the answer for data that is no GIF, for a GIF without a loop extension, and for one that
  // stores 0; a caller cannot tell these apart.
  if (d.size() < 13 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return 0;
  size_t pos = 13;
  const uint8_t packed = static_cast<uint8_t>(d[10]);
  // The low three bits give the size of the colour table: 7 means 3 << 8 = 768 bytes, which is 256
  // colours.
  if (packed & 0x80) pos += 3u << ((packed & 7) + 1);
  // Steps over a chain of data blocks, each led by its length, up to and including the empty block
  // that ends it. In a truncated file the result may lie past the end, which ends the main loop.
  auto skip_blocks = [&](size_t p) {
    while (p < d.size()) {
      const uint8_t n = static_cast<uint8_t>(d[p]);
      p += 1 + n;
      if (n == 0) break;
    }
    return p;
  };
  while (pos < d.size()) {
    const uint8_t b = static_cast<uint8_t>(d[pos++]);
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (pos >= d.size()) break;
      const uint8_t label = static_cast<uint8_t>(d[pos++]);
      // An application extension: a length byte of 11, then the 11-byte name, which leaves `p` at
      // the first data block.
      if (label == 0xFF && pos + 12 <= d.size() && static_cast<uint8_t>(d[pos]) == 11) {
        std::string_view id = d.substr(pos + 1, 11);
        size_t p = pos + 12;
        if (id == "NETSCAPE2.0" || id == "ANIMEXTS1.0") {
          // The loop block holds an id of 1 and then a 16-bit count, low byte first: 03 01 05 00
          // gives 5.
          if (p + 4 <= d.size() && static_cast<uint8_t>(d[p]) >= 3 && static_cast<uint8_t>(d[p + 1]) == 1) {
            return static_cast<uint8_t>(d[p + 2]) | static_cast<uint8_t>(d[p + 3]) << 8;
          }
        }
        // The scan goes on after another application's extension, as the loop extension may follow
        // it.
        pos = skip_blocks(p);
      } else {
        pos = skip_blocks(pos);
      }
    } else if (b == 0x2C) {
      // An image: nine bytes of position, size and flags, perhaps a colour table of its own, then
      // the compressed pixels, which are stepped over and not decoded.
      if (pos + 9 > d.size()) break;
      const uint8_t ipacked = static_cast<uint8_t>(d[pos + 8]);
      pos += 9;
      if (ipacked & 0x80) pos += 3u << ((ipacked & 7) + 1);
      pos += 1;  // LZW minimum code size
      pos = skip_blocks(pos);
    } else {
      // An unknown block type has no known length, so the scan cannot go on.
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TIFF pages in one pass.

namespace {

// A page of one integer or floating-point sample of 32 or 64 bits, stored in
// strips, as grey. False for any other layout.
bool read_wide_grey(TIFF* t, uint32_t w, uint32_t h, Raster& r) {
  uint16_t spp = 1, bits = 0, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  // 64-bit samples are read only as floating point; 64-bit integers are left out.
  if (spp != 1 || TIFFIsTiled(t) || (bits != 32 && bits != 64) || (bits == 64 && format != SAMPLEFORMAT_IEEEFP)) {
    return false;
  }
  if (format != SAMPLEFORMAT_IEEEFP && format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_UINT) return false;
  const tmsize_t line = TIFFScanlineSize(t);
  // The loop below reads w samples from the buffer, so a scanline that is shorter must be refused:
  // 100 samples of 64 bits need 800 bytes.
  if (line < static_cast<tmsize_t>(static_cast<uint64_t>(w) * bits / 8)) return false;
  std::vector<unsigned char> row(static_cast<size_t>(line));
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  // The fill with 255 already sets the alpha; the loop writes only the three colour bytes.
  r.rgba.assign(static_cast<size_t>(w) * h * 4, 255);
  for (uint32_t y = 0; y < h; ++y) {
    // `r` may be partly filled by now. read_tiff_pages() throws when this function returns false,
    // so those rows go no further.
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) return false;
    for (uint32_t x = 0; x < w; ++x) {
      double v;
      // memcpy is used because the byte buffer need not be aligned for the sample type.
      const unsigned char* p = &row[static_cast<size_t>(x) * bits / 8];
      if (bits == 64) {
        std::memcpy(&v, p, 8);
      } else if (format == SAMPLEFORMAT_IEEEFP) {
        float f;
        std::memcpy(&f, p, 4);
        v = f;
      } else if (format == SAMPLEFORMAT_INT) {
        int32_t i;
        std::memcpy(&i, p, 4);
        v = i;
      } else {
        uint32_t u;
        std::memcpy(&u, p, 4);
        v = u;
      }
      // NaN is dealt with first, since clamp lets it through and casting it to an integer is
      // undefined. Clamping must come before the cast for the same reason: -3 gives 0, 127.5 gives
      // 128 and 300.7 gives 255.
      const uint8_t g = std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
      uint8_t* out = &r.rgba[(static_cast<size_t>(y) * w + x) * 4];
      out[0] = out[1] = out[2] = g;
    }
  }
  return true;
}

}  // namespace

// Pages go to `page` one at a time as they are decoded, and false from it ends the pass. `reserve`
// hears each page's size before the pixel buffers are allocated, so an exception from it stops the
// work in time. If a later page cannot be read this throws, although earlier pages have already
// been handed over.
void read_tiff_pages(const std::string& path, const std::function<void(std::uint64_t bytes)>& reserve,
                     const std::function<bool(const TiffPage& page)>& page) {
  std::string error;
  TiffFile t = open_tiff(path, "r", &error);
  if (!t) fail("cannot read the image (" + error + ")");
  do {
    // A missing tag leaves its side at 0, which check_size() refuses.
    uint32_t w = 0, h = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
    check_size(w, h);
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
    // An orientation outside 1 to 8 has no meaning and is read as top-left.
    if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
    // Four bytes per pixel for each of the two buffers: 1000 x 1000 pixels ask for 8,000,000.
    reserve(static_cast<std::uint64_t>(w) * h * 8);  // the raster and its straight copy
    char why[1024] = "";
    if (!TIFFRGBAImageOK(t.get(), why)) {
      // One sample of 32 or 64 bits (measurements rather than a picture, and
      // often without a photometric tag): each value rounded and clamped to
      // 0..255 as grey.
      TiffPage out;
      if (!read_wide_grey(t.get(), w, h, out.raster)) fail("cannot read the image (" + std::string(why) + ")");
      out.orientation = orientation;
      if (!page(out)) return;
      // In a do-while loop `continue` goes to the condition, so the next directory is still read.
      continue;
    }
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    // Asking for the page's own orientation keeps the stored layout.
    if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), orientation, 0)) {
      fail("cannot read the image (" + error + ")");
    }
    TiffPage out;
    Raster& r = out.raster;
    // The pixels are not turned; the orientation is passed on for the receiver to apply.
    out.orientation = orientation;
    r.width = static_cast<int>(w);
    r.height = static_cast<int>(h);
    r.rgba.resize(raster.size() * 4);
    for (size_t i = 0; i < raster.size(); ++i) {
      const uint32_t v = raster[i];
      const uint8_t a = static_cast<uint8_t>(TIFFGetA(v));
      // libtiff hands alpha over premultiplied: straight again.
      uint8_t c[3] = {static_cast<uint8_t>(TIFFGetR(v)), static_cast<uint8_t>(TIFFGetG(v)),
                      static_cast<uint8_t>(TIFFGetB(v))};
      // Divides the alpha back out: colour 64 at alpha 128 becomes 64 * 255 / 128 = 127.5, rounded
      // to 128. A colour larger than its alpha would pass 255, hence the min. At alpha 0 there is
      // nothing to divide by, and at 255 nothing changes.
      if (a != 0 && a != 255) {
        for (uint8_t& x : c) x = static_cast<uint8_t>(std::min(255L, std::lround(x * 255.0 / a)));
      }
      put(&r.rgba[i * 4], c[0], c[1], c[2], a);
    }
    uint32_t icc_size = 0;
    void* icc = nullptr;
    // The profile's memory belongs to libtiff, so it is copied before the loop moves to the next
    // directory.
    if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size) {
      out.icc.assign(static_cast<const char*>(icc), icc_size);
    }
    if (!page(out)) return;
  } while (TIFFReadDirectory(t.get()));
}

// ---------------------------------------------------------------------------
// Animated PNG.

namespace {

// The array also holds the terminating NUL, so its users give the length of 8.
constexpr char PNG_SIG[] = "\x89PNG\r\n\x1a\n";

// Both members are views into the file's bytes and last only as long as those do.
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
    // A chunk has 12 bytes around its data: length, type and CRC, four each. The sum is made in 64
    // bits so that a large length cannot wrap past the test.
    if (len > 0x7FFFFFFF || pos + 12 + static_cast<uint64_t>(len) > d.size()) fail("truncated file");
    Chunk c{d.substr(pos + 4, 4), d.substr(pos + 8, len)};
    out.push_back(c);
    pos += 12 + len;
    if (c.type == "IEND") return out;
  }
  // Reached when the file ends without an IEND chunk. That is accepted as long as the first chunk
  // is an IHDR, so the frames that are there can still be used.
  if (out.empty() || out.front().type != "IHDR") fail("damaged PNG");
  return out;
}

// One animation frame: its rectangle on the canvas, its timing, what happens to the rectangle
// afterwards, and the pieces of its image data in file order.
struct FrameCtl {
  uint32_t w = 0, h = 0, x = 0, y = 0;
  uint16_t delay_num = 0, delay_den = 0;
  uint8_t dispose = 0, blend = 0;
  std::vector<std::string_view> data;  // zlib stream pieces
};

}  // namespace

// Looks only at chunk headers up to the first IDAT, since acTL has to come before it; a head that
// ends earlier answers false.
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
  // The method byte must exist and be 0, deflate, the only method PNG defines.
  if (nul == std::string_view::npos || nul + 2 > chunk.size() || chunk[nul + 1] != 0) return {};
  std::string_view z = chunk.substr(nul + 2);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  if (!d) return {};
  // A zlib stream does not tell how long its output is, so the buffer is tried at 64 KiB and then
  // at four times the size after each failure, up to 16 MiB.
  std::string out;
  // Profiles are small; a few megabytes is more than any real one.
  for (size_t cap = 64 * 1024; cap <= 16u << 20; cap *= 4) {
    out.assign(cap, '\0');
    size_t got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d, z.data(), z.size(), out.data(), cap, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      out.resize(got);
      libdeflate_free_decompressor(d);
      return out;
    }
    // Only a buffer that was too small is worth another try; other results mean damaged data.
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE) break;
  }
  libdeflate_free_decompressor(d);
  return {};
}

}  // namespace

// `data` owns the file, while ihdr, plte, trns and the pieces inside the frames are views into it.
// It must stay unchanged once the constructor has set them.
struct ApngReader::State {
  std::string data;
  std::string_view ihdr, plte, trns;
  uint32_t width = 0, height = 0;
  int bit_depth = 8, colour_type = 6;
  uint32_t plays = 0;
  std::vector<FrameCtl> frames;
  // Index of the frame that the next call will compose.
  size_t next = 0;
  // The picture so far, after the last frame's disposal; empty until the first call of next().
  std::vector<uint8_t> canvas;
  std::string icc;  // the embedded colour profile, inflated; empty when none
};

// Sorts the chunks into frames and checks them, without decoding pixels. What passes here is what
// next() relies on: rectangles inside the canvas and image data for each frame that is kept.
ApngReader::ApngReader(std::string data) : st_(std::make_unique<State>()) {
  st_->data = std::move(data);
  // Taken from the member, not from the parameter, which has just been moved from.
  std::string_view d = st_->data;
  std::vector<Chunk> chunks = png_chunks(d);
  if (chunks.empty() || chunks[0].type != "IHDR" || chunks[0].data.size() != 13) fail("damaged PNG");
  st_->ihdr = chunks[0].data;
  st_->width = be32(st_->ihdr, 0);
  st_->height = be32(st_->ihdr, 4);
  st_->bit_depth = static_cast<uint8_t>(st_->ihdr[8]);
  st_->colour_type = static_cast<uint8_t>(st_->ihdr[9]);
  if (st_->width == 0 || st_->height == 0 || st_->width > 0x7FFFFFFF || st_->height > 0x7FFFFFFF) {
    fail("damaged PNG");
  }

  uint32_t declared = 0;
  bool seen_idat = false, default_in_animation = false;
  // Points into the frames vector, which may move its elements when it grows, so it is set again
  // after each push_back.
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
      // Bytes 0 to 3 hold a sequence number that is not used; frames are taken in file order.
      f.w = be32(c.data, 4);
      f.h = be32(c.data, 8);
      f.x = be32(c.data, 12);
      f.y = be32(c.data, 16);
      f.delay_num = static_cast<uint16_t>(static_cast<uint8_t>(c.data[20]) << 8 | static_cast<uint8_t>(c.data[21]));
      f.delay_den = static_cast<uint16_t>(static_cast<uint8_t>(c.data[22]) << 8 | static_cast<uint8_t>(c.data[23]));
      f.dispose = static_cast<uint8_t>(c.data[24]);
      f.blend = static_cast<uint8_t>(c.data[25]);
      // The offsets are tested first so that the subtractions cannot wrap, and subtracting avoids
      // a sum x + w that could. On a canvas 100 wide, x = 60 leaves 40, so a width of 50 is
      // refused.
      if (f.w == 0 || f.h == 0 || f.x > st_->width || f.y > st_->height || f.w > st_->width - f.x ||
          f.h > st_->height - f.y || f.dispose > 2 || f.blend > 1) {
        fail("damaged animated PNG");
      }
      // A control chunk ahead of the image data makes the default image the first frame. Without
      // one, the default image is not part of the animation and its data is not collected.
      if (!seen_idat) default_in_animation = true;
      st_->frames.push_back(f);
      current = &st_->frames.back();
    } else if (c.type == "IDAT") {
      seen_idat = true;
      if (default_in_animation && current && st_->frames.size() == 1) current->data.push_back(c.data);
    } else if (c.type == "fdAT") {
      if (c.data.size() < 4) fail("damaged animated PNG");
      // Frame data needs a control chunk before it, and a first frame that is the default image
      // takes its data from IDAT instead.
      if (!current || (st_->frames.size() == 1 && default_in_animation)) fail("damaged animated PNG");
      // The first four bytes are a sequence number; the rest continues the zlib stream as an IDAT
      // chunk would.
      current->data.push_back(c.data.substr(4));
    }
  }
  // The default image has the size given in IHDR, so as a frame it must cover the canvas exactly.
  if (default_in_animation && !st_->frames.empty() &&
      (st_->frames[0].w != st_->width || st_->frames[0].h != st_->height || st_->frames[0].x || st_->frames[0].y)) {
    fail("damaged animated PNG");
  }
  // A deflate stream cannot expand more than about 1032 times: a canvas that
  // the file's image data cannot fill means a damaged header.
  {
    // Samples per pixel, indexed by PNG colour type; 0 marks types 1 and 5, which do not exist.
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
    // The unpacked size has one filter byte per row: 1000 x 1000 RGBA at 8 bits is 1000 * 4001 =
    // 4,001,000 bytes, which needs at least 3638 bytes of image data. The test comes before next()
    // allocates the canvas.
    const uint64_t raw = static_cast<uint64_t>(st_->height) *
                         (1 + (static_cast<uint64_t>(st_->width) * ch * st_->bit_depth + 7) / 8);
    if (idat * 1100 < raw) fail("truncated or damaged animated PNG");
  }
  // Frames without image data end the animation.
  size_t usable = 0;
  while (usable < st_->frames.size() && !st_->frames[usable].data.empty()) ++usable;
  // The smaller number wins: 5 declared frames of which 3 have data give 3. Without an acTL chunk
  // `declared` is still 0, so no frame is left and the file is refused.
  st_->frames.resize(std::min<size_t>(usable, declared));
  if (st_->frames.empty()) fail("animated PNG without frames");
}

// Defined here because unique_ptr needs the complete State to delete it.
ApngReader::~ApngReader() = default;
int ApngReader::width() const { return static_cast<int>(st_->width); }
int ApngReader::height() const { return static_cast<int>(st_->height); }
int ApngReader::frame_count() const { return static_cast<int>(st_->frames.size()); }
// Larger counts are cut to 65535; 0 is passed on as it is.
int ApngReader::loop_count() const { return static_cast<int>(std::min<uint32_t>(st_->plays, 65535)); }
const std::string& ApngReader::icc_profile() const { return st_->icc; }

namespace {

// Writes length, type, data and CRC. The CRC covers the type and the data but not the length, and
// `type` must have four characters.
void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  auto be = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  be(static_cast<uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uint32_t crc = libdeflate_crc32(0, type.data(), 4);
  // An empty view may hold a null pointer, for which libdeflate_crc32 returns its starting value,
  // and the CRC of the type would be lost.
  if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
  be(crc);
}

// Decodes one frame's image data to RGBA through libpng, as a small PNG of its own.
std::vector<uint8_t> decode_frame(const ApngReader::State& st, const FrameCtl& f);

}  // namespace

// The order matters: decode, save what lies under the frame if it must come back, blend, hand out
// a copy, and only then dispose. At the end it returns false and leaves both arguments untouched.
// If decoding throws, neither the canvas nor the position has moved on.
bool ApngReader::next(Raster& frame, int& delay_ms) {
  State& st = *st_;
  if (st.next >= st.frames.size()) return false;
  const FrameCtl& f = st.frames[st.next];
  const size_t W = st.width;
  std::vector<uint8_t> pixels = decode_frame(st, f);
  // The canvas starts as transparent black.
  if (st.canvas.empty()) st.canvas.assign(static_cast<size_t>(st.width) * st.height * 4, 0);
  std::vector<uint8_t> saved;
  uint8_t dispose = f.dispose;
  // There is no earlier picture to go back to at the first frame, so restoring it means clearing
  // it.
  if (st.next == 0 && dispose == 2) dispose = 1;
  if (dispose == 2) {
    // Only the frame's own rectangle is kept, as blending changes nothing outside it.
    saved.resize(static_cast<size_t>(f.w) * f.h * 4);
    for (uint32_t y = 0; y < f.h; ++y) {
      std::memcpy(&saved[static_cast<size_t>(y) * f.w * 4], &st.canvas[((f.y + y) * W + f.x) * 4], f.w * 4);
    }
  }
  for (uint32_t y = 0; y < f.h; ++y) {
    uint8_t* dst = &st.canvas[((f.y + y) * W + f.x) * 4];
    const uint8_t* src = &pixels[static_cast<size_t>(y) * f.w * 4];
    // Blend 0 replaces the pixels, alpha included; blend 1 lays the frame over the canvas.
    if (f.blend == 0) {
      std::memcpy(dst, src, f.w * 4);
      continue;
    }
    for (uint32_t x = 0; x < f.w; ++x, dst += 4, src += 4) {
      const double sa = src[3] / 255.0, da = dst[3] / 255.0;
      // An opaque source pixel or an empty canvas pixel needs no mixing. A fully transparent
      // source pixel falls through both branches and leaves the canvas as it is, so the division
      // by oa below has a value above 0.
      if (src[3] == 255 || dst[3] == 0) {
        std::memcpy(dst, src, 4);
      } else if (src[3] != 0) {
        // Mixing with straight alpha weights the colours by coverage and divides by the total.
        // White at alpha 128 over opaque black gives colour 128 and alpha 255.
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
  // Copied before the disposal below, which prepares the canvas for the following frame and must
  // not show in this one.
  frame.rgba = st.canvas;
  // PNG reads a denominator of 0 as hundredths of a second: 5 over 0 is 50 ms.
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

// `pos` stays at or below the size of `data`, which the subtraction in read_from_memory() depends
// on.
struct PngMemory {
  std::string_view data;
  size_t pos = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n) {
  auto* m = static_cast<PngMemory*>(png_get_io_ptr(png));
  // png_error() jumps away and does not return, so the copy below runs only when enough bytes are
  // left.
  if (n > m->data.size() - m->pos) png_error(png, "truncated file");
  std::memcpy(out, m->data.data() + m->pos, n);
  m->pos += n;
}

// libpng does not expect its error handler to return. The message is stored and control jumps to
// the setjmp in decode_png_rgba(), which throws from there, so no C++ exception has to pass
// through libpng's C code.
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
    // Runs on a normal return and also when the code after the jump point throws, so libpng's
    // structures are freed both ways.
    ~Job() { png_destroy_read_struct(&png, &info, nullptr); }
  };
  const auto job = std::make_unique<Job>();
  job->mem.data = file;
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job->error, png_fail, png_warn);
  if (!job->png) fail("out of memory");
  job->info = png_create_info_struct(job->png);
  png_structp png = job->png;
  png_infop info = job->info;
  // setjmp gives 0 when first passed and non-zero after a jump from png_fail(). It has to stand
  // before the calls that can report an error, which is why `info` is tested only after it.
  if (setjmp(png_jmpbuf(png))) fail("damaged animated PNG (" + job->error + ")");
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, &job->mem, read_from_memory);
  // libpng's default limit is one million pixels a side; this lifts it to the largest that PNG
  // itself allows.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  // From here the colour types are brought to one layout: palettes and low bit depths are expanded
  // and tRNS becomes alpha, then 16 bits go to 8, grey goes to RGB, and an opaque alpha is added
  // where there is none.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The buffer below is sized from `w` and `h`, so libpng must agree on both and on four bytes per
  // pixel, or it would write outside the rows.
  if (png_get_image_width(png, info) != w || png_get_image_height(png, info) != h ||
      png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) {
    png_error(png, "unexpected frame layout");
  }
  job->out.resize(static_cast<size_t>(w) * h * 4);
  job->rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) job->rows[y] = job->out.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(png, job->rows.data());
  png_read_end(png, nullptr);
  // The explicit move is needed: a member reached through a pointer is not moved on return by
  // itself and would be copied.
  return std::move(job->out);
}

// Frames have no header of their own, so one is made: the file's IHDR with the frame's size put
// in, the shared palette and transparency, and the frame's data as one IDAT. libpng then does the
// unpacking and unfiltering as for any still image.
std::vector<uint8_t> decode_frame(const ApngReader::State& st, const FrameCtl& f) {
  // A deflate stream cannot expand more than about 1032 times: less data than
  // that allows for means a truncated or damaged file.
  static const int channels[] = {1, 0, 3, 1, 2, 0, 4};
  const int ch = st.colour_type <= 6 ? channels[st.colour_type] : 0;
  if (ch == 0) fail("damaged PNG");
  const uint64_t raw = static_cast<uint64_t>(f.h) * (1 + (static_cast<uint64_t>(f.w) * ch * st.bit_depth + 7) / 8);
  uint64_t have = 0;
  for (auto piece : f.data) have += piece.size();
  // Tested per frame, before buffers of the frame's size are allocated.
  if (have * 1100 < raw) fail("truncated or damaged animated PNG");

  std::string png(PNG_SIG, 8);
  std::string ihdr(st.ihdr);
  // Only the width (bytes 0 to 3) and height (4 to 7) change; depth, colour type and interlacing
  // are those of the file. A width of 640 is written as 00 00 02 80.
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>((f.w >> (24 - 8 * i)) & 0xff);
    ihdr[4 + i] = static_cast<char>((f.h >> (24 - 8 * i)) & 0xff);
  }
  append_chunk(png, "IHDR", ihdr);
  // PNG requires this order: the palette before tRNS, and both before the image data.
  if (!st.plte.empty()) append_chunk(png, "PLTE", st.plte);
  if (!st.trns.empty()) append_chunk(png, "tRNS", st.trns);
  std::string idat;
  // The pieces are parts of one zlib stream, so they are simply joined.
  for (auto piece : f.data) idat.append(piece);
  append_chunk(png, "IDAT", idat);
  append_chunk(png, "IEND", {});
  return decode_png_rgba(png, f.w, f.h);
}

}  // namespace

}  // namespace trellin::processing::decode

namespace trellin::processing::decode {

// ---------------------------------------------------------------------------
// DDS: the first picture (its largest mipmap level), block-compressed (BC1 to
// BC7) or uncompressed with bit masks, with or without the DX10 header.

namespace {

// The order matters: decode_dds() takes everything up to bc7 as block-compressed, so a new block
// format belongs before bc7 and an uncompressed one after it.
enum class DdsFormat { bc1, bc2, bc3, bc4u, bc4s, bc5u, bc5s, bc6hu, bc6hs, bc7, masks, rgba8, bgra8, bgrx8, r8, a8, r8g8 };

struct DdsInfo {
  uint32_t width = 0, height = 0;
  DdsFormat format = DdsFormat::masks;
  uint32_t flags = 0, bits = 0, masks[4] = {0, 0, 0, 0};
  // Start of the pixels: 4 bytes of magic and a 124-byte header.
  size_t offset = 128;
};

constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_LUMINANCE = 0x20000;

// Codes with the same bit layout share a case, the sRGB variants included, as the stored numbers
// are handed on without a curve.
DdsFormat dxgi_format(uint32_t f) {
  switch (f) {
    case 70: case 71: case 72: return DdsFormat::bc1;
    case 73: case 74: case 75: return DdsFormat::bc2;
    case 76: case 77: case 78: return DdsFormat::bc3;
    case 79: case 80: return DdsFormat::bc4u;
    case 81: return DdsFormat::bc4s;
    case 82: case 83: return DdsFormat::bc5u;
    case 84: return DdsFormat::bc5s;
    case 94: case 95: return DdsFormat::bc6hu;
    case 96: return DdsFormat::bc6hs;
    case 97: case 98: case 99: return DdsFormat::bc7;
    case 27: case 28: case 29: return DdsFormat::rgba8;
    case 87: case 90: case 91: return DdsFormat::bgra8;
    case 88: case 92: case 93: return DdsFormat::bgrx8;
    case 60: case 61: return DdsFormat::r8;
    case 65: return DdsFormat::a8;
    case 48: case 49: return DdsFormat::r8g8;
    default: fail("unsupported DDS format (DXGI " + std::to_string(f) + ")");
  }
}

// is_dds() guarantees 128 bytes, so the fixed reads cannot fail; only the DX10 code at byte 128
// can run past the end, and le32 throws then.
DdsInfo read_dds_info(std::string_view d) {
  if (!is_dds(d)) fail("not a DDS image");
  DdsInfo info;
  info.height = le32(d, 12);
  info.width = le32(d, 16);
  info.flags = le32(d, 80);
  const std::string_view fourcc = d.substr(84, 4);
  info.bits = le32(d, 88);
  for (int i = 0; i < 4; ++i) info.masks[i] = le32(d, 92 + 4 * i);
  check_size(info.width, info.height);
  // With the flag set, a four-letter code names the format. Otherwise the bit count must be 8, 16,
  // 24 or 32: decode_dds() gathers whole bytes into a 32-bit pixel and divides by the row size,
  // which a count of 0 would make zero.
  if (info.flags & DDPF_FOURCC) {
    if (fourcc == "DX10") {
      info.format = dxgi_format(le32(d, 128));
      // The DX10 header adds 20 bytes after the first 128.
      info.offset = 148;
    } else if (fourcc == "DXT1") {
      info.format = DdsFormat::bc1;
    } else if (fourcc == "DXT2" || fourcc == "DXT3") {
      info.format = DdsFormat::bc2;
    } else if (fourcc == "DXT4" || fourcc == "DXT5") {
      info.format = DdsFormat::bc3;
    } else if (fourcc == "ATI1" || fourcc == "BC4U") {
      info.format = DdsFormat::bc4u;
    } else if (fourcc == "BC4S") {
      info.format = DdsFormat::bc4s;
    } else if (fourcc == "ATI2" || fourcc == "BC5U") {
      info.format = DdsFormat::bc5u;
    } else if (fourcc == "BC5S") {
      info.format = DdsFormat::bc5s;
    } else {
      fail("unsupported DDS format (" + std::string(fourcc) + ")");
    }
  } else if (info.bits != 8 && info.bits != 16 && info.bits != 24 && info.bits != 32) {
    fail("unsupported DDS format (" + std::to_string(info.bits) + " bits a pixel)");
  }
  return info;
}

// Rounds to nearest, halves up: div_round(5, 2) is (5 + 1) / 2 = 3.
uint8_t div_round(uint32_t n, uint32_t d) { return static_cast<uint8_t>((n + d / 2) / d); }

// Scales 5, 6 and 5 bits to 0..255: a green of 32 gives (32 * 255 + 31) / 63 = 130.
void rgb565(uint16_t c, uint32_t out[3]) {
  out[0] = div_round(((c >> 11) & 31) * 255u, 31);
  out[1] = div_round(((c >> 5) & 63) * 255u, 63);
  out[2] = div_round((c & 31) * 255u, 31);
}

// A BC1 colour block into 16 RGBA pixels (row by row). `four` forces the
// four-colour form (as BC2 and BC3 use it).
void bc1_block(const uint8_t* b, uint8_t px[16][4], bool four) {
  const uint16_t c0 = static_cast<uint16_t>(b[0] | b[1] << 8), c1 = static_cast<uint16_t>(b[2] | b[3] << 8);
  uint32_t p[4][4];
  rgb565(c0, p[0]);
  rgb565(c1, p[1]);
  p[0][3] = p[1][3] = p[2][3] = p[3][3] = 255;
  for (int k = 0; k < 3; ++k) {
    // The order of the two stored colours selects the form. With 255 and 0, the larger first, the
    // extra colours are 170 and 85; the other way round there is a single midpoint, 128, and the
    // fourth entry is black.
    if (four || c0 > c1) {
      p[2][k] = div_round(2 * p[0][k] + p[1][k], 3);
      p[3][k] = div_round(p[0][k] + 2 * p[1][k], 3);
    } else {
      p[2][k] = div_round(p[0][k] + p[1][k], 2);
      p[3][k] = 0;
    }
  }
  if (!four && c0 <= c1) p[3][3] = 0;  // transparent black
  // Two bits per pixel, pixel 0 lowest: pixel 5 uses bits 10 and 11. The last byte is widened to
  // unsigned before its shift so that it cannot run into the sign bit of an int.
  const uint32_t idx = static_cast<uint32_t>(b[4] | b[5] << 8 | b[6] << 16) | static_cast<uint32_t>(b[7]) << 24;
  for (int i = 0; i < 16; ++i) {
    const uint32_t* c = p[(idx >> (2 * i)) & 3];
    for (int k = 0; k < 4; ++k) px[i][k] = static_cast<uint8_t>(c[k]);
  }
}

// A BC4 block (one channel of 8 bytes) into 16 values 0..255. Signed blocks
// hold -127..127 (-128 counts as -127), shown from 0 to 255.
void bc4_block(const uint8_t* b, bool is_signed, uint8_t out[16]) {
  int v[8];
  int r0 = is_signed ? std::max<int>(-127, static_cast<int8_t>(b[0])) : b[0];
  int r1 = is_signed ? std::max<int>(-127, static_cast<int8_t>(b[1])) : b[1];
  v[0] = r0;
  v[1] = r1;
  if (r0 > r1) {
    // Six steps between the ends: 200 and 60 give 180 first and 80 last.
    for (int i = 1; i <= 6; ++i) v[1 + i] = static_cast<int>(std::lround(((7 - i) * r0 + i * r1) / 7.0));
  } else {
    // Only four steps here, as the last two entries are the extremes: 50 and 100 give 60, 70, 80
    // and 90, then 0 and 255 in an unsigned block.
    for (int i = 1; i <= 4; ++i) v[1 + i] = static_cast<int>(std::lround(((5 - i) * r0 + i * r1) / 5.0));
    v[6] = is_signed ? -127 : 0;
    v[7] = is_signed ? 127 : 255;
  }
  // Sixteen 3-bit indexes fill six bytes and cross byte borders, so they are gathered into one
  // number first.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) {
    const int x = v[(bits >> (3 * i)) & 7];
    // The signed range of 254 steps is stretched over 255: -127 gives 0, 0 gives 128 and 127 gives
    // 255.
    out[i] = is_signed ? static_cast<uint8_t>(std::lround((x + 127) * 255.0 / 254.0)) : static_cast<uint8_t>(x);
  }
}

}  // namespace

bool is_dds(std::string_view head) { return head.size() >= 128 && head.substr(0, 4) == "DDS " && le32(head, 4) == 124; }

// `reserve` may be empty. It is called once the data is known to be long enough and before the
// pixels are allocated.
Raster decode_dds(std::string_view d, const std::function<void(std::uint64_t bytes)>& reserve) {
  const DdsInfo info = read_dds_info(d);
  const uint64_t w = info.width, h = info.height;
  Raster r;
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  // The min keeps substr from throwing when the file ends inside the headers; the data is then
  // empty and fails the length tests below.
  const std::string_view data = d.substr(std::min(d.size(), info.offset));
  const bool block = info.format <= DdsFormat::bc7;
  if (block) {
    // Blocks are 4 x 4 pixels and partial ones are stored whole: a width of 5 takes 2 blocks.
    const uint64_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    const int size = info.format == DdsFormat::bc1 || info.format == DdsFormat::bc4u || info.format == DdsFormat::bc4s ? 8 : 16;
    // Blocks available, divided by blocks per row, gives the complete block rows. Data beyond the
    // first picture is allowed and ignored.
    if (data.size() / size / bw < bh) fail("truncated file");
    if (reserve) reserve(w * h * 4);
    r.rgba.assign(w * h * 4, 0);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (uint64_t by = 0; by < bh; ++by) {
      for (uint64_t bx = 0; bx < bw; ++bx, p += size) {
        uint8_t px[16][4];
        uint8_t a[16], g[16];
        switch (info.format) {
          case DdsFormat::bc1: bc1_block(p, px, false); break;
          case DdsFormat::bc2:
            // The first 8 bytes hold the alpha, the second 8 the colours. Alpha has 4 bits per
            // pixel, low half of each byte first, and times 17 takes 15 to 255.
            bc1_block(p + 8, px, true);
            for (int i = 0; i < 16; ++i) px[i][3] = static_cast<uint8_t>(((p[i / 2] >> (4 * (i % 2))) & 15) * 17);
            break;
          case DdsFormat::bc3:
            bc1_block(p + 8, px, true);
            bc4_block(p, false, a);
            for (int i = 0; i < 16; ++i) px[i][3] = a[i];
            break;
          case DdsFormat::bc4u: case DdsFormat::bc4s:
            bc4_block(p, info.format == DdsFormat::bc4s, a);
            for (int i = 0; i < 16; ++i) px[i][0] = px[i][1] = px[i][2] = a[i], px[i][3] = 255;
            break;
          case DdsFormat::bc6hu: case DdsFormat::bc6hs: bc6h_block(p, info.format == DdsFormat::bc6hs, px); break;
          case DdsFormat::bc7: bc7_block(p, px); break;
          default:  // BC5: red and green; no blue
            bc4_block(p, info.format == DdsFormat::bc5s, a);
            bc4_block(p + 8, info.format == DdsFormat::bc5s, g);
            for (int i = 0; i < 16; ++i) px[i][0] = a[i], px[i][1] = g[i], px[i][2] = 0, px[i][3] = 255;
            break;
        }
        for (int i = 0; i < 16; ++i) {
          const uint64_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
          // Pixels of edge blocks that fall outside the picture are dropped: at a width of 5 only
          // the first column of the second block is kept.
          if (x < w && y < h) std::memcpy(&r.rgba[(y * w + x) * 4], px[i], 4);
        }
      }
    }
    return r;
  }
  // Uncompressed: a fixed DXGI layout or the header's bit masks.
  uint32_t bits = info.bits, m[4] = {info.masks[0], info.masks[1], info.masks[2], info.masks[3]};
  uint32_t flags = info.flags;
  // The fixed layouts are written as masks, so that one loop below serves them and the files that
  // bring their own masks.
  switch (info.format) {
    case DdsFormat::rgba8: bits = 32, m[0] = 0xff, m[1] = 0xff00, m[2] = 0xff0000, m[3] = 0xff000000u, flags = DDPF_ALPHAPIXELS; break;
    case DdsFormat::bgra8: bits = 32, m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff, m[3] = 0xff000000u, flags = DDPF_ALPHAPIXELS; break;
    case DdsFormat::bgrx8: bits = 32, m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff, m[3] = 0, flags = 0; break;
    case DdsFormat::r8: bits = 8, m[0] = 0xff, flags = DDPF_LUMINANCE; break;
    case DdsFormat::a8: bits = 8, m[3] = 0xff, flags = DDPF_ALPHA; break;
    case DdsFormat::r8g8: bits = 16, m[0] = 0xff, m[1] = 0xff00, m[2] = 0, m[3] = 0, flags = 0; break;
    default: break;
  }
  // Rows are taken as packed, without padding, which is why the loop can step through all pixels
  // with one pointer.
  const uint64_t bytes = bits / 8, pitch = w * bytes;
  if (data.size() / pitch < h) fail("truncated file");
  if (reserve) reserve(w * h * 4);
  r.rgba.assign(w * h * 4, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (uint64_t i = 0; i < w * h; ++i, p += bytes) {
    uint32_t v = 0;
    // Little-endian: the first byte of a pixel ends up in the lowest bits, where the masks expect
    // it.
    for (uint64_t k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
    uint8_t* out = &r.rgba[i * 4];
    // Alpha counts only if the flags announce it and its mask is not empty; otherwise the pixel is
    // opaque.
    const uint8_t alpha = (flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) && m[3] ? mask_value(v, m[3]) : 255;
    if (flags & DDPF_ALPHA && !(flags & DDPF_LUMINANCE) && !m[0]) {
      put(out, 0, 0, 0, alpha);  // alpha only
    } else if (flags & DDPF_LUMINANCE) {
      // The grey value sits under the first mask and is repeated in all three colours.
      const uint8_t l = mask_value(v, m[0]);
      put(out, l, l, l, alpha);
    } else {
      put(out, mask_value(v, m[0]), mask_value(v, m[1]), mask_value(v, m[2]), alpha);
    }
  }
  return r;
}

}  // namespace trellin::processing::decode
