// The preset's invisible mark as a batch writes it: the code each file gets
// (mark_text with its variables filled in), why a file's mark cannot be
// written (said before the run), and the mark added to an output frame.
// The mark itself is invisible_mark.h; this is where the preset meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/preset.h"

namespace trellin::processing {

// The variables a mark text may hold: {n} the source's 1-based place in the
// batch ({n:00000} pads it), {file} the source's name without its extension,
// {preset} the preset's name.
inline constexpr std::string_view MARK_VARIABLES[] = {"n", "file", "preset"};

// True when the preset writes the invisible mark.
bool mark_on(const config::Preset& s);

// The code of `src`, the n-th source of the batch (from 1): the preset's
// mark_text with its variables filled in.
std::string mark_code_for(const config::Preset& s, const std::string& src, std::size_t n);

// Why `code` cannot be written with the preset's mark ("the invisible mark's
// code \"AN1234567\" is longer than 8 characters", "mark_key is not 32
// hexadecimal digits"); empty when it can, or when the mark is off.
std::string mark_refusal(const config::Preset& s, std::string_view code);

// Adds the preset's mark of `code` to 8-bit pixels (1 to 4 interleaved bands)
// in place; nothing when the mark is off. Throws mark_refusal's reason.
void add_mark(std::uint8_t* pixels, int width, int height, int bands, const config::Preset& s, std::string_view code);

}  // namespace trellin::processing
