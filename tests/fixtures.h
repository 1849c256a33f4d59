// Small image files built byte by byte, for formats and cases that no saver
// at hand writes: animated PNG, IM, MSP, GIFs with chosen blocks, odd BMPs.
#pragma once

#include <gif_lib.h>
#include <libdeflate.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

inline void be32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
}
inline void be16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}
inline void le16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void le32(std::string& s, uint32_t v) {
  le16(s, v & 0xffff);
  le16(s, v >> 16);
}

inline void chunk(std::string& png, const std::string& type, const std::string& data) {
  be32(png, static_cast<uint32_t>(data.size()));
  png += type + data;
  uint32_t crc = libdeflate_crc32(0, type.data(), 4);
  if (!data.empty()) crc = libdeflate_crc32(crc, data.data(), data.size());
  be32(png, crc);
}

inline std::string zlib(const std::string& raw) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string out(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  out.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

// zlib stream of unfiltered rows of `row_bytes` each (RGBA by default).
inline std::string zrows(int w, int h, const std::vector<uint8_t>& pixels, size_t bytes_per_pixel = 4) {
  std::string raw;
  const size_t row = static_cast<size_t>(w) * bytes_per_pixel;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * row, row);
  }
  return zlib(raw);
}

inline std::vector<uint8_t> fill(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = a;
  return px;
}

struct ApngFrame {
  int w, h, x, y;
  uint16_t delay_num, delay_den;
  uint8_t dispose, blend;
  std::vector<uint8_t> rgba;
};

// An RGBA animated PNG. With `default_is_first`, frame 0 is the IDAT image;
// otherwise `hidden` is the default image, outside the animation.
inline std::string apng(int w, int h, const std::vector<ApngFrame>& frames, uint32_t plays, bool default_is_first,
                        const std::vector<uint8_t>& hidden = {}) {
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr, actl;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  be32(actl, static_cast<uint32_t>(frames.size()));
  be32(actl, plays);
  chunk(png, "acTL", actl);
  uint32_t seq = 0;
  auto fctl = [&](const ApngFrame& f) {
    std::string d;
    be32(d, seq++);
    be32(d, f.w);
    be32(d, f.h);
    be32(d, f.x);
    be32(d, f.y);
    be16(d, f.delay_num);
    be16(d, f.delay_den);
    d.push_back(static_cast<char>(f.dispose));
    d.push_back(static_cast<char>(f.blend));
    chunk(png, "fcTL", d);
  };
  size_t i = 0;
  if (default_is_first) {
    fctl(frames[0]);
    chunk(png, "IDAT", zrows(w, h, frames[0].rgba));
    i = 1;
  } else {
    chunk(png, "IDAT", zrows(w, h, hidden));
  }
  for (; i < frames.size(); ++i) {
    fctl(frames[i]);
    std::string d;
    be32(d, seq++);
    d += zrows(frames[i].w, frames[i].h, frames[i].rgba);
    chunk(png, "fdAT", d);
  }
  chunk(png, "IEND", "");
  return png;
}

// An IM file: the text header padded to 512 bytes with a Ctrl-Z, then the pixels.
inline std::string im(const std::string& type, int w, int h, const std::string& pixels, bool lut = false) {
  std::string s = "Image type: " + type + " image\r\nName: fixture\r\nImage size (x*y): " + std::to_string(w) + "*" +
                  std::to_string(h) + "\r\nFile size (no of images): 1\r\n";
  if (lut) s += "Lut: 1\r\n";
  s += std::string(511 - s.size(), '\0') + "\x1A";
  return s + pixels;
}

// An MSP file, version 1 (raw) or 2 (run-length rows). `rows` hold 1 bit per pixel.
inline std::string msp(int w, int h, const std::vector<std::string>& rows, bool v2) {
  std::string s = v2 ? "LinS" : "DanM";
  le16(s, w);
  le16(s, h);
  for (int i = 0; i < 8; ++i) le16(s, 0);
  le16(s, 0);  // checksum, set below
  s.append(6, '\0');
  uint16_t x = 0;
  for (size_t i = 0; i < 24; i += 2) x ^= static_cast<uint16_t>(static_cast<uint8_t>(s[i]) | static_cast<uint8_t>(s[i + 1]) << 8);
  s[24] = static_cast<char>(x & 0xff);
  s[25] = static_cast<char>(x >> 8);
  if (!v2) {
    for (const auto& r : rows) s += r;
    return s;
  }
  std::vector<std::string> packed;
  for (const auto& r : rows) {
    // One literal run and one repeated run: both encodings are exercised.
    std::string p;
    p.push_back(1);
    p.push_back(r[0]);
    if (r.size() > 1) {
      p.push_back(0);
      p.push_back(static_cast<char>(r.size() - 1));
      p.push_back(r[1]);
    }
    packed.push_back(p);
  }
  for (const auto& p : packed) le16(s, static_cast<uint32_t>(p.size()));
  for (const auto& p : packed) s += p;
  return s;
}

