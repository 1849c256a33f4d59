// GIF files: what the image library does not tell of them. Plain C++ on
// the file's bytes.
#pragma once

#include <string_view>

namespace trellin::processing::decode {

// The loop count stored in a GIF's NETSCAPE (or ANIMEXTS) block; 0 when there is none.
int gif_loop_count(std::string_view data);

}  // namespace trellin::processing::decode
