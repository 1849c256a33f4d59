// JPEG XL writer: the image library's JPEG XL saver. Include only from .cpp
// files: libvips pulls in GLib.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// An 8-bit RGBA picture as JPEG XL (alpha kept where a pixel is not opaque)
// at the given quality, 1 to 100 on the scale of our JPEG output: the same
// number gives about the same fidelity in fewer bytes. Without metadata the
// file is the bare code stream; with it, the code stream goes into the
// format's box container after an "Exif" and an "xml " box. Throws.
void write_jxl(const vips::VImage& rgba, const std::filesystem::path& path, int quality,
               const EmbeddedMetadata& meta = {});

// What the encoder holds for a picture of width x height.
std::uint64_t jxl_memory(int width, int height);

}  // namespace trellin::processing
