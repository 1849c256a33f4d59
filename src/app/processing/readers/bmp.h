// BMP/DIB pictures with a Windows header, uncompressed or with bit fields,
// read row by row. Throws std::runtime_error on a malformed file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

// Uncompressed and bit-field BMP/DIB with a Windows header; other variants
// (RLE, OS/2, embedded JPEG or PNG) answer false and go to the image library.
bool is_own_bmp(std::string_view head);
std::unique_ptr<RowDecoder> bmp_rows(std::string_view data);
Raster decode_bmp(std::string_view data);

}  // namespace trellin::processing::decode
