/*
 * Decodes BMP pictures to RGBA one row at a time, straight from the file's bytes. read_bmp_info
 * does the header test shared by is_own_bmp, which merely answers yes or no, and by BmpRows, which
 * throws. The BmpRows constructor works out masks, palette and row stride and checks that all rows
 * lie inside the data, so that row() can read without further bounds tests. BmpRows keeps a view,
 * so the data must outlive the decoder.
 */
#include "app/processing/readers/bmp.h"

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

// BMP with a Windows header, uncompressed or with bit fields.

namespace {

struct BmpInfo {
  uint32_t offset = 0, header = 0, compression = 0, colours = 0;
  int32_t width = 0, height = 0;
  uint16_t bpp = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
};

bool read_bmp_info(std::string_view d, BmpInfo& b) {
  // 54 bytes are the 14-byte file header plus the smallest accepted info header of 40.
  if (d.size() < 54 || d.substr(0, 2) != "BM") return false;
  b.offset = le32(d, 10);
  b.header = le32(d, 14);
  if (b.header != 40 && b.header != 52 && b.header != 56 && b.header != 108 && b.header != 124) return false;
  b.width = static_cast<int32_t>(le32(d, 18));
  b.height = static_cast<int32_t>(le32(d, 22));
  b.bpp = static_cast<uint16_t>(le16(d, 28));
  b.compression = le32(d, 30);
  b.colours = le32(d, 46);
  if (b.compression != 0 && b.compression != 3 && b.compression != 6) return false;
  if (b.compression == 0 && b.bpp != 1 && b.bpp != 4 && b.bpp != 8 && b.bpp != 16 && b.bpp != 24 && b.bpp != 32) {
    return false;
  }
  if (b.compression != 0 && b.bpp != 16 && b.bpp != 32) return false;
  return true;
}


}  // namespace

// Looks at the header alone: a picture accepted here can still make bmp_rows throw, for instance
// for a zero width or a truncated palette.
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
    // INT32_MIN is refused because its magnitude, 2147483648, does not fit the int height_.
    if (b_.width <= 0 || b_.height == 0 || b_.height == INT32_MIN) fail("image has no pixels");
    top_down_ = b_.height < 0;
    const uint64_t w = static_cast<uint64_t>(b_.width);
    const uint64_t h = static_cast<uint64_t>(top_down_ ? -static_cast<int64_t>(b_.height) : b_.height);
    check_size(w, h);
    if (b_.compression == 3 || b_.compression == 6) {
      // Masks follow a 40-byte header, or sit inside the larger ones.
      b_.masks[0] = le32(d, 54);
      b_.masks[1] = le32(d, 58);
      b_.masks[2] = le32(d, 62);
      // A 52-byte header has room for three masks, so the alpha mask is read from 56 bytes up or
      // when compression 6 announces it. A zero mask means no alpha.
      if (b_.compression == 6 || b_.header >= 56) {
        b_.masks[3] = le32(d, 66);
        use_alpha_ = b_.masks[3] != 0;
      }
    } else if (b_.bpp == 16) {
      // Without bit fields, 16-bit pixels hold five bits each of red, green and blue, with the top
      // bit unused.
      b_.masks[0] = 0x7C00;
      b_.masks[1] = 0x03E0;
      b_.masks[2] = 0x001F;
    } else if (b_.bpp == 32 && b_.header >= 108) {
      b_.masks[3] = le32(d, 66);
    }
    if (b_.bpp <= 8) {
      // A count of 0 means the full palette, such as 16 entries at 4 bits.
      uint64_t n = b_.colours ? b_.colours : (1u << b_.bpp);
      if (n > 256) fail("damaged BMP palette");
      const size_t at = 14 + b_.header;
      if (at + n * 4 > d.size()) fail("truncated file");
      // Room for 256 entries whatever the count, so an index beyond the stored palette gives black
      // instead of reading outside it.
      palette_.assign(256 * 3, 0);
      for (uint64_t i = 0; i < n; ++i) {
        palette_[i * 3] = static_cast<uint8_t>(d[at + i * 4 + 2]);
        palette_[i * 3 + 1] = static_cast<uint8_t>(d[at + i * 4 + 1]);
        palette_[i * 3 + 2] = static_cast<uint8_t>(d[at + i * 4]);
      }
    }
    // Rows are padded to four bytes: 3 pixels at 24 bits are 72 bits, which gives 12 bytes.
    stride_ = (w * b_.bpp + 31) / 32 * 4;
    // Dividing the space left by the stride avoids a product of stride and height that could
    // overflow.
    if (b_.offset > d.size() || (d.size() - b_.offset) / stride_ < h) fail("truncated file");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
  }

  void row(int y, uint8_t* rgba) const override {
    // A positive height means the bottom row is stored first: with 10 rows, y = 0 reads stored row
    // 9.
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
          // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 starts at bit 4, so the
          // shift is 8 - 4 - 4 = 0 and takes the low half of the byte.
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
          // Plain 32-bit pixels are blue, green, red and a fourth byte that is ignored.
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

Raster decode_bmp(std::string_view data) { return decode_rows(*bmp_rows(data)); }

}  // namespace trellin::processing::decode
