// PNG writer of our own, on plain pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// PNG of 8-bit RGBA pixels (stored as RGB when every pixel is opaque).
// `level`: libdeflate compression level (1 to 12). The metadata goes into an
// eXIf chunk (EXIF) and an uncompressed iTXt "XML:com.adobe.xmp" (XMP)
// before the image data.
void write_png(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
               int level, const EmbeddedMetadata& meta = {});

}  // namespace trellin::processing
