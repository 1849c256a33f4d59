// TIFF output through libtiff, every call's result checked: a write that
// fails anywhere (a full disk) fails the file.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "app/processing/tiff_open.h"
#include "app/processing/writers/tiff.h"

namespace trellin::processing {

namespace {

constexpr int STRIP = 128;

// One entry of a directory of an EXIF block, its values as they were stored.
struct ExifEntry {
  uint16_t tag = 0;
  uint16_t type = 0;  // a TIFFDataType
  uint32_t count = 0;
  std::string_view bytes;  // count values of `type`, in the block's byte order
  bool big_endian = false;

  std::string_view text() const { return bytes.substr(0, bytes.find('\0')); }

  uint64_t unsigned_at(size_t at, int size) const {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) {
      const uint64_t b = static_cast<unsigned char>(bytes[at + i]);
      v |= b << (8 * (big_endian ? size - 1 - i : i));
    }
    return v;
  }

  // Value i as a number.
  double number(uint32_t i) const {
    switch (type) {
      case TIFF_SBYTE: return static_cast<int8_t>(unsigned_at(i, 1));
      case TIFF_SHORT: return static_cast<double>(unsigned_at(2 * i, 2));
      case TIFF_SSHORT: return static_cast<int16_t>(unsigned_at(2 * i, 2));
      case TIFF_LONG: return static_cast<double>(unsigned_at(4 * i, 4));
      case TIFF_SLONG: return static_cast<int32_t>(unsigned_at(4 * i, 4));
      case TIFF_RATIONAL: {
        const double d = static_cast<double>(unsigned_at(8 * i + 4, 4));
        return d == 0 ? 0 : static_cast<double>(unsigned_at(8 * i, 4)) / d;
      }
      case TIFF_SRATIONAL: {
        const double d = static_cast<int32_t>(unsigned_at(8 * i + 4, 4));
        return d == 0 ? 0 : static_cast<int32_t>(unsigned_at(8 * i, 4)) / d;
      }
      case TIFF_FLOAT: {
        const auto bits = static_cast<uint32_t>(unsigned_at(4 * i, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
      }
      case TIFF_DOUBLE: {
        const uint64_t bits = unsigned_at(8 * i, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      default: return static_cast<double>(unsigned_at(i, 1));  // BYTE, UNDEFINED
    }
  }
};

// The entries of the first directory of an EXIF block (a TIFF structure)
// and of its Exif directory. A block that cannot be read gives what could
// be read before the fault.
struct ExifDirectories {
  std::vector<ExifEntry> ifd0, exif;
};

ExifDirectories read_exif_block(std::string_view block) {
  ExifDirectories out;
  if (block.size() < 8 || (block.substr(0, 2) != "II" && block.substr(0, 2) != "MM")) return out;
  const bool big = block[0] == 'M';
  auto read = [&](size_t at, int size) {
    ExifEntry e;
    e.bytes = block.substr(at, size);
    e.big_endian = big;
    return e.unsigned_at(0, size);
  };
  auto directory = [&](uint64_t at, std::vector<ExifEntry>& entries) {
    if (at == 0 || at + 2 > block.size()) return;
    const uint64_t n = read(at, 2);
    for (uint64_t i = 0; i < n && at + 2 + 12 * (i + 1) <= block.size(); ++i) {
      const size_t entry = at + 2 + 12 * i;
      ExifEntry e;
      e.tag = static_cast<uint16_t>(read(entry, 2));
      e.type = static_cast<uint16_t>(read(entry + 2, 2));
      e.count = static_cast<uint32_t>(read(entry + 4, 4));
      e.big_endian = big;
      const int size = TIFFDataWidth(static_cast<TIFFDataType>(e.type));
      if (size == 0 || e.count == 0) continue;
      const uint64_t length = static_cast<uint64_t>(size) * e.count;
      const uint64_t from = length <= 4 ? entry + 8 : read(entry + 8, 4);
      if (from + length > block.size()) continue;
      e.bytes = block.substr(from, length);
      entries.push_back(e);
    }
  };
  directory(read(4, 4), out.ifd0);
  for (const ExifEntry& e : out.ifd0) {
    if (e.tag == TIFFTAG_EXIFIFD && (e.type == TIFF_LONG || e.type == TIFF_IFD)) directory(e.unsigned_at(0, 4), out.exif);
  }
  return out;
}

// Sets one entry as a field of the current directory, in the form libtiff
// takes that field; a tag libtiff does not know is declared first, of the
// entry's type. False when libtiff refuses it.
bool set_entry(TIFF* t, const ExifEntry& e) {
  const TIFFField* f = TIFFFindField(t, e.tag, TIFF_ANY);
  if (!f) {
    static char name[] = "SourceTag";
    const TIFFFieldInfo info{e.tag, TIFF_VARIABLE2, TIFF_VARIABLE2, static_cast<TIFFDataType>(e.type),
                             FIELD_CUSTOM, 1, 1, name};
    if (TIFFMergeFieldInfo(t, &info, 1) != 0) return false;
    f = TIFFFindField(t, e.tag, TIFF_ANY);
    if (!f) return false;
  }
  const TIFFDataType type = TIFFFieldDataType(f);
  const bool passes_count = TIFFFieldPassCount(f);
  const int count_size = TIFFFieldSetGetCountSize(f);
  const int fixed = TIFFFieldWriteCount(f);
  auto with_count = [&](uint32_t n, const void* values) {
    return count_size == 2 ? TIFFSetField(t, e.tag, static_cast<int>(std::min<uint32_t>(n, 65535)), values)
                           : TIFFSetField(t, e.tag, n, values);
  };
  if (type == TIFF_ASCII) {
    if (e.type != TIFF_ASCII) return false;
    const std::string text(passes_count ? e.bytes : e.text());
    if (!passes_count) return TIFFSetField(t, e.tag, text.c_str());
    return with_count(static_cast<uint32_t>(text.size() + 1), text.c_str());  // NUL included
  }
  if (e.type == TIFF_ASCII) return false;
  const int size = TIFFFieldSetGetSize(f);
  const bool real = type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
  std::vector<unsigned char> values(static_cast<size_t>(size) * e.count);
  for (uint32_t i = 0; i < e.count; ++i) {
    unsigned char* to = &values[static_cast<size_t>(size) * i];
    const double v = e.number(i);
    if (real && size == 8) {
      std::memcpy(to, &v, 8);
    } else if (real && size == 4) {
      const auto x = static_cast<float>(v);
      std::memcpy(to, &x, 4);
    } else {
      const auto whole = static_cast<int64_t>(std::llround(v));
      const auto x8 = static_cast<uint8_t>(whole);
      const auto x16 = static_cast<uint16_t>(whole);
      const auto x32 = static_cast<uint32_t>(whole);
      const auto x64 = static_cast<uint64_t>(whole);
      std::memcpy(to, size == 1 ? static_cast<const void*>(&x8) : size == 2 ? static_cast<const void*>(&x16)
                                  : size == 4 ? static_cast<const void*>(&x32) : static_cast<const void*>(&x64),
                  static_cast<size_t>(size));
    }
  }
  if (passes_count) return with_count(e.count, values.data());
  if (fixed > 1) return e.count >= static_cast<uint32_t>(fixed) && TIFFSetField(t, e.tag, values.data());
  if (fixed != 1) return TIFFSetField(t, e.tag, values.data());  // variable counts pass one value by address
  // One value, passed as C promotes it.
  if (real) return TIFFSetField(t, e.tag, e.number(0));
  switch (size) {
    case 8: return TIFFSetField(t, e.tag, static_cast<uint64_t>(std::llround(e.number(0))));
    case 4: return TIFFSetField(t, e.tag, static_cast<uint32_t>(std::llround(e.number(0))));
    default: return TIFFSetField(t, e.tag, static_cast<int>(std::llround(e.number(0))));
  }
}

// Of the source's first directory, what describes the picture: its texts
// (make, model, software, description, date) and the tags libtiff does not
// know (Windows' title and keywords, the rating); the structure is the
// writer's own, the author and copyright come as fields of their own, and
// the pointers to other directories are not followed.
bool kept_in_ifd0(const ExifEntry& e, TIFF* t) {
  if (e.tag == TIFFTAG_ARTIST || e.tag == TIFFTAG_COPYRIGHT || e.tag == TIFFTAG_EXIFIFD ||
      e.tag == TIFFTAG_GPSIFD || e.tag == TIFFTAG_SUBIFD || e.tag == TIFFTAG_INTEROPERABILITYIFD) {
    return false;
  }
  return e.type == TIFF_ASCII || !TIFFFindField(t, e.tag, TIFF_ANY);
}

}  // namespace

struct TiffWriter::Impl {
  std::string error;  // libtiff's first message; outlives the file
  TiffFile file{nullptr, TIFFClose};
  int width = 0, height = 0;
  int row = 0;    // the next row of the picture to come in
  int strip = 0;  // the next strip to write
  std::vector<std::uint8_t> pending;  // the rows of the strip being filled

  [[noreturn]] void fail(const char* failure_key) const {
    if (error.empty()) throw fsutil::failed_with_reason(failure_key);
    throw Failed({failure_key, {}, error});
  }

  size_t row_bytes() const { return static_cast<size_t>(width) * 4; }

  void write_strip(int rows) {
    const tmsize_t size = static_cast<tmsize_t>(row_bytes() * rows);
    if (TIFFWriteEncodedStrip(file.get(), static_cast<uint32_t>(strip), pending.data(), size) != size) {
      fail("fail_write_output");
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
  if (!w.file) w.fail("fail_create_output");
  TIFF* t = w.file.get();
  // The EXIF directory goes first, so that the first directory, written
  // last, can point to it.
  const ExifDirectories exif = read_exif_block(meta.exif);
  uint64_t exif_offset = 0;
  if (!exif.exif.empty()) {
    if (TIFFCreateEXIFDirectory(t) != 0) w.fail("fail_write_output");
    for (const ExifEntry& e : exif.exif) {
      if (e.tag != TIFFTAG_INTEROPERABILITYIFD) set_entry(t, e);  // a value libtiff refuses is left out
    }
    if (!TIFFWriteCustomDirectory(t, &exif_offset)) w.fail("fail_write_output");
    TIFFFreeDirectory(t);
    if (TIFFCreateDirectory(t) != 0) w.fail("fail_write_output");
  }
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
  if (!tagged || !described) w.fail("fail_write_output");
  for (const ExifEntry& e : exif.ifd0) {
    if (kept_in_ifd0(e, t)) set_entry(t, e);
  }
  if (exif_offset != 0 && !TIFFSetField(t, TIFFTAG_EXIFIFD, exif_offset)) w.fail("fail_write_output");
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
  if (!TIFFWriteDirectory(w.file.get()) || !TIFFFlush(w.file.get())) w.fail("fail_write_output");
}

}  // namespace trellin::processing
