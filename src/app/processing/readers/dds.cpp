/*
 * Turns a DDS file held in memory into one RGBA raster. The header is first boiled down to a size,
 * a pixel format, masks and the place where the pixels begin. Block-compressed data is then
 * decoded one 4 x 4 block at a time into a scratch array, whose pixels are copied to their places.
 * Uncompressed data goes through a single loop driven by bit masks, into which the fixed DXGI
 * layouts are translated first. Both paths check the length of the data before they announce the
 * memory to `reserve` and allocate it.
 */
#include "app/processing/readers/dds.h"

#include "app/processing/readers/bptc.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/processing/readers/bytes.h"

namespace trellin::processing::decode {

// DDS: the first picture (its largest mipmap level), block-compressed (BC1 to
// BC7) or uncompressed with bit masks, with or without the DX10 header.

namespace {

// The order matters: decode_dds takes everything up to bc7 as block-compressed, so a new block
// format belongs before bc7 and a plain one after it. It also needs its own case in the block
// switch, whose default is BC5.
enum class DdsFormat { bc1, bc2, bc3, bc4u, bc4s, bc5u, bc5s, bc6hu, bc6hs, bc7, masks, rgba8, bgra8, bgrx8, r8, a8, r8g8 };

// The defaults suit a file without a DX10 header: bit masks, with the pixels right after the 128
// bytes of magic and header.
struct DdsInfo {
  uint32_t width = 0, height = 0;
  DdsFormat format = DdsFormat::masks;
  uint32_t flags = 0, bits = 0, masks[4] = {0, 0, 0, 0};
  size_t offset = 128;
};

constexpr uint32_t DDPF_ALPHAPIXELS = 0x1, DDPF_ALPHA = 0x2, DDPF_FOURCC = 0x4, DDPF_LUMINANCE = 0x20000;

// The typeless, linear and sRGB forms of a layout share one result, so 70, 71 and 72 all give bc1
// and no gamma conversion takes place. An unlisted number throws.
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

// A four-character code as text: itself when its bytes are printable
// characters, else its value in hexadecimal (such codes are often numbers).
std::string printable_code(std::string_view code) {
  if (std::all_of(code.begin(), code.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return std::string(code);
  char buf[16];
  // The bytes 74 00 00 00 (hexadecimal) give 0x00000074, since the code is read as a little-endian
  // number.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(le32(code, 0)));
  return buf;
}

DdsInfo read_dds_info(std::string_view d) {
  // This also guarantees 128 bytes, so the fixed offsets below, the last of which ends at 108,
  // stay inside the data.
  if (!is_dds(d)) fail("not a DDS image");
  DdsInfo info;
  info.height = le32(d, 12);
  info.width = le32(d, 16);
  info.flags = le32(d, 80);
  const std::string_view fourcc = d.substr(84, 4);
  info.bits = le32(d, 88);
  for (int i = 0; i < 4; ++i) info.masks[i] = le32(d, 92 + 4 * i);
  // With zero and sides above 0x7FFFFFFF refused here, decode_dds can divide by the width, cast
  // both sides to int and compute w * h * 4 in 64 bits without overflow.
  check_size(info.width, info.height);
  // A four-character code takes precedence over the bit count, which is then not checked.
  if (info.flags & DDPF_FOURCC) {
    if (fourcc == "DX10") {
      info.format = dxgi_format(le32(d, 128));
      // 4 bytes of magic, 124 of header and 20 of DX10 header.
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
      fail("unsupported DDS format (" + printable_code(fourcc) + ")");
    }
  } else if (info.bits != 8 && info.bits != 16 && info.bits != 24 && info.bits != 32) {
    // The mask path gathers a pixel of 1 to 4 whole bytes in a 32-bit word and divides by the
    // bytes in a row, so a bit count of 0 must not get through.
    fail("unsupported DDS format (" + std::to_string(info.bits) + " bits a pixel)");
  }
  return info;
}

// Adding half the divisor first rounds to nearest: 255 / 2 gives 128.
uint8_t div_round(uint32_t n, uint32_t d) { return static_cast<uint8_t>((n + d / 2) / d); }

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
    // The order of the two stored colours, compared as 16-bit numbers, selects the form. With reds
    // of 255 and 0 the four-colour form adds 170 and 85; with 0 and 255 the other form adds the
    // midpoint 128 and a black entry.
    if (four || c0 > c1) {
      p[2][k] = div_round(2 * p[0][k] + p[1][k], 3);
      p[3][k] = div_round(p[0][k] + 2 * p[1][k], 3);
    } else {
      p[2][k] = div_round(p[0][k] + p[1][k], 2);
      p[3][k] = 0;
    }
  }
  if (!four && c0 <= c1) p[3][3] = 0;  // transparent black
  // Two bits a pixel, the first pixel lowest. The last byte is widened to unsigned before its
  // shift, because as an int it could reach the sign bit.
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
  // The larger end picks the palette: six steps between the ends, or four steps plus both extremes
  // of the range. Ends 255 and 0 give 219 as the first step (6 * 255 / 7, rounded); ends 0 and 255
  // give 51.
  if (r0 > r1) {
    for (int i = 1; i <= 6; ++i) v[1 + i] = static_cast<int>(std::lround(((7 - i) * r0 + i * r1) / 7.0));
  } else {
    for (int i = 1; i <= 4; ++i) v[1 + i] = static_cast<int>(std::lround(((5 - i) * r0 + i * r1) / 5.0));
    v[6] = is_signed ? -127 : 0;
    v[7] = is_signed ? 127 : 255;
  }
  // Sixteen 3-bit indices straddle the byte borders, so the six bytes are joined into one 48-bit
  // number first.
  uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(b[2 + i]) << (8 * i);
  for (int i = 0; i < 16; ++i) {
    const int x = v[(bits >> (3 * i)) & 7];
    // For signed blocks -127 becomes 0, 0 becomes 128 (127.5 rounded) and 127 becomes 255.
    out[i] = is_signed ? static_cast<uint8_t>(std::lround((x + 127) * 255.0 / 254.0)) : static_cast<uint8_t>(x);
  }
}

}  // namespace

bool is_dds(std::string_view head) { return head.size() >= 128 && head.substr(0, 4) == "DDS " && le32(head, 4) == 124; }

Raster decode_dds(std::string_view d, const std::function<void(std::uint64_t bytes)>& reserve) {
  const DdsInfo info = read_dds_info(d);
  const uint64_t w = info.width, h = info.height;
  Raster r;
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  // The clamp keeps substr from throwing std::out_of_range when a DX10 file ends before byte 148;
  // the empty view then fails the length check.
  const std::string_view data = d.substr(std::min(d.size(), info.offset));
  const bool block = info.format <= DdsFormat::bc7;
  if (block) {
    // Partial blocks are stored whole: 5 x 5 pixels take 2 x 2 blocks.
    const uint64_t bw = (w + 3) / 4, bh = (h + 3) / 4;
    const int size = info.format == DdsFormat::bc1 || info.format == DdsFormat::bc4u || info.format == DdsFormat::bc4s ? 8 : 16;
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
            bc1_block(p + 8, px, true);
            // This overwrites the 255 that bc1_block left. Each pixel has four bits, the low half
            // of a byte first, and 15 * 17 is 255; pixel 5 takes the high half of p[2].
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
          // Edge blocks may reach past the picture. At a width of 5, block 1 covers columns 4 to 7
          // and only column 4 is kept.
          if (x < w && y < h) std::memcpy(&r.rgba[(y * w + x) * 4], px[i], 4);
        }
      }
    }
    return r;
  }
  // Uncompressed: a fixed DXGI layout or the header's bit masks.
  uint32_t bits = info.bits, m[4] = {info.masks[0], info.masks[1], info.masks[2], info.masks[3]};
  uint32_t flags = info.flags;
  // Fixed layouts override what the header says, so the loop below needs no cases for them.
  switch (info.format) {
    case DdsFormat::rgba8: bits = 32, m[0] = 0xff, m[1] = 0xff00, m[2] = 0xff0000, m[3] = 0xff000000u, flags = DDPF_ALPHAPIXELS; break;
    case DdsFormat::bgra8: bits = 32, m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff, m[3] = 0xff000000u, flags = DDPF_ALPHAPIXELS; break;
    case DdsFormat::bgrx8: bits = 32, m[0] = 0xff0000, m[1] = 0xff00, m[2] = 0xff, m[3] = 0, flags = 0; break;
    case DdsFormat::r8: bits = 8, m[0] = 0xff, flags = DDPF_LUMINANCE; break;
    case DdsFormat::a8: bits = 8, m[3] = 0xff, flags = DDPF_ALPHA; break;
    case DdsFormat::r8g8: bits = 16, m[0] = 0xff, m[1] = 0xff00, m[2] = 0, m[3] = 0, flags = 0; break;
    default: break;
  }
  const uint64_t bytes = bits / 8, pitch = w * bytes;
  if (data.size() / pitch < h) fail("truncated file");
  if (reserve) reserve(w * h * 4);
  r.rgba.assign(w * h * 4, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  for (uint64_t i = 0; i < w * h; ++i, p += bytes) {
    uint32_t v = 0;
    // The lowest byte comes first, as the masks expect: a 24-bit pixel 10 20 30 (hexadecimal)
    // becomes 0x302010.
    for (uint64_t k = 0; k < bytes; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
    uint8_t* out = &r.rgba[i * 4];
    // A mask counts as alpha only when a flag says so; without the flag, or with an empty mask,
    // the pixel is opaque.
    const uint8_t alpha = (flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) && m[3] ? mask_value(v, m[3]) : 255;
    if (flags & DDPF_ALPHA && !(flags & DDPF_LUMINANCE) && !m[0]) {
      put(out, 0, 0, 0, alpha);  // alpha only
    } else if (flags & DDPF_LUMINANCE) {
      // Luminance sits in the first mask and is stretched to 0..255: a 4-bit value of 5 gives 85.
      const uint8_t l = mask_value(v, m[0]);
      put(out, l, l, l, alpha);
    } else {
      put(out, mask_value(v, m[0]), mask_value(v, m[1]), mask_value(v, m[2]), alpha);
    }
  }
  return r;
}

}  // namespace trellin::processing::decode
