/*
 * Recognises MSP files and turns their one-bit rows into black and white RGBA. The constructor
 * tells the two versions apart by their first four bytes: version 1 rows are found by
 * multiplication, version 2 rows through a table of offsets built from the file's length map.
 * Packed rows are expanded once at construction as a check and again whenever they are asked for,
 * so no unpacked picture is kept.
 */
#include "app/processing/readers/msp.h"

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

// MSP (Microsoft Paint 1.x and 2.x): 1 bit per pixel, a set bit is white.

bool is_msp(std::string_view head) {
  if (head.size() < 32) return false;
  if (head.substr(0, 4) != "DanM" && head.substr(0, 4) != "LinS") return false;
  uint32_t x = 0;
  // The sixteen 16-bit words of a sound header cancel out under XOR; a single flipped bit leaves x
  // nonzero.
  for (size_t i = 0; i < 32; i += 2) x ^= le16(head, i);
  return x == 0;
}

namespace {

class MspRows final : public RowDecoder {
 public:
  explicit MspRows(std::string_view d) : d_(d) {
    if (!is_msp(d)) fail("not an MSP image, or its header is damaged");
    v2_ = d.substr(0, 4) == "LinS";
    const uint32_t w = le16(d, 4), h = le16(d, 6);
    check_size(w, h);
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    // Rows are padded to whole bytes: 10 pixels take 2.
    row_bytes_ = (w + 7) / 8;
    if (!v2_) {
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
    // One entry more than there are rows, so that row y always ends at offsets_[y + 1], the last
    // one included.
    offsets_.resize(h + 1);
    for (uint32_t y = 0; y < h; ++y) {
      // Two rows with packed lengths 5 and 3 have their map at 32 to 35 and get the offsets 36, 41
      // and 44.
      offsets_[y] = pos;
      const size_t len = le16(d, map_off + 2 * y);
      packed += len;
      pos += len;
    }
    offsets_[h] = pos;
    if (pos > d.size()) fail("truncated file");
    // 85 is 255 / 3. For 100 rows of 100 bytes, 117 packed bytes give at most 9945 and are
    // refused, while 118 could give 10030.
    if (packed * 85 < static_cast<uint64_t>(row_bytes_) * h) fail("damaged MSP data");
    // Every row is checked now, so that reading one later cannot fail.
    std::vector<uint8_t> bits(row_bytes_);
    for (uint32_t y = 0; y < h; ++y) unpack(y, bits.data());
  }

  void row(int y, uint8_t* rgba) const override {
    // The buffer belongs to the call, so threads reading rows at the same time share nothing that
    // changes.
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
      const uint8_t v = (bits[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      put(rgba + static_cast<size_t>(x) * 4, v, v, v);
    }
  }

 private:
  // Expands one packed row into row_bytes_ bytes at out. A zero byte is followed by a count and a
  // value to repeat; any other byte is the number of literal bytes after it. So 0, 3, 255, 2, 18,
  // 52 gives 255, 255, 255, 18, 52. Bounds are tested before each read and write.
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
    // A row that stops short would leave the end of out unset, so the length has to match exactly.
    if (o != row_bytes_) fail("damaged MSP data");
  }

  std::string_view d_;
  bool v2_ = false;
  size_t row_bytes_ = 0;
  std::vector<size_t> offsets_;
};

}  // namespace

std::unique_ptr<RowDecoder> msp_rows(std::string_view data) { return std::make_unique<MspRows>(data); }

Raster decode_msp(std::string_view data) { return decode_rows(*msp_rows(data)); }

}  // namespace trellin::processing::decode
