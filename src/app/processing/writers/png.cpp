// PNG encoder: a row filter chosen per row and one deflate pass through
// libdeflate, which at level 8 compresses photographs more tightly than zlib
// at level 9 in a fraction of the time.
// Writes IHDR, the metadata given (eXIf, iTXt), IDAT and IEND.
#include <libdeflate.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/processing/writers/png.h"

namespace trellin::processing {

namespace {

inline int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

inline int filtered_value(int filter, const uint8_t* row, const uint8_t* prev, size_t i, int bpp) {
  int a = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
  int b = prev ? prev[i] : 0;
  int c = (prev && i >= static_cast<size_t>(bpp)) ? prev[i - bpp] : 0;
  switch (filter) {
    case 0: return row[i];
    case 1: return row[i] - a;
    case 2: return row[i] - b;
    case 3: return row[i] - ((a + b) >> 1);
    default: return row[i] - paeth(a, b, c);
  }
}

// Filters one row with the filter whose output bytes have the lowest Shannon
// entropy: on photographs this leaves deflate less to do than the classic
// smallest-sum-of-differences choice, and gives smaller files.
// `nlog2n[k]` holds k * log2(k) for every count a row can reach.
void filter_row(const uint8_t* row, const uint8_t* prev, size_t len, int bpp, const std::vector<double>& nlog2n,
                uint8_t* out) {
  double best_cost = 0;
  int best = 0;
  for (int f = 0; f < 5; ++f) {
    uint32_t hist[256] = {0};
    for (size_t i = 0; i < len; ++i) ++hist[static_cast<uint8_t>(filtered_value(f, row, prev, i, bpp))];
    // len * entropy = len log2 len - sum of h log2 h: the first term is the
    // same for every filter, so the largest sum wins.
    double cost = 0;
    for (uint32_t h : hist) cost -= nlog2n[h];
    if (f == 0 || cost < best_cost) {
      best_cost = cost;
      best = f;
    }
  }
  out[0] = static_cast<uint8_t>(best);
  for (size_t i = 0; i < len; ++i) out[1 + i] = static_cast<uint8_t>(filtered_value(best, row, prev, i, bpp));
}

void put_be32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void put_chunk(std::ofstream& out, const char* type, const uint8_t* data, size_t len) {
  if (len > 0x7FFFFFFFu) throw Failed({"fail_too_large", {{"format", "PNG"}}});
  std::string head;
  put_be32(head, static_cast<uint32_t>(len));
  head.append(type, 4);
  uint32_t crc = libdeflate_crc32(0, type, 4);
  if (len > 0) crc = libdeflate_crc32(crc, data, len);
  std::string tail;
  put_be32(tail, crc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(len));
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

}  // namespace

void write_png(const std::filesystem::path& path, const uint8_t* rgba, int width, int height,
               int level, const EmbeddedMetadata& meta) {
  const size_t n = static_cast<size_t>(width) * height;
  bool opaque = true;
  for (size_t i = 0; i < n && opaque; ++i) opaque = rgba[i * 4 + 3] == 255;
  // An image without transparency is stored as RGB: the same pixels, smaller.
  const int bpp = opaque ? 3 : 4;
  const size_t row_len = static_cast<size_t>(width) * bpp;

  std::vector<uint8_t> filtered((row_len + 1) * height);
  std::vector<uint8_t> row(row_len), prev(row_len);
  std::vector<double> nlog2n(row_len + 1, 0.0);
  for (size_t k = 2; k <= row_len; ++k) nlog2n[k] = static_cast<double>(k) * std::log2(static_cast<double>(k));
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = rgba + static_cast<size_t>(y) * width * 4;
    if (opaque) {
      for (int x = 0; x < width; ++x) {
        row[x * 3] = src[x * 4];
        row[x * 3 + 1] = src[x * 4 + 1];
        row[x * 3 + 2] = src[x * 4 + 2];
      }
    } else {
      std::copy(src, src + row_len, row.begin());
    }
    filter_row(row.data(), y ? prev.data() : nullptr, row_len, bpp, nlog2n,
               filtered.data() + static_cast<size_t>(y) * (row_len + 1));
    row.swap(prev);
  }

  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> comp(
      libdeflate_alloc_compressor(level), libdeflate_free_compressor);
  if (!comp) throw std::runtime_error("out of memory");
  std::vector<uint8_t> z(libdeflate_zlib_compress_bound(comp.get(), filtered.size()));
  size_t zlen = libdeflate_zlib_compress(comp.get(), filtered.data(), filtered.size(), z.data(), z.size());
  if (zlen == 0) throw std::runtime_error("PNG compression failed");
  filtered.clear();
  filtered.shrink_to_fit();

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw fsutil::failed_with_reason("fail_create_output");
  static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.write(reinterpret_cast<const char*>(sig), 8);
  std::string ihdr;
  put_be32(ihdr, static_cast<uint32_t>(width));
  put_be32(ihdr, static_cast<uint32_t>(height));
  ihdr.push_back(8);
  ihdr.push_back(opaque ? 2 : 6);
  ihdr.append(3, '\0');
  put_chunk(out, "IHDR", reinterpret_cast<const uint8_t*>(ihdr.data()), ihdr.size());
  if (!meta.exif.empty()) put_chunk(out, "eXIf", reinterpret_cast<const uint8_t*>(meta.exif.data()), meta.exif.size());
  if (!meta.xmp.empty()) {
    // Keyword, NUL, not compressed (0, 0), no language tag, no translated keyword.
    std::string itxt("XML:com.adobe.xmp\0\0\0\0\0", 22);
    itxt += meta.xmp;
    put_chunk(out, "iTXt", reinterpret_cast<const uint8_t*>(itxt.data()), itxt.size());
  }
  // IDAT in pieces of at most 1 MiB.
  for (size_t off = 0; off < zlen || off == 0; off += 1 << 20) {
    put_chunk(out, "IDAT", z.data() + off, std::min<size_t>(1 << 20, zlen - off));
    if (zlen == 0) break;
  }
  put_chunk(out, "IEND", nullptr, 0);
  out.flush();
  if (!out) throw fsutil::failed_with_reason("fail_write_output");
}

}  // namespace trellin::processing
