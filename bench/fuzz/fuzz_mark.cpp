// libFuzzer harness for the invisible mark's detector: the first four bytes
// give a plane's width and height (each 1 to 1023), the rest its luminance
// (repeated to fill it). Built by bench/fuzz/run for the target "mark".
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/processing/invisible_mark.h"

namespace mark = trellin::processing::mark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const int width = 1 + ((data[0] | data[1] << 8) & 1023);
  const int height = 1 + ((data[2] | data[3] << 8) & 1023);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = data[4 + i % (size - 4)];
  static const mark::Key key = *mark::parse_key("00112233445566778899aabbccddeeff");
  const mark::Detection d = mark::detect(luma.data(), width, height, key);
  if (d.found && d.code.empty()) __builtin_trap();  // a code found is never empty
  return 0;
}
