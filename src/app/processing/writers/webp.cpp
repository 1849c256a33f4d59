// WebP encoders on libwebp: still images and animations fed frame by frame.
// The image data and the metadata given (EXIF and XMP chunks); no ICC chunk.
#include <webp/encode.h>
#include <webp/mux.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "app/fsutil.h"
#include "app/processing/writers/webp.h"

namespace trellin::processing {

namespace {

// WebPConfigInit fails when the library's ABI does not match the headers the program was built
// with, hence the wording of the error. Quality and method are not range-checked here; WebPEncode
// validates the config and fails on values it does not accept.
WebPConfig make_config(int quality, int method) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw std::runtime_error("WebP encoder version mismatch");
  config.quality = static_cast<float>(quality);
  config.method = method;
  config.lossless = 0;
  return config;
}

// Owns one libwebp picture for the length of a scope, so the pixel memory that the import
// allocates is freed on throwing paths too.
struct Picture {
  WebPPicture pic;
  Picture(const std::uint8_t* rgba, int width, int height) {
    if (!WebPPictureInit(&pic)) throw std::runtime_error("WebP encoder version mismatch");
    // Must be set before the import, which fills either the ARGB or the YUV planes according to
    // this flag.
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    // The stride is width * 4, so rows must be packed without padding: at width 100, each row
    // starts 400 bytes after the one before.
    if (!WebPPictureImportRGBA(&pic, rgba, width * 4)) throw std::runtime_error("out of memory");
  }
  ~Picture() { WebPPictureFree(&pic); }
};

void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, size_t size);

// Writes the encoded file, with the metadata's chunks added when there are any.
void write_with_metadata(const std::filesystem::path& path, const std::uint8_t* data, size_t size,
                         const EmbeddedMetadata& meta) {
  // With nothing to embed, the encoder's bytes go out unchanged and no mux is built.
  if (meta.exif.empty() && meta.xmp.empty()) {
    write_bytes(path, data, size);
    return;
  }
  const WebPData image{data, size};
  // The 0 means the mux refers to the caller's bytes instead of copying them. The chunks below are
  // set the same way, so `data` and `meta` must stay alive until the assembly is done.
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 0), WebPMuxDelete);
  if (!mux) throw std::runtime_error("WebP encoding failed");
  const WebPData exif{reinterpret_cast<const std::uint8_t*>(meta.exif.data()), meta.exif.size()};
  const WebPData xmp{reinterpret_cast<const std::uint8_t*>(meta.xmp.data()), meta.xmp.size()};
  // Chunk names are exactly four characters, so the space in "XMP " belongs to the name. An empty
  // block is skipped rather than written as an empty chunk.
  if ((!meta.exif.empty() && WebPMuxSetChunk(mux.get(), "EXIF", &exif, 0) != WEBP_MUX_OK) ||
      (!meta.xmp.empty() && WebPMuxSetChunk(mux.get(), "XMP ", &xmp, 0) != WEBP_MUX_OK)) {
    throw std::runtime_error("WebP encoding failed (metadata)");
  }
  // The assembly allocates this buffer, and it has to be released with WebPDataClear whether the
  // write succeeds or throws.
  WebPData out;
  WebPDataInit(&out);
  if (WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK) throw std::runtime_error("WebP encoding failed (metadata)");
  try {
    write_bytes(path, out.bytes, out.size);
  } catch (...) {
    WebPDataClear(&out);
    throw;
  }
  WebPDataClear(&out);
}

void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw fsutil::failed_with_reason("fail_create_output");
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Flushing before the check brings out errors, such as a full disk, that would otherwise stay in
  // the stream's buffer until the destructor, which reports nothing.
  out.flush();
  if (!out) throw fsutil::failed_with_reason("fail_write_output");
}

}  // namespace

