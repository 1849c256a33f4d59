// IM pictures, read row by row: a text header of "Key: value" lines, an
// optional palette, rows from the bottom up. Throws std::runtime_error on a
// malformed file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

bool is_im(std::string_view head);
std::unique_ptr<RowDecoder> im_rows(std::string_view data);
Raster decode_im(std::string_view data);

}  // namespace trellin::processing::decode
