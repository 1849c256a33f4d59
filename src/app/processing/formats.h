// The formats Trellin reads and writes, as one table: every other part of the
// program (the pipeline, the output names, the window's format list and file
// filters, the command line's checks and help) asks it, so a new format is a
// reader or writer file and a row here.
//
// Output rows are in the order the window lists them; their keys are what a
// preset's "out_format" stores. Input rows are in the order files are
// recognised: a reader of our own that knows a file by its first bytes comes
// before the image library, which recognises the rest by content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/processing/readers/raster.h"

namespace vips {
class VImage;
}

namespace trellin::processing {

class AnimationWriter;
struct EmbeddedMetadata;

// The input formats the pipeline treats in a way of its own.
enum class InputId { jpeg, png, gif, webp, tiff, heif, jxl, pnm, bmp, dds, im, msp, magick };

struct OutputFormat {
  std::string_view key;        // the preset's "out_format"
  std::string_view extension;  // of the output files, with the dot
  std::string_view label;      // shown in the window's list
  bool alpha = false;          // keeps transparency; other formats are laid over white
  bool animated = false;       // writes animations; other formats take the first frame
  bool has_quality = false;    // uses the preset's quality
  bool metadata = false;       // carries EXIF and XMP (an author and a copyright)
  bool exif_as_xmp = false;    // keeps them as tags of its own, and the EXIF in its XMP too
  // The memory writing a picture of width x height holds at once, the
  // finished frame included.
  std::uint64_t (*held)(int width, int height) = nullptr;
  // Writes one 8-bit RGBA picture to `path` (a temporary file of the
  // caller's), with the encoder quality 1..100 and the metadata (ignored by
  // formats that carry none; empty: none, the bytes as without it). Throws.
  void (*write_still)(const vips::VImage& rgba, const std::filesystem::path& path, int quality,
                      const EmbeddedMetadata& meta) = nullptr;
  // The animation writer for `path` (formats that animate), frames of
  // width x height looping `loop` times (0: for ever). Throws.
  std::unique_ptr<AnimationWriter> (*animation)(const std::filesystem::path& path, int width, int height, int loop,
                                                int quality, const EmbeddedMetadata& meta) = nullptr;
  // The input format its files are read back as: a source of that format
  // keeps it under the "keep" key.
  InputId input = InputId::png;
};

// The out_format key that writes each output in its source's format.
inline constexpr std::string_view KEEP_FORMAT = "keep";

// The encoder quality of a preset's quality: truncated toward zero, within 1 to 100.
int quality_of(double quality);

// Every output format, in the window's order.
const std::vector<OutputFormat>& output_formats();

// The row of `key`; null for a key no row has.
const OutputFormat* find_output_format(std::string_view key);

// The row of `key`; throws "unknown format: KEY" for a key no row has.
const OutputFormat& output_format(std::string_view key);

// How an input format is read.
enum class Reader {
  library,  // the image library, by content
  rows,     // a row decoder of our own (`rows`)
  dds,      // the DDS decoder of our own, the picture whole
  apng,     // the animated PNG reader of our own (a PNG that does not animate goes to the library)
};

struct InputFormat {
  InputId id = InputId::magick;
  std::string_view name;
  std::vector<std::string_view> extensions;  // lower case, with the dot
  Reader reader = Reader::library;
  // The reader of our own knows the file by its first bytes (64 KiB at most).
  bool (*recognise)(std::string_view head) = nullptr;
  std::unique_ptr<decode::RowDecoder> (*rows)(std::string_view file) = nullptr;
  // The image library's loaders that read it (class names; their subclasses too).
  std::vector<const char*> loaders;
  bool animated = false;   // may hold several frames (or pages) that make an animation
  bool unlimited = false;  // its library loader has a size cap of its own, lifted
  bool metadata = false;   // may carry EXIF and XMP
  // The image library's loader (its name) of a file this row knows by its
  // first bytes: called directly, without asking every loader in turn.
  bool (*signature)(std::string_view head) = nullptr;
  const char* load = nullptr;
};

// Every input format, in the order files are recognised.
const std::vector<InputFormat>& input_formats();

// The row of the image library's loader `loader` (its class name); null
// when no row lists it.
const InputFormat* input_format_of_loader(std::string_view loader);

// The row whose library loader reads a file that begins with `head` (its
// signature); null when no row knows those bytes.
const InputFormat* input_format_by_signature(std::string_view head);

// The image library's loader of the file at `path` (whose first bytes are
// `head`), put in `loader`, and its row: the one the signature names, else
// the first loader that says it reads the file (the library's modules
// loaded first). Null when none does, or when no row takes that loader.
const InputFormat* library_format_of(const std::string& path, std::string_view head, std::string& loader);

// True when the extension of the path's last component belongs to an input row.
bool is_supported_input(const std::string& path);

// The input format of the file at `path`, known by its content as the
// pipeline knows it (its first bytes, then the image library's loaders);
// null when no row takes it or it cannot be read.
const InputFormat* input_format_of_file(const std::string& path);

// The output format of the "keep" key for a source of input format `in`
// (`head`: the file's first bytes, which tell AVIF from other HEIF
// pictures): the row that writes that format, PNG when none does.
const OutputFormat& same_format_as(const InputFormat& in, std::string_view head);

// The output format a source is written in under the out_format `key`: the
// row of the key, or for "keep" the source's own format (by its content; by
// its extension when it cannot be read, PNG when that says nothing). Throws
// "unknown format: KEY" for a key no row has.
const OutputFormat& output_format_for(const std::string& src, std::string_view key);

// True when `key` is an output key or "keep".
bool is_output_key(std::string_view key);

// The output keys joined by `separator` ("png, jpg, ..., keep"), and the input
// extensions as file-name patterns ("*.jpg *.jpeg ..."): for help texts and
// file filters.
std::string output_format_keys(std::string_view separator = ", ");
std::string input_patterns();

}  // namespace trellin::processing