void write_webp(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
                int quality, int method, const EmbeddedMetadata& meta) {
  // Checked before any encoding work; a side of exactly 16383 still passes.
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    throw Failed({"fail_too_large", {{"format", "WebP"}}, "at most 16383 pixels a side"});
  }
  WebPConfig config = make_config(quality, method);
  Picture p(rgba, width, height);
  // Collects the encoded bytes in memory, so the output file is not opened, and an existing one
  // not truncated, until encoding has succeeded. The picture holds a pointer to it, so it must
  // outlive the encode call.
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  p.pic.writer = WebPMemoryWrite;
  p.pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &p.pic)) {
    // A failed encode may have left partial output in the buffer.
    WebPMemoryWriterClear(&writer);
    throw std::runtime_error("WebP encoding failed");
  }
  try {
    write_with_metadata(path, writer.mem, writer.size, meta);
  } catch (...) {
    WebPMemoryWriterClear(&writer);
    throw;
  }
  WebPMemoryWriterClear(&writer);
}

// What the animation carries from one frame to the next. `timestamp` is the start time in
// milliseconds of the next frame, and so also the end of the last one. `enc` is a raw pointer that
// the writer's destructor releases.
struct WebpAnimWriter::State {
  std::filesystem::path path;
  WebPAnimEncoder* enc = nullptr;
  WebPConfig config;
  int width = 0, height = 0;
  int timestamp = 0;
  EmbeddedMetadata meta;
};

WebpAnimWriter::WebpAnimWriter(const std::filesystem::path& path, int width, int height, int loop, int quality,
                               int method, const EmbeddedMetadata& meta)
    : st_(std::make_unique<State>()) {
  st_->path = path;
  st_->meta = meta;
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    throw Failed({"fail_too_large", {{"format", "WebP"}}, "at most 16383 pixels a side"});
  }
  st_->config = make_config(quality, method);
  st_->width = width;
  st_->height = height;
  WebPAnimEncoderOptions opts;
  if (!WebPAnimEncoderOptionsInit(&opts)) throw std::runtime_error("WebP encoder version mismatch");
  opts.anim_params.loop_count = loop;
  opts.anim_params.bgcolor = 0x00000000;
  // Created as the last step: the destructor does not run when a constructor throws, so a throw
  // after this point would leak the encoder.
  st_->enc = WebPAnimEncoderNew(width, height, &opts);
  if (!st_->enc) throw std::runtime_error("out of memory");
}

WebpAnimWriter::~WebpAnimWriter() {
  if (st_->enc) WebPAnimEncoderDelete(st_->enc);
}

// libwebp takes start times, not durations, so delays are summed. Delays of 100 and 50 put the
// frames at 0 and 100 and leave the timestamp at 150. The buffer must have the size given to the
// constructor. Times must not run backwards: after a negative delay the next add fails.
void WebpAnimWriter::add_frame(const std::uint8_t* rgba, int delay_ms) {
  Picture p(rgba, st_->width, st_->height);
  if (!WebPAnimEncoderAdd(st_->enc, &p.pic, st_->timestamp, &st_->config)) {
    throw std::runtime_error(std::string("WebP encoding failed: ") + WebPAnimEncoderGetError(st_->enc));
  }
  st_->timestamp += delay_ms;
}

// The null frame marks the end time, which gives the last frame its duration: with delays of 100
// and 50, the end at 150 makes the second frame last 50 ms. It has to come after the last
// add_frame and before the assembly. The output file is first opened here.
void WebpAnimWriter::finish() {
  if (!WebPAnimEncoderAdd(st_->enc, nullptr, st_->timestamp, nullptr)) {
    throw std::runtime_error("WebP encoding failed");
  }
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(st_->enc, &data)) throw std::runtime_error("WebP encoding failed");
  try {
    write_with_metadata(st_->path, data.bytes, data.size, st_->meta);
  } catch (...) {
    WebPDataClear(&data);
    throw;
  }
  WebPDataClear(&data);
}

}  // namespace trellin::processing
