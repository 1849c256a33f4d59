// Reading the readers' files: bounds-checked little- and big-endian numbers,
// the size check every reader of our own applies, and a pixel setter. Every
// function throws std::runtime_error on a truncated file or a bad size.
// Include only from the readers' .cpp files.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/failure.h"

namespace trellin::processing::decode {

[[noreturn]] inline void fail(const std::string& what) { throw std::runtime_error(what); }

inline uint32_t le16(std::string_view d, size_t off) {
  if (off + 2 > d.size()) fail("truncated file");
  return static_cast<uint8_t>(d[off]) | static_cast<uint32_t>(static_cast<uint8_t>(d[off + 1])) << 8;
}
inline uint32_t le32(std::string_view d, size_t off) {
  if (off + 4 > d.size()) fail("truncated file");
  return le16(d, off) | le16(d, off + 2) << 16;
}
inline uint32_t be32(std::string_view d, size_t off) {
  if (off + 4 > d.size()) fail("truncated file");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(d[off + i]);
  return v;
}

// The largest side a decoder of our own accepts (libvips' limit).
constexpr uint64_t MAX_SIDE = 0x7FFFFFFF;

inline void check_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) fail("image has no pixels");
  if (w > MAX_SIDE || h > MAX_SIDE) throw Failed({"fail_too_large_plain", {}});
}

inline void put(uint8_t* px, uint8_t red, uint8_t g, uint8_t b, uint8_t a = 255) {
  px[0] = red;
  px[1] = g;
  px[2] = b;
  px[3] = a;
}

// The value of a bit-masked field scaled to 0..255.
inline int mask_shift(uint32_t m) { return m ? __builtin_ctz(m) : 0; }
inline int mask_bits(uint32_t m) { return m ? __builtin_popcount(m >> mask_shift(m)) : 0; }
inline uint8_t mask_value(uint32_t px, uint32_t m) {
  if (!m) return 0;
  const uint32_t v = (px & m) >> mask_shift(m);
  const uint32_t max = (mask_bits(m) >= 32) ? 0xFFFFFFFFu : ((1u << mask_bits(m)) - 1);
  return static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + max / 2) / max);
}

}  // namespace trellin::processing::decode
