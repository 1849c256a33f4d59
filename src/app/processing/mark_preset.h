// The preset's invisible mark as a batch writes it: the code each file gets
// (mark_text with its variables filled in through the one variable
// registry), why a file's mark cannot be written (said before the run, as a
// Problem), and the mark added to an output frame. The mark itself is
// invisible_mark.h; this is where the preset meets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/preset.h"
#include "app/failure.h"

namespace trellin::processing {

class VariableContext;

// True when the preset writes the invisible mark.
bool mark_on(const config::Preset& s);

// The code of the file of `context` (its source, its place in the batch):
// the preset's mark_text with the variables of Template::mark filled in.
std::string mark_code_for(const VariableContext& context);
// The same for the n-th source `src` of a batch (from 1).
std::string mark_code_for(const config::Preset& s, const std::string& src, std::size_t n);

// Why `code` cannot be written with the preset's mark (fail_mark_key,
// fail_mark_code_empty, fail_mark_code_long, fail_mark_code_chars); empty
// when it can, or when the mark is off.
Problem mark_refusal(const config::Preset& s, std::string_view code);

// Adds the preset's mark of `code` to 8-bit pixels (1 to 4 interleaved bands)
// in place; nothing when the mark is off. Throws Failed with mark_refusal's
// problem.
void add_mark(std::uint8_t* pixels, int width, int height, int bands, const config::Preset& s, std::string_view code);

}  // namespace trellin::processing
