// The preset's fields, each described once: its key, what JSON it takes
// (kind, allowed values or range), its default, its group, the catalogue keys
// of its label and tool tip, and whether the command line offers it. The
// default record, every check of a value (a settings file, a backup,
// --preset-file, --set), the command line's help and --list-fields, and the
// window's rows ask this table; a new field is a row here plus its use.
//
// The table's order is the record's order: a record written by default_preset
// keeps its keys, their order and their JSON types as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trellin::config {

using Json = nlohmann::ordered_json;

// Every field, in record order.
enum class Field {
  id, name, wm_file, wm_anchor,
  wm_margin_x, wm_margin_x_basis, wm_margin_y, wm_margin_y_basis,
  wm_size_pct, wm_basis, out_basis, wm_angle,
  wm_opacity, resize_enabled, resize_mode, resize_px,
  shrink_only, out_format, quality, suffix,
  wm_kind, wm_text, wm_font, wm_text_color,
  wm_tile, wm_tile_gap, wm_centre_margins,
  meta_mode, meta_author, meta_copyright, name_template,
  wm_visible, wm_layers,
  frame_enabled, frame_mode, frame_sides_pct, frame_bottom_pct,
  frame_color, frame_text, frame_font, frame_text_color,
  mark_enabled, mark_text, mark_key, mark_strength,
};

// What JSON a field takes.
enum class FieldKind {
  text,    // a string (some fields check it further)
  choice,  // one of the strings of `choices`
  number,  // a finite number from `min` to `max`
  whole,   // a whole number from `min` to `max` (stored as an integer)
  flag,    // true or false
  colour,  // "#RRGGBB"
  marks,   // an array of the preset's further marks (config/marks.h)
};

// Where the window shows a field.
enum class FieldGroup { preset, watermark, output, resize, metadata, frame };

struct FieldSpec {
  Field field;
  std::string_view key;
  FieldKind kind;
  FieldGroup group;
  Json fallback;                     // the default (id, mark_key: "", a record gets a fresh one)
  std::vector<std::string> choices;  // choice: the allowed values, in the window's order
  std::string_view choice_label;     // choice: catalogue key of a value's name, less the value ("anchor_")
  double min = 0, max = 0;           // number and whole
  std::string_view unit;             // number and whole: what the number counts, for the help
  std::string_view takes;            // text: what it takes, when more than "a text"
  std::string_view label;            // catalogue key of its label
  std::string_view tip;              // catalogue key of its tool tip
  bool offered = true;               // listed by --help and --list-fields for --set
};

// The table, in record order.
const std::vector<FieldSpec>& preset_fields();
const FieldSpec& spec_of(Field field);
std::string_view key_of(Field field);
// The field of `key`; null for a key the record does not hold.
const FieldSpec* find_field(std::string_view key);

// What the field takes, as the help and the messages say it ("one of tl, tc,
// tr, ...", "a whole number from 1 to 100", "true or false").
std::string takes_text(const FieldSpec& spec);

// Why `value` is not a value the field can take, naming the field and what it
// takes ("wm_anchor takes one of tl, tc, ..., not zz"); empty when it is one.
// The value is named as `as_given` (what the user typed) or else as JSON.
std::string field_problem(const FieldSpec& spec, const Json& value,
                          std::optional<std::string_view> as_given = std::nullopt);
// The same by key; empty for a key the record does not hold.
std::string field_problem(std::string_view key, const Json& value);

// A preset holds at most this many marks: the first in the flat wm_* fields,
// the others in wm_layers.
inline constexpr int MAX_MARKS = 8;

// True for the fields each mark of a preset holds for itself: the watermark
// group (wm_layers, which holds the further marks, aside).
bool is_mark_field(const FieldSpec& spec);
// The key of a mark field in an object of wm_layers: the field's own key,
// except "visible" for wm_visible.
std::string_view layer_key(const FieldSpec& spec);
// The mark field of a wm_layers object's key; null for any other key.
const FieldSpec* find_layer_field(std::string_view key);
// Why `value` cannot be wm_layers, naming the mark and its field
// ("wm_layers[1].wm_anchor takes one of tl, ..., not zz"); empty when it can.
std::string layers_problem(const Json& value);

// The anchors of the grid in order (left to right, top to bottom): the
// column of anchor i is i % 3, its row i / 3. wm_anchor also takes
// AUTO_ANCHOR, which the pipeline turns into a corner for each file.
const std::vector<std::string>& anchor_keys();
inline constexpr std::string_view AUTO_ANCHOR = "auto";

}  // namespace trellin::config
