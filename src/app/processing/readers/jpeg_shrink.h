#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trellin::processing::decode {

// Reads a colour JPEG straight to exactly w x h opaque RGBA pixels (w and h at most
// the file's size): the decoder's own scaling takes the picture down while it
// stays at least twice the target, and a Lanczos-3 filter does the rest as the
// rows arrive, so the full-size picture is never held. Returns nothing for a
// file this path leaves to the general one (not three colour channels);
// throws std::runtime_error for a damaged or truncated file. With `scale_w`
// x `scale_h` (at least w x h), the decoder's scale is the one chosen for that
// size: a picture a little smaller than an output (one in a frame) is decoded
// as that output would be.
std::optional<std::vector<std::uint8_t>> read_jpeg_shrunk(const std::string& path, int w, int h, int scale_w = 0,
                                                          int scale_h = 0);

}  // namespace trellin::processing::decode
