#include "app/processing/readers/gif.h"

#include <cstdint>

namespace trellin::processing::decode {

int gif_loop_count(std::string_view d) {
  if (d.size() < 13 || (d.substr(0, 6) != "GIF87a" && d.substr(0, 6) != "GIF89a")) return 0;
  size_t pos = 13;
  const uint8_t packed = static_cast<uint8_t>(d[10]);
  if (packed & 0x80) pos += 3u << ((packed & 7) + 1);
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
      if (label == 0xFF && pos + 12 <= d.size() && static_cast<uint8_t>(d[pos]) == 11) {
        std::string_view id = d.substr(pos + 1, 11);
        size_t p = pos + 12;
        if (id == "NETSCAPE2.0" || id == "ANIMEXTS1.0") {
          if (p + 4 <= d.size() && static_cast<uint8_t>(d[p]) >= 3 && static_cast<uint8_t>(d[p + 1]) == 1) {
            return static_cast<uint8_t>(d[p + 2]) | static_cast<uint8_t>(d[p + 3]) << 8;
          }
        }
        pos = skip_blocks(p);
      } else {
        pos = skip_blocks(pos);
      }
    } else if (b == 0x2C) {
      if (pos + 9 > d.size()) break;
      const uint8_t ipacked = static_cast<uint8_t>(d[pos + 8]);
      pos += 9;
      if (ipacked & 0x80) pos += 3u << ((ipacked & 7) + 1);
      pos += 1;  // LZW minimum code size
      pos = skip_blocks(pos);
    } else {
      break;
    }
  }
  return 0;
}

}  // namespace trellin::processing::decode
