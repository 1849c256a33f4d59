// TIFF output through libtiff, every call's result checked: a write that
// fails anywhere (a full disk) fails the file.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/processing/tiff_open.h"
#include "app/processing/writers/tiff.h"

namespace trellin::processing {

namespace {

constexpr int STRIP = 128;

}  // namespace

struct TiffWriter::Impl {
  std::string error;  // libtiff's first message; outlives the file
  TiffFile file{nullptr, TIFFClose};
  int width = 0, height = 0;
  int row = 0;    // the next row of the picture to come in
  int strip = 0;  // the next strip to write
  std::vector<std::uint8_t> pending;  // the rows of the strip being filled

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string(what) + (error.empty() ? fsutil::with_reason("") : " (" + error + ")"));
  }

  size_t row_bytes() const { return static_cast<size_t>(width) * 4; }

  void write_strip(int rows) {
    const tmsize_t size = static_cast<tmsize_t>(row_bytes() * rows);
    if (TIFFWriteEncodedStrip(file.get(), static_cast<uint32_t>(strip), pending.data(), size) != size) {
      fail("cannot write the output file");
    }
    ++strip;
  }
};

TiffWriter::TiffWriter(const std::filesystem::path& path, int width, int height, const EmbeddedMetadata& meta)
    : impl_(std::make_unique<Impl>()) {
  Impl& w = *impl_;
  w.width = width;
  w.height = height;
  w.file = open_tiff(path.string(), "w", &w.error);
  if (!w.file) w.fail("cannot create the output file");
  TIFF* t = w.file.get();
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
  if (!tagged || !described) w.fail("cannot write the output file");
  w.pending.reserve(w.row_bytes() * std::min(STRIP, height));
}

TiffWriter::~TiffWriter() = default;

void TiffWriter::add_rows(const std::uint8_t* rgba, int n, std::size_t stride) {
  Impl& w = *impl_;
  if (n > w.height - w.row) throw std::logic_error("more rows than the picture has");
  for (int i = 0; i < n; ++i, ++w.row) {
    const std::uint8_t* from = rgba + stride * i;
    w.pending.insert(w.pending.end(), from, from + w.row_bytes());
    const int filled = static_cast<int>(w.pending.size() / w.row_bytes());
    if (filled == STRIP || w.row + 1 == w.height) {
      w.write_strip(filled);
      w.pending.clear();
    }
  }
}

void TiffWriter::finish() {
  Impl& w = *impl_;
  if (w.row != w.height) throw std::logic_error("the picture's rows did not all come in");
  // Closing writes nothing more once the directory is out and flushed (and
  // libtiff does not report its result): the flush is what is checked.
  if (!TIFFWriteDirectory(w.file.get()) || !TIFFFlush(w.file.get())) w.fail("cannot write the output file");
}

}  // namespace trellin::processing
