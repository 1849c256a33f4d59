/*
 * Holds the two tables that tie each picture format to the code that reads or writes it, and
 * answers which format a file is and which one to write. An input is tried first against the
 * recognisers of the program's own readers, then against fixed signatures, then by asking libvips
 * which loader claims it. Choosing an output starts from a key; the key for keeping the format
 * leads through the source file's first bytes, then its extension, and ends at PNG when nothing
 * fits. The small writer functions at the top adapt one frame to each encoder and are reached
 * through the output table, which also estimates the memory they need.
 */
#include "app/processing/formats.h"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/image_ops.h"
#include "app/processing/setup.h"
#include "app/processing/readers/apng.h"
#include "app/processing/readers/bmp.h"
#include "app/processing/readers/dds.h"
#include "app/processing/readers/im.h"
#include "app/processing/readers/msp.h"
#include "app/processing/writers/avif.h"
#include "app/processing/writers/bmp.h"
#include "app/processing/writers/gif.h"
#include "app/processing/writers/jpeg.h"
#include "app/processing/writers/jxl.h"
#include "app/processing/writers/png.h"
#include "app/processing/writers/tiff.h"
#include "app/processing/writers/webp.h"

namespace fs = std::filesystem;
using vips::VImage;

namespace trellin::processing {

namespace {

// libdeflate level for PNG: with the per-row filter choice, smaller than zlib
// at level 9 on photographs and several times faster.
constexpr int PNG_LEVEL = 8;

// Widened to 64 bits before multiplying: 50000 x 50000 pixels take 10,000,000,000 bytes, which
// would overflow a 32-bit product.
std::uint64_t rgba_bytes(int w, int h) { return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4; }

// Encoders that take a whole buffer hold the frame and their copies of it;
// those fed strip by strip or row by row hold the frame only.
std::uint64_t held_whole(int w, int h) { return rgba_bytes(w, h) * 3; }
// For 4000 x 3000 this gives 48,000,000 bytes, where held_whole gives 144,000,000.
std::uint64_t held_streamed(int w, int h) { return rgba_bytes(w, h); }
// Used by both the JPEG writer and its memory estimate in the table, so that the estimate follows
// the path really taken. The product is formed in double because two large int sides could
// overflow; a picture exactly at the limit is still held in memory.
bool jpeg_streams(int w, int h) { return static_cast<double>(w) * h > JPEG_HELD_MAX_PIXELS; }

// The unnamed int is the quality, which PNG ignores. The buffer is handed to pixels_to_read as
// storage for the pixels, so it has to stay alive until write_png returns.
void write_png_still(const VImage& img, const fs::path& path, int, const EmbeddedMetadata& meta) {
  std::vector<std::uint8_t> held;
  write_png(path, pixels_to_read(img, held), img.width(), img.height(), PNG_LEVEL, meta);
}

void write_jpeg_still(const VImage& img, const fs::path& path, int quality, const EmbeddedMetadata& meta) {
  if (jpeg_streams(img.width(), img.height())) {
    // A very large picture streams through libvips' encoder, the same
    // settings, rather than being held in memory twice.
    const bool described = !meta.exif.empty() || !meta.xmp.empty();
    // Transparency is merged into white first, as JPEG has no alpha. With EXIF or XMP to write,
    // the image is reduced to that metadata and strip is turned off so that it survives; with
    // neither, strip removes whatever the source carried.
    const VImage rgb = flatten_white(img);
    (described ? with_only_metadata(rgb, meta) : rgb)
        .jpegsave(path.c_str(),
                  VImage::option()->set("Q", quality)->set("optimize_coding", true)->set("strip", !described));
    return;
  }
  std::vector<unsigned char> rgb;
  {
    // The inner scope frees the RGBA buffer once the RGB copy is made, so the two are not both
    // held while the encoder runs.
    std::vector<std::uint8_t> held;
    rgb = flatten_on_white(pixels_to_read(img, held), static_cast<std::size_t>(img.width()) * img.height());
  }
  write_jpeg(path, rgb.data(), img.width(), img.height(), quality, meta);
}

void write_bmp_still(const VImage& img, const fs::path& path, int, const EmbeddedMetadata&) {
  // Rows are written bottom-up, so the picture is held in memory once.
  const VImage rgb = flatten_white(img);
  // Taken from the flattened image, so the alpha is already gone and the size passed on is that of
  // the same image.
  std::vector<unsigned char> px = pixels_of(rgb);
  write_bmp(path, px.data(), rgb.width(), rgb.height());
}

void write_webp_still(const VImage& img, const fs::path& path, int quality, const EmbeddedMetadata& meta) {
  std::vector<std::uint8_t> held;
  write_webp(path, pixels_to_read(img, held), img.width(), img.height(), quality, 4, meta);
}

void write_gif_still(const VImage& img, const fs::path& path, int, const EmbeddedMetadata&) {
  std::vector<std::uint8_t> held;
  const std::uint8_t* px = pixels_to_read(img, held);
  // The loop count of -1 marks a still picture, for which no loop block is written. Quality and
  // metadata are ignored for GIF.
  GifWriter gif(path, img.width(), img.height(), -1);
  gif.add_frame(px, 0);
  gif.finish();
}

void write_tiff_still(const VImage& img, const fs::path& path, int, const EmbeddedMetadata& meta) {
  // Streamed: a frame computed from its file is read once, top to bottom.
  const VImage rgba = to_rgba(img);
  TiffWriter tiff(path, rgba.width(), rgba.height(), meta);
  // Each call passes n rows, with stride as the distance in bytes between them. finish comes only
  // after the last strip has been added.
  sink_rows(rgba, [&](const std::uint8_t* rows, int n, std::size_t stride) { tiff.add_rows(rows, n, stride); });
  tiff.finish();
}

// The caller owns the returned writer and feeds it the frames. Quality and metadata are dropped
// here, while the WebP counterpart passes both on.
std::unique_ptr<AnimationWriter> gif_animation(const fs::path& path, int w, int h, int loop, int,
                                               const EmbeddedMetadata&) {
  return std::make_unique<GifWriter>(path, w, h, loop);
}

std::unique_ptr<AnimationWriter> webp_animation(const fs::path& path, int w, int h, int loop, int quality,
                                                const EmbeddedMetadata& meta) {
  return std::make_unique<WebpAnimWriter>(path, w, h, loop, quality, 4, meta);
}

}  // namespace

// Clamped while still a double, so a huge value cannot overflow the int: 85.9 gives 85, 0.7 gives
// 1 and 250 gives 100.
int quality_of(double quality) { return static_cast<int>(std::clamp<double>(std::trunc(quality), 1.0, 100.0)); }

// Built once on first use and never changed, so references and pointers to its rows stay valid for
// the rest of the run. A null animation writer goes with a false animated flag. The last column
// names the input format that a row can stand in for when the source's format is kept.
const std::vector<OutputFormat>& output_formats() {
  static const std::vector<OutputFormat> rows = {
      // key, extension, label, alpha, animated, quality, metadata, EXIF as XMP, memory, writers, kept input
      {"png", ".png", "PNG", true, false, false, true, false, held_whole, write_png_still, nullptr, InputId::png},
      {"jpg", ".jpg", "JPG", false, false, true, true, false,
       [](int w, int h) { return jpeg_streams(w, h) ? held_streamed(w, h) : held_whole(w, h); }, write_jpeg_still,
       nullptr, InputId::jpeg},
      {"bmp", ".bmp", "BMP", false, false, false, false, false, held_streamed, write_bmp_still, nullptr, InputId::bmp},
      {"webp", ".webp", "WEBP", true, true, true, true, false, held_whole, write_webp_still, webp_animation, InputId::webp},
      {"gif", ".gif", "GIF", true, true, false, false, false, held_whole, write_gif_still, gif_animation, InputId::gif},
      {"tiff", ".tif", "TIFF", true, false, false, true, true, held_streamed, write_tiff_still, nullptr, InputId::tiff},
      {"avif", ".avif", "AVIF", true, false, true, true, false,
       [](int w, int h) { return rgba_bytes(w, h) * 2 + avif_memory(w, h); }, write_avif, nullptr, InputId::heif},
      {"jxl", ".jxl", "JPEG XL", true, false, true, true, false,
       [](int w, int h) { return rgba_bytes(w, h) * 2 + jxl_memory(w, h); }, write_jxl, nullptr, InputId::jxl},
  };
  return rows;
}

// The match is exact and case-sensitive: "jpg" is found, while "JPG" and "jpeg" give null.
const OutputFormat* find_output_format(std::string_view key) {
  for (const OutputFormat& f : output_formats()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

const OutputFormat& output_format(std::string_view key) {
  if (const OutputFormat* f = find_output_format(key)) return *f;
  throw std::runtime_error("unknown format: " + std::string(key));
}

namespace {

bool starts_with_any(std::string_view head, std::initializer_list<std::string_view> signatures) {
  return std::any_of(signatures.begin(), signatures.end(), [&](std::string_view s) { return head.starts_with(s); });
}

bool is_png(std::string_view head) { return head.starts_with("\x89PNG\r\n\x1a\n"); }
bool is_jpeg(std::string_view head) { return head.starts_with("\xff\xd8\xff"); }
bool is_gif(std::string_view head) { return starts_with_any(head, {"GIF87a", "GIF89a"}); }
// The length test has to come first, because substr(8, 4) throws when the head is shorter than 8
// bytes. The four bytes skipped between the two tags hold the RIFF size.
bool is_webp(std::string_view head) { return head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP"; }
bool is_tiff(std::string_view head) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the signatures. As plain literals they would end at
  // the first zero, and "MM\0*" would shrink to "MM".
  return starts_with_any(head, {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv});
}
bool is_pnm(std::string_view head) { return starts_with_any(head, {"P1", "P2", "P3", "P4", "P5", "P6", "PF", "Pf"}); }

}  // namespace

// Row order matters, since every lookup returns the first match. A row may have a recogniser for
// the program's own reader, a signature that names a library loader, or both: an animated PNG
// passes is_apng, while a plain one fails it and is caught later by is_png. HEIF and JPEG XL have
// neither, so libvips has to identify them.
const std::vector<InputFormat>& input_formats() {
  static const std::vector<InputFormat> rows = {
      {InputId::msp, "MSP", {".msp"}, Reader::rows, decode::is_msp, decode::msp_rows, {}},
      {InputId::im, "IM", {".im"}, Reader::rows, decode::is_im, decode::im_rows, {}},
      // Other BMP variants (RLE, OS/2, embedded JPEG or PNG) go to the
      // library's ImageMagick loader, by content.
      {InputId::bmp, "BMP", {".bmp", ".dib"}, Reader::rows, decode::is_own_bmp, decode::bmp_rows, {}},
      {InputId::dds, "DDS", {".dds"}, Reader::dds, decode::is_dds, nullptr, {}},
      {InputId::png, "PNG", {".png"}, Reader::apng, decode::is_apng, nullptr, {"VipsForeignLoadPng"}, true, true,
       true, is_png, "pngload"},
      {InputId::jpeg, "JPEG", {".jpg", ".jpeg", ".jpe", ".jfif"}, Reader::library, nullptr, nullptr,
       {"VipsForeignLoadJpeg"}, false, true, true, is_jpeg, "jpegload"},
      {InputId::gif, "GIF", {".gif"}, Reader::library, nullptr, nullptr,
       {"VipsForeignLoadNsgif", "VipsForeignLoadGif"}, true, false, false, is_gif, "gifload"},
      {InputId::webp, "WebP", {".webp"}, Reader::library, nullptr, nullptr, {"VipsForeignLoadWebp"}, true, false, true,
       is_webp, "webpload"},
      {InputId::tiff, "TIFF", {".tif", ".tiff"}, Reader::library, nullptr, nullptr, {"VipsForeignLoadTiff"}, true, false,
       true, is_tiff, "tiffload"},
      {InputId::heif, "HEIF", {".avif", ".heic", ".heif"}, Reader::library, nullptr, nullptr,
       {"VipsForeignLoadHeif"}, false, true, true},
      {InputId::jxl, "JPEG XL", {".jxl"}, Reader::library, nullptr, nullptr, {"VipsForeignLoadJxl"}, false, false, true},
      {InputId::pnm, "PNM", {".pbm", ".pgm", ".ppm", ".pnm"}, Reader::library, nullptr, nullptr,
       {"VipsForeignLoadPpm"}, false, false, false, is_pnm, "ppmload"},
      {InputId::magick, "ICO, PCX, SGI, TGA, XBM", {".ico", ".pcx", ".sgi", ".tga", ".xbm"}, Reader::library,
       nullptr, nullptr, {"VipsForeignLoadMagick", "VipsForeignLoadMagick7"}},
  };
  return rows;
}

const InputFormat* input_format_by_signature(std::string_view head) {
  for (const InputFormat& f : input_formats()) {
    if (f.signature && f.signature(head)) return &f;
  }
  return nullptr;
}

// Sets loader to the name to load with and returns the matching row. A signature match gives a
// short name such as "pngload" without loading the library modules; otherwise the name is the one
// libvips reports. When libvips finds a loader that no row lists, loader is set but the answer is
// still null.
const InputFormat* library_format_of(const std::string& path, std::string_view head, std::string& loader) {
  if (const InputFormat* f = input_format_by_signature(head)) {
    loader = f->load;
    return f;
  }
  try {
    load_library_modules();
  } catch (const std::exception&) {
    // Modules that fail to load count as an unrecognised file, so callers can go on to their
    // fallback.
    return nullptr;
  }
  const char* found = vips_foreign_find_load(path.c_str());
  if (!found) {
    // The failed search leaves a message in libvips' error buffer, which would otherwise turn up
    // in the text of a later, unrelated error.
    vips_error_clear();
    return nullptr;
  }
  loader = found;
  return input_format_of_loader(loader);
}

const InputFormat* input_format_of_loader(std::string_view loader) {
  for (const InputFormat& f : input_formats()) {
    for (const char* l : f.loaders) {
      // True only when the name begins with l, so "VipsForeignLoadPng" also covers
      // "VipsForeignLoadPngFile".
      if (loader.rfind(l, 0) == 0) return &f;
    }
  }
  return nullptr;
}

namespace {

std::string file_head(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(64 * 1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to the bytes really read: a file shorter than 64 KiB gives a shorter head, and one that
  // cannot be opened gives an empty one.
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

const InputFormat* input_format_of(const std::string& path, std::string_view head) {
  for (const InputFormat& f : input_formats()) {
    if (f.recognise && f.recognise(head)) return &f;
  }
  std::string loader;
  return library_format_of(path, head, loader);
}

const InputFormat* input_format_of_extension(const std::string& path) {
  std::string ext = fsutil::extension_of(fsutil::file_name(path));
  // The table's extensions are in lower case, so "PHOTO.JPG" has to be lowered to match. The cast
  // to unsigned char is needed because tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const InputFormat& f : input_formats()) {
    if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end()) return &f;
  }
  return nullptr;
}

// True when a HEIF file's "ftyp" box names the AVIF brands, as its major
// brand or a compatible one.
bool is_avif(std::string_view head) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return false;
  const std::size_t size = (static_cast<unsigned char>(head[0]) << 24) | (static_cast<unsigned char>(head[1]) << 16) |
                           (static_cast<unsigned char>(head[2]) << 8) | static_cast<unsigned char>(head[3]);
  // The scan stops at the end of the box or of the bytes at hand, whichever comes first. A box of
  // 28 bytes has its major brand at 8 and compatible brands at 16, 20 and 24.
  const std::size_t end = std::min(head.size(), size);
  for (std::size_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) continue;  // the minor version
    const std::string_view brand = head.substr(at, 4);
    if (brand == "avif" || brand == "avis") return true;
  }
  return false;
}

}  // namespace

const InputFormat* input_format_of_file(const std::string& path) { return input_format_of(path, file_head(path)); }

const OutputFormat& same_format_as(const InputFormat& in, std::string_view head) {
  for (const OutputFormat& f : output_formats()) {
    if (f.input != in.id) continue;
    // A HEIF picture of another kind (HEIC) is not one that we write.
    if (in.id == InputId::heif && !is_avif(head)) break;
    return f;
  }
  // Reached for formats that are read but not written, such as DDS or PNM, and for HEIC. The "png"
  // row is in the table, so this call cannot throw.
  return output_format("png");
}

// A named key is looked up without touching the source, and an unknown one throws. When the format
// is kept, content wins over the name: a JPEG called "a.png" gives "jpg". The extension counts
// only when the content is not recognised.
const OutputFormat& output_format_for(const std::string& src, std::string_view key) {
  if (key != KEEP_FORMAT) return output_format(key);
  const std::string head = file_head(src);
  const InputFormat* in = input_format_of(src, head);
  if (!in) in = input_format_of_extension(src);
  return in ? same_format_as(*in, head) : output_format("png");
}

bool is_output_key(std::string_view key) { return key == KEEP_FORMAT || find_output_format(key); }

// The separator follows each key, so the closing KEEP_FORMAT ends the list without a trailing one.
// With ", " the text begins "png, jpg, bmp".
std::string output_format_keys(std::string_view separator) {
  std::string out;
  for (const OutputFormat& f : output_formats()) {
    out += f.key;
    out += separator;
  }
  return out + std::string(KEEP_FORMAT);
}

// Gives one line of patterns parted by spaces, in table order: "*.msp *.im *.bmp *.dib" and so on.
std::string input_patterns() {
  std::string out;
  for (const InputFormat& f : input_formats()) {
    for (std::string_view ext : f.extensions) {
      if (!out.empty()) out += ' ';
      out += "*";
      out += ext;
    }
  }
  return out;
}

// Judges by the extension alone, ignoring case, and does not look at the content. A true answer
// therefore does not promise that the file can be decoded.
bool is_supported_input(const std::string& path) {
  std::string ext = fsutil::extension_of(fsutil::last_component(path));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const InputFormat& f : input_formats()) {
    if (std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end()) return true;
  }
  return false;
}

}  // namespace trellin::processing
