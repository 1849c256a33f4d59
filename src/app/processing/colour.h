// ICC colour profiles. Outputs carry no profile, so every output is read as
// sRGB: a source tagged with another profile must be converted to sRGB first.
// Plain C++ over lcms2; the conversion itself runs in image_ops.
#pragma once

#include <cstddef>

namespace trellin::processing::colour {

// What a profile's colour space must be for an image's colour bands.
enum class Space { grey, rgb, cmyk };

// True when `icc` is a usable profile of the image's colour space that is not
// sRGB (recognised by its primaries and tone curves, not by its name). A
// damaged profile, one of another colour space, a device link and an sRGB
// profile all answer false: the numbers are taken as they are.
bool needs_conversion(const void* icc, std::size_t size, Space space);

}  // namespace trellin::processing::colour
