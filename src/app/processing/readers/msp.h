// MSP (Microsoft Paint 1.x and 2.x) pictures, read row by row: 1 bit per
// pixel, a set bit is white. Throws std::runtime_error on a malformed file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/processing/readers/raster.h"

namespace trellin::processing::decode {

bool is_msp(std::string_view head);
std::unique_ptr<RowDecoder> msp_rows(std::string_view data);
Raster decode_msp(std::string_view data);

}  // namespace trellin::processing::decode
