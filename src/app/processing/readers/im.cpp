/*
 * Turns an IM file held in memory into RGBA rows. The header is parsed into a map of keys, from
 * which the constructor of the row decoder settles type, size, palette and the start of the
 * pixels, then checks that the data fills the picture. Nothing in the object changes afterwards,
 * so a row depends on its number alone. The format probe uses the same parser, and the
 * whole-picture reader runs the row decoder from top to bottom.
 */
#include "app/processing/readers/im.h"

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

// IM: a text header of "Key: value" lines ended by a Ctrl-Z, an optional
// 768-byte palette ("Lut": 256 reds, then 256 greens, then 256 blues), then
// the pixels, rows from the bottom up; colour images line-interleaved.

namespace {

struct ImHeader {
  // A key that occurs twice keeps its last value.
  std::map<std::string, std::string> keys;
  // The first byte after the Ctrl-Z: the palette when there is one, otherwise the pixels.
  size_t data_offset = 0;
};

// On false, h may already hold the lines read so far, so callers must not use it.
bool parse_im_header(std::string_view d, ImHeader& h) {
  size_t pos = 0;
  int lines = 0;
  while (true) {
    if (pos >= d.size()) return false;  // no Ctrl-Z: not a header, or truncated
    const char c = d[pos];
    if (c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    if (c == '\x1A' || c == '\0') break;
    // Blank padding up to the Ctrl-Z ends the text as well.
    const size_t z = d.find('\x1A', pos);
    if (z != std::string_view::npos && d.substr(pos, z - pos).find_first_not_of(" \t\r\n") == std::string_view::npos) {
      break;
    }
    size_t end = d.find('\n', pos);
    if (end == std::string_view::npos) return false;
    std::string_view line = d.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The limits on line length and line count make a file that is not IM fail early, since the
    // probe runs this on arbitrary data.
    if (line.size() > 100 || ++lines > 100) return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(line[0]))) {
      return false;
    }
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
  // Other text can pass as "Key: value" lines, so one of these two keys has to be present.
  return h.keys.count("Image type") || h.keys.count("Image size (x*y)");
}

}  // namespace

// The Ctrl-Z must lie within head: a header cut off before it is not recognised. The cheap tests
// come first to spare most other files the parsing.
bool is_im(std::string_view head) {
  if (head.size() < 16 || head.substr(0, 100).find('\n') == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(head[0]))) return false;
  ImHeader h;
  return parse_im_header(head, h);
}

namespace {

class ImRows final : public RowDecoder {
 public:
  explicit ImRows(std::string_view d) : d_(d) {
    ImHeader h;
    if (!parse_im_header(d, h)) fail("not an IM image, or its header is damaged");
    type_ = h.keys.count("Image type") ? h.keys["Image type"] : "Greyscale";
    // "RGB image" becomes "RGB" and "0 1 image" becomes "0 1", so both spellings meet the same
    // comparisons below.
    if (type_.size() > 6 && type_.compare(type_.size() - 6, 6, " image") == 0) type_.resize(type_.size() - 6);
    // The size used when the header gives none.
    uint64_t w = 512, hgt = 512;
    if (h.keys.count("Image size (x*y)")) {
      const std::string& v = h.keys["Image size (x*y)"];
      unsigned long long a = 0, b = 0;
      char sep = 0;
      // "640*480" gives a = 640, sep = '*' and b = 480; all three must be found.
      if (std::sscanf(v.c_str(), "%llu%c%llu", &a, &sep, &b) != 3 || (sep != '*' && sep != ',')) {
        fail("damaged IM header");
      }
      w = a;
      hgt = b;
    }
    size_t pos = h.data_offset;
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
    check_size(w, hgt);
    // Bytes in one stored row with all its planes: at a width of 10, 2 for packed bits and 30 for
    // RGB.
    row_ = planes_ == 0 ? (w + 7) / 8 : w * planes_;
    // The first test keeps the subtraction from wrapping, and dividing avoids the overflow that
    // height times row_ could meet. With 100 bytes left and rows of 30, three rows fit and a
    // height of 4 is refused. The division needs row_ to be at least 1.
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
          // The leftmost pixel is the highest bit: x = 9 reads bit 6 of byte 1.
          uint8_t v = (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
          put(px, v, v, v);
          break;
        }
        case 1: {
          uint8_t v = line[x];
          if (!lut_.empty()) {
            // The palette is planar, so value 5 takes entries 5, 261 and 517. Types with more
            // planes skip over a palette without applying it.
            put(px, lut_[v], lut_[256 + v], lut_[512 + v]);
          } else {
            put(px, v, v, v);
          }
          break;
        }
        case 2:
          put(px, line[x], line[x], line[x], line[w + x]);
          break;
        case 3:
          // Each row holds all its reds, then greens, then blues: at a width of 4, pixel 1 is
          // bytes 1, 5 and 9.
          put(px, line[x], line[w + x], line[2 * w + x]);
          break;
        default:
          // RGBX ignores its fourth plane, but row_ still counts it, which keeps the following
          // rows aligned.
          put(px, line[x], line[w + x], line[2 * w + x], type_ == "RGBA" ? line[3 * w + x] : 255);
          break;
      }
    }
  }

 private:
  std::string_view d_;
  std::string type_;
  std::vector<uint8_t> lut_;
  // 0 stands for one bit per pixel, otherwise the number of bytes per pixel.
  int planes_ = 1;
  uint64_t row_ = 0;
  size_t data_ = 0;
};

}  // namespace

std::unique_ptr<RowDecoder> im_rows(std::string_view data) { return std::make_unique<ImRows>(data); }

Raster decode_im(std::string_view data) { return decode_rows(*im_rows(data)); }

}  // namespace trellin::processing::decode
