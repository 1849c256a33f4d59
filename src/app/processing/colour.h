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

// Converts `count` 8-bit pixels in place from the profile to sRGB (relative
// colorimetric), `channels` 3 (RGB) or 4 (RGBA, alpha kept). For profiles
// needs_conversion() accepts as RGB; false when lcms2 cannot build the
// transform (the pixels are left as they are). Transforms are kept for the
// next pictures with the same profile; any thread may call this.
bool to_srgb(const void* icc, std::size_t size, unsigned char* pixels, std::size_t count, int channels);

}  // namespace trellin::processing::colour
