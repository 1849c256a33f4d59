// PNG writer of our own, on plain pixel buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace trellin::processing {

// PNG of 8-bit RGBA pixels (stored as RGB when every pixel is opaque).
// `level`: libdeflate compression level (1 to 12).
void write_png(const std::filesystem::path& path, const std::uint8_t* rgba, int width, int height,
               int level);

}  // namespace trellin::processing
