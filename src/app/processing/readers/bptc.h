// BC6H and BC7 blocks (16 bytes for 4 x 4 pixels), decoded to 8-bit RGBA.
#pragma once

#include <cstdint>

namespace trellin::processing::decode {

// One BC7 block into 16 RGBA pixels, row by row. A block in the reserved mode
// decodes to transparent black, as the format asks.
void bc7_block(const std::uint8_t* block, std::uint8_t out[16][4]);

// One BC6H block into 16 RGBA pixels, row by row: the half floats it holds
// are clamped to 0..1 and scaled to 0..255; alpha is opaque. Reserved modes
// decode to black.
void bc6h_block(const std::uint8_t* block, bool is_signed, std::uint8_t out[16][4]);

}  // namespace trellin::processing::decode
