// What one file may cost: the memory it may hold and the frames an animation
// may have, set once for the process (or read from the environment), checked
// by the readers and the pipeline before they allocate.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace trellin::processing {

// What one file may cost. A file whose decoding or output must hold more
// memory than `memory` fails with "needs about N GB of memory" before it
// allocates; an animation of more than `animation_pixels` (frames times
// canvas area) fails before its first frame.
struct Limits {
  std::uint64_t memory = 0;  // bytes; 0: half the memory available, at most 1.5 GiB
  // About a minute of work on two cores; raise it for longer animations.
  std::uint64_t animation_pixels = 1'000'000'000ull;
};

// The limits in force: those set, else TRELLIN_MEMORY_LIMIT and
// TRELLIN_ANIMATION_LIMIT from the environment, else the defaults.
Limits limits();
void set_limits(const Limits& l);

// "1.5G", "800M", "64K" or a number of bytes (or of pixels); 0 when it is none of these.
std::uint64_t parse_amount(const std::string& text);

// A file refused for the memory it would need.
struct MemoryLimit : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws MemoryLimit ("needs about N GB of memory (the limit is M GB)") when
// `needed` bytes are more than the limit allows.
void check_memory(std::uint64_t needed);

}  // namespace trellin::processing
