// The marks of a preset. A preset holds up to MAX_MARKS marks, drawn in
// order (the first at the bottom): the first in the flat wm_* fields, as
// every preset has always stored its one mark, the others in wm_layers as
// objects with the same keys ("visible" for wm_visible; a missing key takes
// its default).
//
// A mark is handed out as a whole preset: the preset with that mark's fields
// in its flat wm_* fields and no further marks, so that everything that draws,
// places or stores one mark works on it unchanged.
#pragma once

#include <vector>

#include "app/config/preset.h"

namespace trellin::config {

// How many marks `p` holds (at least 1: the flat fields are always a mark);
// objects of wm_layers past MAX_MARKS - 1, and a wm_layers that is no array,
// do not count.
int mark_count(const Preset& p);

// Mark `index` (0 to mark_count - 1) of `p`, as a preset. A value of a
// further mark that its field cannot take reads as the field's default
// (the window's rule), except a text, which is refused when it is drawn.
Preset mark_at(const Preset& p, int index);

// Every mark of `p` in drawing order, hidden ones included.
std::vector<Preset> marks_of(const Preset& p);

// Writes the mark fields of `mark` into mark `index` of `p` (index ==
// mark_count appends one, while fewer than MAX_MARKS). Throws
// std::out_of_range for any other index.
void set_mark(Preset& p, int index, const Preset& mark);

// Removes mark `index`; the marks after it move up (removing the first makes
// the second one the flat fields). The only mark is reset to the defaults.
void erase_mark(Preset& p, int index);

// Swaps marks `a` and `b` (drawing order).
void swap_marks(Preset& p, int a, int b);

// A fresh mark: every mark field at its default, of kind "image" or "text".
Preset new_mark(bool text);

}  // namespace trellin::config
