// WebP writers of our own (libwebp), on plain pixel buffers: still pictures
// and animations written frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/processing/writers/animation.h"
#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// Lossy WebP of 8-bit RGBA pixels, alpha kept, the given quality and method;
// the metadata in EXIF and XMP chunks (an extended file).
void write_webp(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
                int quality, int method, const EmbeddedMetadata& meta = {});

// Animated WebP written frame by frame into `path` at finish(): memory
// stays near one frame.
class WebpAnimWriter final : public AnimationWriter {
 public:
  WebpAnimWriter(const std::filesystem::path& path, int width, int height, int loop, int quality, int method,
                 const EmbeddedMetadata& meta = {});
  ~WebpAnimWriter() override;
  WebpAnimWriter(const WebpAnimWriter&) = delete;
  WebpAnimWriter& operator=(const WebpAnimWriter&) = delete;
  void add_frame(const std::uint8_t* rgba, int delay_ms) override;
  void finish() override;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing
