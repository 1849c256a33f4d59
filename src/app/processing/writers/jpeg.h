// JPEG writer of our own (libjpeg-turbo), on plain pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace trellin::processing {

// 8-bit RGBA flattened on white to RGB, rounded exactly.
std::vector<std::uint8_t> flatten_on_white(const std::uint8_t* rgba, size_t pixels);

// Baseline JPEG of 8-bit RGB pixels at the given quality (1 to 100), with
// optimised Huffman tables and no metadata.
void write_jpeg(const std::filesystem::path& path, const std::uint8_t* rgb, int width, int height, int quality);

}  // namespace trellin::processing
