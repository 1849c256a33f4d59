/*
 * Walks the directories of a TIFF file and hands each page to a callback as 8-bit RGBA. For each
 * page the size is checked and its memory announced before anything is allocated. Pages that
 * libtiff's RGBA reader accepts go through it and have their alpha undone; those it refuses get a
 * second chance as wide grey samples. The callback can end the walk early.
 */
#include "app/processing/readers/tiff_pages.h"

#include "app/processing/tiff_open.h"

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

// TIFF pages in one pass.

namespace {

// A page of one integer or floating-point sample of 32 or 64 bits, stored in
// strips, as grey. False for any other layout.
bool read_wide_grey(TIFF* t, uint32_t w, uint32_t h, Raster& r) {
  uint16_t spp = 1, bits = 0, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  // Integers are taken at 32 bits only, floating point at 32 or 64.
  if (spp != 1 || TIFFIsTiled(t) || (bits != 32 && bits != 64) || (bits == 64 && format != SAMPLEFORMAT_IEEEFP)) {
    return false;
  }
  if (format != SAMPLEFORMAT_IEEEFP && format != SAMPLEFORMAT_INT && format != SAMPLEFORMAT_UINT) return false;
  const tmsize_t line = TIFFScanlineSize(t);
  // The sample loop reads w samples from the row buffer, so a scanline must hold them all: 400
  // bytes for 100 samples of 32 bits.
  if (line < static_cast<tmsize_t>(static_cast<uint64_t>(w) * bits / 8)) return false;
  std::vector<unsigned char> row(static_cast<size_t>(line));
  r.width = static_cast<int>(w);
  r.height = static_cast<int>(h);
  // Filling with 255 sets the alpha, as the loop writes just the three colours.
  r.rgba.assign(static_cast<size_t>(w) * h * 4, 255);
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) return false;
    for (uint32_t x = 0; x < w; ++x) {
      double v;
      const unsigned char* p = &row[static_cast<size_t>(x) * bits / 8];
      // Copied out with memcpy, since the byte buffer holds no objects of the sample's type.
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
      // NaN is caught first because clamp would let it through and its conversion to an integer is
      // undefined. -4.2 gives 0, 127.5 gives 128 and 70000 gives 255.
      const uint8_t g = std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
      uint8_t* out = &r.rgba[(static_cast<size_t>(y) * w + x) * 4];
      out[0] = out[1] = out[2] = g;
    }
  }
  return true;
}

}  // namespace

void read_tiff_pages(const std::string& path, const std::function<void(std::uint64_t bytes)>& reserve,
                     const std::function<bool(const TiffPage& page)>& page) {
  // Declared before t, so it is still alive when the handle opened with its address is destroyed.
  std::string error;
  TiffFile t = open_tiff(path, "r", &error);
  if (!t) throw Failed({"fail_read", {}, error});
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h);
    check_size(w, h);
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
    // A tag outside 1 to 8, such as 0 or 9, counts as top-left.
    if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
    // Four bytes a pixel for each of the two buffers: a page of 1000 x 500 announces 4,000,000.
    // The call must stay ahead of the allocations so that a throw prevents them.
    reserve(static_cast<std::uint64_t>(w) * h * 8);  // the raster and its straight copy
    char why[1024] = "";
    if (!TIFFRGBAImageOK(t.get(), why)) {
      // One sample of 32 or 64 bits (measurements rather than a picture, and
      // often without a photometric tag): each value rounded and clamped to
      // 0..255 as grey.
      TiffPage out;
      if (!read_wide_grey(t.get(), w, h, out.raster)) throw Failed({"fail_read", {}, why});
      out.orientation = orientation;
      // The page is local to this turn of the loop, so the callback must copy whatever it keeps.
      if (!page(out)) return;
      // In a do-while loop this jumps to the condition, so the next directory is still read.
      continue;
    }
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    // Asking for the page's own orientation keeps the stored layout.
    if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster.data(), orientation, 0)) {
      throw Failed({"fail_read", {}, error});
    }
    TiffPage out;
    Raster& r = out.raster;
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
      // Alpha 0 would divide by zero and 255 changes nothing. A colour of 64 at alpha 128 becomes
      // 127.5, rounded to 128; the minimum holds a colour larger than its alpha at 255.
      if (a != 0 && a != 255) {
        for (uint8_t& x : c) x = static_cast<uint8_t>(std::min(255L, std::lround(x * 255.0 / a)));
      }
      put(&r.rgba[i * 4], c[0], c[1], c[2], a);
    }
    uint32_t icc_size = 0;
    void* icc = nullptr;
    if (TIFFGetField(t.get(), TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc && icc_size) {
      // The pointer refers to libtiff's own memory, so the bytes are copied before the next
      // directory is read. The explicit size keeps zero bytes inside the profile.
      out.icc.assign(static_cast<const char*>(icc), icc_size);
    }
    if (!page(out)) return;
  } while (TIFFReadDirectory(t.get()));
}

}  // namespace trellin::processing::decode