struct GifFrame {
  uint8_t colour;                // index into a palette of black, red, green, blue
  std::optional<int> delay_cs;   // nothing: no graphic control block
};

// A w x h GIF, one flat frame each; `loop` adds a NETSCAPE block.
inline void gif(const std::string& path, int w, int h, const std::vector<GifFrame>& frames, std::optional<int> loop) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  if (!g) throw std::runtime_error("gif");
  EGifSetGifVersion(g, true);
  GifColorType colours[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  EGifPutScreenDesc(g, w, h, 8, 0, map);
  if (loop) {
    const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const unsigned char sub[] = {1, static_cast<unsigned char>(*loop & 0xff), static_cast<unsigned char>(*loop >> 8)};
    EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(g, sizeof app, app);
    EGifPutExtensionBlock(g, sizeof sub, sub);
    EGifPutExtensionTrailer(g);
  }
  std::vector<GifPixelType> line(w);
  for (const auto& f : frames) {
    if (f.delay_cs) {
      GraphicsControlBlock gcb{};
      gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
      gcb.DelayTime = *f.delay_cs;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    }
    EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
    std::fill(line.begin(), line.end(), f.colour);
    for (int y = 0; y < h; ++y) EGifPutLine(g, line.data(), w);
  }
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
}

// A frame of gif_animation: a rectangle of the screen filled with a pattern
// of palette indices (x * 3 + y * 5 + seed, modulo the palette's size).
struct GifRect {
  int x = 0, y = 0, w = 0, h = 0;
  int seed = 0;
  int disposal = 0;         // 0 to 3
  int transparent = -1;     // the transparent index; -1: none
  bool interlace = false;
  bool local_palette = false;  // a palette of its own, reversed
  int delay_cs = 5;
};

// A GIF of w x h with a global palette of 16 colours whose channels differ,
// background index `background`, and the given frames.
inline void gif_animation(const std::string& path, int w, int h, const std::vector<GifRect>& frames,
                          int background = 0) {
  int err = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &err);
  if (!g) throw std::runtime_error("gif");
  EGifSetGifVersion(g, true);
  GifColorType colours[16], reversed[16];
  for (int i = 0; i < 16; ++i) {
    colours[i] = {static_cast<GifByteType>(i * 16), static_cast<GifByteType>(255 - i * 13),
                  static_cast<GifByteType>((i * 71) & 255)};
    reversed[15 - i] = colours[i];
  }
  ColorMapObject* map = GifMakeMapObject(16, colours);
  EGifPutScreenDesc(g, w, h, 8, background, map);
  const unsigned char app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  const unsigned char sub[] = {1, 0, 0};
  EGifPutExtensionLeader(g, APPLICATION_EXT_FUNC_CODE);
  EGifPutExtensionBlock(g, sizeof app, app);
  EGifPutExtensionBlock(g, sizeof sub, sub);
  EGifPutExtensionTrailer(g);
  for (const GifRect& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = f.disposal;
    gcb.DelayTime = f.delay_cs;
    gcb.TransparentColor = f.transparent < 0 ? NO_TRANSPARENT_COLOR : f.transparent;
    GifByteType ext[4];
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(EGifGCBToExtension(&gcb, ext)), ext);
    ColorMapObject* local = f.local_palette ? GifMakeMapObject(16, reversed) : nullptr;
    EGifPutImageDesc(g, f.x, f.y, f.w, f.h, f.interlace, local);
    if (local) GifFreeMapObject(local);
    std::vector<GifPixelType> line(static_cast<size_t>(f.w));
    // Interlaced rows are stored in the order of the four passes.
    std::vector<int> order;
    if (f.interlace) {
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = (int[]){0, 4, 2, 1}[pass]; y < f.h; y += (int[]){8, 8, 4, 2}[pass]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < f.h; ++y) order.push_back(y);
    }
    for (int y : order) {
      for (int x = 0; x < f.w; ++x) line[x] = static_cast<GifPixelType>((x * 3 + y * 5 + f.seed) % 16);
      EGifPutLine(g, line.data(), f.w);
    }
  }
  GifFreeMapObject(map);
  EGifCloseFile(g, &err);
}

// A BMP header claiming a size, with no pixels behind it.
inline std::string bmp_header(int32_t w, int32_t h, uint16_t bpp) {
  std::string s = "BM";
  le32(s, 54);
  le32(s, 0);
  le32(s, 54);
  le32(s, 40);
  le32(s, static_cast<uint32_t>(w));
  le32(s, static_cast<uint32_t>(h));
  le16(s, 1);
  le16(s, bpp);
  for (int i = 0; i < 6; ++i) le32(s, 0);
  return s;
}

}  // namespace fixtures
