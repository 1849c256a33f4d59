// AVIF writer: the image library's HEIF saver with the AV1 encoder. Include
// only from .cpp files: libvips pulls in GLib.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <filesystem>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// An 8-bit RGBA picture as AVIF (alpha kept where a pixel is not opaque) at
// the given quality, 1 to 100 on the scale of our JPEG output: the same
// number gives about the same fidelity in fewer bytes. The metadata given
// goes into the file's EXIF and XMP items (the image library's saver adds the
// resolution, Orientation 1 and the size to the EXIF); nothing else is
// written. Throws.
void write_avif(const vips::VImage& rgba, const std::filesystem::path& path, int quality,
                const EmbeddedMetadata& meta = {});

// What the encoder holds for a picture of width x height.
std::uint64_t avif_memory(int width, int height);

}  // namespace trellin::processing
