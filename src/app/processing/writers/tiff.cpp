// TIFF output through libtiff, every call's result checked: a write that
// fails anywhere (a full disk) fails the file.

#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/processing/tiff_open.h"
#include "app/processing/writers/tiff.h"

namespace trellin::processing {

void write_tiff(const std::filesystem::path& path, int width, int height,
                const std::function<void(int y, int n, std::uint8_t* rgba)>& rows,
                const EmbeddedMetadata& meta) {
  constexpr int STRIP = 128;
  std::string error;
  TiffFile file = open_tiff(path.string(), "w", &error);
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string(what) + (error.empty() ? fsutil::with_reason("") : " (" + error + ")"));
  };
  if (!file) fail("cannot create the output file");
  TIFF* t = file.get();
  const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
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
  const bool described =
      (meta.artist.empty() || TIFFSetField(t, TIFFTAG_ARTIST, meta.artist.c_str())) &&
      (meta.copyright.empty() || TIFFSetField(t, TIFFTAG_COPYRIGHT, meta.copyright.c_str())) &&
      (meta.xmp.empty() || TIFFSetField(t, TIFFTAG_XMLPACKET, static_cast<uint32_t>(meta.xmp.size()), meta.xmp.data()));
  if (!tagged || !described) fail("cannot write the output file");
  std::vector<std::uint8_t> strip(static_cast<size_t>(width) * 4 * STRIP);
  for (int y = 0, s = 0; y < height; y += STRIP, ++s) {
    const int n = std::min(STRIP, height - y);
    rows(y, n, strip.data());
    const tmsize_t size = static_cast<tmsize_t>(width) * 4 * n;
    if (TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), strip.data(), size) != size) {
      fail("cannot write the output file");
    }
  }
  // Closing writes nothing more once the directory is out and flushed (and
  // libtiff does not report its result): the flush is what is checked.
  if (!TIFFWriteDirectory(t) || !TIFFFlush(t)) fail("cannot write the output file");
}

}  // namespace trellin::processing
