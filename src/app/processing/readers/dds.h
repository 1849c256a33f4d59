// DDS pictures, decoded whole. Throws std::runtime_error on a malformed or
// unsupported file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

// DDS: the first picture at its largest size. BC1 to BC5 (BC4 and BC5
// signed or unsigned; BC4 shown grey, BC5 as red and green), BC6H (signed or
// unsigned, its values clamped to 0..1) and BC7, with or without the DX10
// header (the _SRGB and TYPELESS forms included), and uncompressed pictures
// described by bit masks (RGB, RGBA, luminance, luminance with alpha, alpha).
// `reserve(bytes)`, when given, is told what the picture will hold before it
// is allocated (and may throw).
bool is_dds(std::string_view head);
Raster decode_dds(std::string_view data, const std::function<void(std::uint64_t bytes)>& reserve = {});

}  // namespace trellin::processing::decode
