// BMP writer of our own, on a plain pixel buffer.
#pragma once

#include <cstdint>
#include <filesystem>

namespace trellin::processing {

// 24-bit bottom-up BMP of 8-bit RGB pixels, with a BITMAPINFOHEADER and no
// resolution. Throws for a picture too large for the format.
void write_bmp(const std::filesystem::path& path, const std::uint8_t* rgb, int width, int height);

}  // namespace trellin::processing
