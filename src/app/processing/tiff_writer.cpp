// TIFF output through libtiff, every call's result checked: a write that
// fails anywhere (a full disk) fails the file.
#include <tiffio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/processing/writers.h"

namespace trellin::processing {

namespace {

// Only the first message is kept, because later ones tend to be consequences of it. Returning 1
// marks the message as handled, so libtiff does not pass it on to its global handler.
int keep_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* message = static_cast<std::string*>(user);
  if (message->empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *message = buf;
  }
  return 1;
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Closes the file when an exception leaves write_tiff early, whether from `fail` or from the
// caller's `rows`. A null handle means there is nothing to close.
struct Closer {
  TIFF* tif = nullptr;
  ~Closer() {
    if (tif) TIFFClose(tif);
  }
};

}  // namespace

void write_tiff(const std::filesystem::path& path, int width, int height,
                const std::function<void(int y, int n, std::uint8_t* rgba)>& rows) {
  constexpr int STRIP = 128;
  // Declared before `c` so that it is destroyed after it: libtiff holds its address and may still
  // report an error while Closer closes the file.
  std::string error;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, keep_error, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, ignore_warning, nullptr);
  Closer c;
  c.tif = TIFFOpenExt(path.c_str(), "w", opts);
  TIFFOpenOptionsFree(opts);
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string(what) + (error.empty() ? fsutil::with_reason("") : " (" + error + ")"));
  };
  if (!c.tif) fail("cannot create the output file");
  TIFF* t = c.tif;
  const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  // The chain stops at the first tag refused. The predictor has to follow the compression, since
  // libtiff knows that tag only once the codec is set.
  const bool tagged = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
                      TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
                      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4) && TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8) &&
                      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
                      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
                      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra) &&
                      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(STRIP)) &&
                      TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0) && TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0) &&
                      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
  if (!tagged) fail("cannot write the output file");
  std::vector<std::uint8_t> strip(static_cast<size_t>(width) * 4 * STRIP);
  // Strips go out from the top, the last one holding what is left: a height of 300 gives 128, 128
  // and 44 rows. `rows` must fill n * width * 4 bytes each time, as the buffer is reused.
  for (int y = 0, s = 0; y < height; y += STRIP, ++s) {
    const int n = std::min(STRIP, height - y);
    rows(y, n, strip.data());
    const tmsize_t size = static_cast<tmsize_t>(width) * 4 * n;
    if (TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), strip.data(), size) != size) {
      fail("cannot write the output file");
    }
  }
  if (!TIFFWriteDirectory(t) || !TIFFFlush(t)) fail("cannot write the output file");
  // Closing writes nothing more once the directory is out; its result is
  // not reported by libtiff, the flush above was.
  TIFFClose(c.tif);
  // Keeps Closer from closing the same handle a second time.
  c.tif = nullptr;
}

}  // namespace trellin::processing
