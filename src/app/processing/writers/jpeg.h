// JPEG writer of our own (libjpeg-turbo), on plain pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/processing/writers/embedded_metadata.h"

namespace trellin::processing {

// 8-bit RGBA flattened on white to RGB, rounded exactly.
std::vector<std::uint8_t> flatten_on_white(const std::uint8_t* rgba, size_t pixels);

// Baseline JPEG of 8-bit RGB pixels at the given quality (1 to 100), with
// optimised Huffman tables and the metadata given (EXIF and XMP in APP1
// segments after the JFIF header; each block at most 64 KiB).
void write_jpeg(const std::filesystem::path& path, const std::uint8_t* rgb, int width, int height, int quality,
                const EmbeddedMetadata& meta = {});

}  // namespace trellin::processing
