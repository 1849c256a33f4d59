/*
 * Describes every preset field in one table (JSON key, kind, default, range or choices) and judges
 * JSON values against it. The table is built once, on first use, in the order of the Field
 * enumeration, so that spec_of can index it by number while lookups by key walk through it.
 * field_problem chooses the check by the field's kind and returns an empty string for a good
 * value, otherwise a message saying what is wrong. For the array of further marks it hands over to
 * layers_problem, which calls it back for each member of each mark; as that array is not itself a
 * mark field, the recursion ends there.
 */
#include "app/config/fields.h"

#include <charconv>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "app/app.h"
#include "app/config/preset.h"
#include "app/processing/formats.h"
#include "app/processing/invisible_mark.h"

namespace trellin::config {

namespace {

// Built from the list of output formats, so a format added there becomes a valid choice here
// without a second edit.
std::vector<std::string> output_format_choices() {
  std::vector<std::string> keys;
  for (const processing::OutputFormat& f : processing::output_formats()) keys.emplace_back(f.key);
  keys.emplace_back(processing::KEEP_FORMAT);
  return keys;
}

const std::vector<std::string> SIDES = {"width", "height"};

std::vector<FieldSpec> make_table() {
  using K = FieldKind;
  using G = FieldGroup;
  // `takes` is the phrase that messages use for the expected value; when it is empty, takes_text
  // says "a text".
  auto text = [](Field f, std::string_view key, G group, Json fallback, std::string_view label,
                 std::string_view takes = {}) {
    FieldSpec s{f, key, K::text, group, std::move(fallback)};
    s.label = label;
    s.takes = takes;
    return s;
  };
  // The default is not compared with `values`, so each entry has to name one of its own choices.
  auto choice = [](Field f, std::string_view key, G group, std::string_view fallback, std::vector<std::string> values,
                   std::string_view label, std::string_view value_label) {
    FieldSpec s{f, key, K::choice, group, std::string(fallback)};
    s.choices = std::move(values);
    s.label = label;
    s.choice_label = value_label;
    return s;
  };
  // Both bounds belong to the range. Defaults are written 10.0 for a number but 100 for a whole
  // number, because the Json value keeps that difference when it is printed.
  auto number = [](Field f, std::string_view key, K kind, G group, Json fallback, double min, double max,
                   std::string_view unit, std::string_view label) {
    FieldSpec s{f, key, kind, group, std::move(fallback)};
    s.min = min;
    s.max = max;
    s.unit = unit;
    s.label = label;
    return s;
  };
  auto flag = [](Field f, std::string_view key, G group, bool fallback, std::string_view label) {
    FieldSpec s{f, key, K::flag, group, fallback};
    s.label = label;
    return s;
  };
  constexpr double MARGIN_MAX = 100000.0;
  // The position of an entry is its Field number. A new field has to go in at the same place as in
  // the enumeration, or the check at the end throws.
  std::vector<FieldSpec> t = {
      text(Field::id, "id", G::preset, "", ""),
      text(Field::name, "name", G::preset, "", "preset"),
      text(Field::wm_file, "wm_file", G::watermark, "", "", "the file name of a stored watermark image"),
      choice(Field::wm_anchor, "wm_anchor", G::watermark, "br",
             {"tl", "tc", "tr", "cl", "cc", "cr", "bl", "bc", "br", std::string(AUTO_ANCHOR)}, "wm_position", "anchor_"),
      number(Field::wm_margin_x, "wm_margin_x", K::number, G::watermark, 10.0, -MARGIN_MAX, MARGIN_MAX,
             "percent of wm_margin_x_basis", "wm_margin_x"),
      choice(Field::wm_margin_x_basis, "wm_margin_x_basis", G::watermark, "width", SIDES, "wm_margin_of", "basis_"),
      number(Field::wm_margin_y, "wm_margin_y", K::number, G::watermark, 10.0, -MARGIN_MAX, MARGIN_MAX,
             "percent of wm_margin_y_basis", "wm_margin_y"),
      choice(Field::wm_margin_y_basis, "wm_margin_y_basis", G::watermark, "height", SIDES, "wm_margin_of", "basis_"),
      number(Field::wm_size_pct, "wm_size_pct", K::number, G::watermark, 20.0, 0.1, 500,
             "percent of the output's out_basis", "wm_size"),
      choice(Field::wm_basis, "wm_basis", G::watermark, "width", SIDES, "wm_basis", "basis_"),
      choice(Field::out_basis, "out_basis", G::watermark, "width", SIDES, "out_basis", "basis_"),
      number(Field::wm_angle, "wm_angle", K::number, G::watermark, 0.0, -180, 180, "degrees", "wm_angle"),
      number(Field::wm_opacity, "wm_opacity", K::whole, G::watermark, 100, 0, 100, "percent", "wm_opacity"),
      flag(Field::resize_enabled, "resize_enabled", G::resize, true, "resize_enabled"),
      choice(Field::resize_mode, "resize_mode", G::resize, "long", {"long", "short", "width", "height"}, "resize_mode",
             "mode_"),
      number(Field::resize_px, "resize_px", K::whole, G::resize, 1200, 1, 20000, "pixels", "resize_px"),
      flag(Field::shrink_only, "shrink_only", G::resize, true, "shrink_only"),
      choice(Field::out_format, "out_format", G::output, "png", output_format_choices(), "out_format", ""),
      number(Field::quality, "quality", K::whole, G::output, 85, 1, 100, "", "quality"),
      text(Field::suffix, "suffix", G::output, std::string(DEFAULT_SUFFIX), "suffix"),
      choice(Field::wm_kind, "wm_kind", G::watermark, "image", {"image", "text"}, "wm_kind", "wm_kind_"),
      text(Field::wm_text, "wm_text", G::watermark, "", "wm_text"),
      text(Field::wm_font, "wm_font", G::watermark, std::string(DEFAULT_WM_FONT), "wm_font",
           "the name of a font family"),
      FieldSpec{Field::wm_text_color, "wm_text_color", K::colour, G::watermark, "#FFFFFF"},
      flag(Field::wm_tile, "wm_tile", G::watermark, false, "wm_tile"),
      number(Field::wm_tile_gap, "wm_tile_gap", K::number, G::watermark, 50.0, 0, 500, "percent of the watermark",
             "wm_tile_gap"),
      flag(Field::wm_centre_margins, "wm_centre_margins", G::watermark, false, ""),
      choice(Field::meta_mode, "meta_mode", G::metadata, "strip", {"strip", "rights", "keep"}, "meta_mode", "meta_"),
      text(Field::meta_author, "meta_author", G::metadata, "", "meta_author"),
      text(Field::meta_copyright, "meta_copyright", G::metadata, "", "meta_copyright"),
      text(Field::name_template, "name_template", G::output, std::string(DEFAULT_NAME_TEMPLATE), "name_template",
           "a text such as \"{file}{suffix}\""),
      flag(Field::wm_visible, "wm_visible", G::watermark, true, "wm_visible"),
      FieldSpec{Field::wm_layers, "wm_layers", K::marks, G::watermark, Json::array(), {}, {}, 0, 0, {}, {}, "wm_layers"},
      flag(Field::frame_enabled, "frame_enabled", G::frame, false, "frame_enabled"),
      choice(Field::frame_mode, "frame_mode", G::frame, "inside", {"inside", "outside"}, "frame_mode", "frame_mode_"),
      number(Field::frame_sides_pct, "frame_sides_pct", K::number, G::frame, 2.0, 0, 25,
             "percent of the output's shorter side", "frame_sides_pct"),
      number(Field::frame_bottom_pct, "frame_bottom_pct", K::number, G::frame, 8.0, 0, 40,
             "percent of the output's shorter side", "frame_bottom_pct"),
      FieldSpec{Field::frame_color, "frame_color", K::colour, G::frame, "#FFFFFF"},
      text(Field::frame_text, "frame_text", G::frame, std::string(DEFAULT_FRAME_TEXT), "frame_text"),
      text(Field::frame_font, "frame_font", G::frame, std::string(DEFAULT_WM_FONT), "frame_font",
           "the name of a font family"),
      FieldSpec{Field::frame_text_color, "frame_text_color", K::colour, G::frame, "#202020"},
      flag(Field::mark_enabled, "mark_enabled", G::output, false, "mark_enabled"),
      text(Field::mark_text, "mark_text", G::output, "", "mark_text",
           "a code of up to 8 characters (A-Z, 0-9, '-', space), variables such as {n:00000} allowed"),
      text(Field::mark_key, "mark_key", G::output, "", "mark_key", "32 hexadecimal digits"),
      number(Field::mark_strength, "mark_strength", K::whole, G::output, processing::mark::kDefaultStrength,
             processing::mark::kMinStrength, processing::mark::kMaxStrength, "", "mark_strength"),
  };
  // The colour entries above are built without a label. It has to be set before the loop below,
  // which gives a tool tip only to entries that have one.
  t[static_cast<size_t>(Field::frame_color)].label = "frame_color";
  t[static_cast<size_t>(Field::frame_text_color)].label = "frame_text_color";
  t[static_cast<size_t>(Field::wm_text_color)].label = "wm_text_color";
  // Every field the window shows (one with a label) has its tool tip under
  // "tip_" and its key in the catalogue.
  static std::deque<std::string> tip_keys;  // kept for the table's string views
  for (FieldSpec& s : t) {
    // The tip is made from the key, not the label: wm_size_pct gets "tip_wm_size_pct" although its
    // label is "wm_size". A deque does not move its strings as it grows; in a vector, the views
    // taken earlier could be left dangling.
    if (!s.label.empty()) s.tip = tip_keys.emplace_back("tip_" + std::string(s.key));
  }
  // The id names the record's files; it is never chosen on the command line.
  t[static_cast<size_t>(Field::id)].offered = false;
  // The further marks are edited in the window or written in a preset file.
  t[static_cast<size_t>(Field::wm_layers)].offered = false;
  // Without this check two swapped entries would go unnoticed, and spec_of would return the
  // description, range and default of the wrong field.
  for (size_t i = 0; i < t.size(); ++i) {
    if (static_cast<size_t>(t[i].field) != i) throw std::logic_error("the field table is out of order");
  }
  return t;
}

// A number as the help writes it: "0.1", "500", "-100000".
std::string number_text(double v) {
  // to_chars writes only the digits needed to read the same double back, and ignores the locale:
  // 0.1 gives "0.1", where std::to_string would give "0.100000".
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

// Gives one line without indentation, for quoting in messages. Invalid UTF-8 is replaced, so that
// a bad value can still be reported instead of making dump throw.
std::string as_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Why `text` cannot be the value of the text field `field`; empty when it can.
std::string text_reason(Field field, const std::string& text) {
  switch (field) {
    case Field::wm_text:
    case Field::frame_text:
      return text_problem(text);
    case Field::meta_author:
    case Field::meta_copyright:
      if (!is_valid_utf8(text)) return "the text is not valid UTF-8";
      // The limit counts bytes, not characters: a Japanese character usually takes three bytes in
      // UTF-8.
      if (text.size() > MAX_META_BYTES) return "the text is too long: at most " + std::to_string(MAX_META_BYTES) + " bytes";
      return "";
    case Field::name_template:
      return is_valid_utf8(text) ? "" : "the text is not valid UTF-8";
    case Field::mark_text:
      // Variables are filled in per file; a code without them is checked now.
      if (!is_valid_utf8(text)) return "the text is not valid UTF-8";
      if (text.size() > MAX_MARK_TEXT_BYTES) return "the text is too long: at most " + std::to_string(MAX_MARK_TEXT_BYTES) + " bytes";
      // "{n:00000}" is accepted here whatever it will produce, and so is an empty text; a fixed
      // code such as "AB-12" goes on to code_problem.
      if (text.empty() || text.find('{') != std::string::npos) return "";
      return processing::mark::code_problem(text);
    case Field::mark_key:
      // An empty key has to pass, because it is the field's default in the table.
      return text.empty() || processing::mark::parse_key(text) ? "" : "the key is not 32 hexadecimal digits";
    default:
      // The remaining text fields, such as suffix and the two font names, accept any string.
      return "";
  }
}

}  // namespace

// The static is initialised once even when several threads arrive together. The table is not
// changed afterwards, so the references and pointers to its entries that the functions below hand
// out last as long as the program.
const std::vector<FieldSpec>& preset_fields() {
  static const std::vector<FieldSpec> table = make_table();
  return table;
}

// There is no bounds check: `field` must be a real enumerator, and the index is right because
// make_table has compared the order.
const FieldSpec& spec_of(Field field) { return preset_fields()[static_cast<size_t>(field)]; }

std::string_view key_of(Field field) { return spec_of(field).key; }

// Keys are compared exactly, case included. An unknown key gives nullptr, which callers must test
// for.
const FieldSpec* find_field(std::string_view key) {
  for (const FieldSpec& s : preset_fields()) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// The phrase is worded to follow "takes": wm_opacity gives "a whole number from 0 to 100
// (percent)", and quality, which has no unit, gives "a whole number from 1 to 100".
std::string takes_text(const FieldSpec& s) {
  switch (s.kind) {
    case FieldKind::text:
      return s.takes.empty() ? "a text" : std::string(s.takes);
    case FieldKind::choice: {
      std::string out = "one of ";
      for (size_t i = 0; i < s.choices.size(); ++i) out += (i ? ", " : "") + s.choices[i];
      return out;
    }
    case FieldKind::number:
    case FieldKind::whole: {
      std::string out = s.kind == FieldKind::whole ? "a whole number" : "a number";
      out += " from " + number_text(s.min) + " to " + number_text(s.max);
      if (!s.unit.empty()) out += " (" + std::string(s.unit) + ")";
      return out;
    }
    case FieldKind::flag:
      return "true or false";
    case FieldKind::colour:
      return "a colour as \"#RRGGBB\" (hexadecimal)";
    case FieldKind::marks:
      // The preset's own watermark fields make up its first mark, so the array may hold one fewer
      // than the limit.
      return "an array of at most " + std::to_string(MAX_MARKS - 1) + " objects with the fields of a mark";
  }
  return "";
}

// wm_layers is in the watermark group but is left out here, so a mark cannot contain marks of its
// own.
bool is_mark_field(const FieldSpec& spec) {
  return spec.group == FieldGroup::watermark && spec.field != Field::wm_layers;
}

// Inside a mark, visibility is stored as "visible"; "wm_visible" is an unknown key there. The
// other fields keep the key they have in the preset.
std::string_view layer_key(const FieldSpec& spec) {
  return spec.field == Field::wm_visible ? std::string_view("visible") : spec.key;
}

// Stops at the first problem. An empty array is fine, and so is a mark that lacks fields, as only
// the members present are checked.
std::string layers_problem(const Json& v) {
  const std::string key(key_of(Field::wm_layers));
  if (!v.is_array() || v.size() > static_cast<size_t>(MAX_MARKS - 1)) {
    return key + " takes " + takes_text(spec_of(Field::wm_layers)) + ", not " + as_json(v);
  }
  for (size_t i = 0; i < v.size(); ++i) {
    const Json& mark = v[i];
    const std::string where = key + "[" + std::to_string(i) + "]";
    if (!mark.is_object()) return where + " takes an object with the fields of a mark, not " + as_json(mark);
    for (auto it = mark.begin(); it != mark.end(); ++it) {
      const FieldSpec* spec = find_layer_field(it.key());
      if (!spec) return where + " has no field " + it.key();
      // field_problem starts its message with the table's key, which is swapped for the one in the
      // file. A value of 3 for visibility in the second object gives "wm_layers[1].visible takes
      // true or false, not 3".
      if (std::string why = field_problem(*spec, *it); !why.empty()) {
        // The mark's own key, as the file spells it.
        if (why.compare(0, spec->key.size(), spec->key) == 0) why.replace(0, spec->key.size(), it.key());
        return where + "." + why;
      }
    }
  }
  return "";
}

// Keys of preset fields outside a mark, such as "quality", give nullptr although the table has
// them.
const FieldSpec* find_layer_field(std::string_view key) {
  for (const FieldSpec& s : preset_fields()) {
    if (is_mark_field(s) && layer_key(s) == key) return &s;
  }
  return nullptr;
}

// `as_given` only changes how the refused value is quoted in the closing message, not the verdict.
// The reasons from text_reason and layers_problem return earlier and do not use it.
std::string field_problem(const FieldSpec& s, const Json& v, std::optional<std::string_view> as_given) {
  bool ok = false;
  switch (s.kind) {
    case FieldKind::text:
      if (v.is_string()) {
        const std::string why = text_reason(s.field, v.get_ref<const std::string&>());
        if (!why.empty()) return std::string(s.key) + ": " + why;
        ok = true;
      }
      break;
    case FieldKind::choice:
      if (v.is_string()) {
        // The match is exact, so "BR" is refused where "br" is a choice.
        for (const std::string& c : s.choices) ok = ok || c == v.get_ref<const std::string&>();
      }
      break;
    case FieldKind::number:
    case FieldKind::whole:
      if (v.is_number()) {
        const double d = v.get<double>();
        // A whole number is judged by its value, not by its JSON type: for quality 85.0 passes,
        // while 85.5 and 101 do not.
        ok = std::isfinite(d) && d >= s.min && d <= s.max && (s.kind == FieldKind::number || d == std::trunc(d));
      }
      break;
    case FieldKind::flag:
      ok = v.is_boolean();
      break;
    case FieldKind::colour: {
      unsigned char rgb[3];
      // The parsed components are thrown away; only whether parsing succeeds counts.
      ok = v.is_string() && parse_colour(v.get_ref<const std::string&>(), rgb);
      break;
    }
    case FieldKind::marks:
      // Returned directly, because layers_problem words its own message, with the index of the
      // mark at fault.
      return layers_problem(v);
  }
  if (ok) return "";
  // Reached by a value of the wrong type, out of range or not among the choices: 101 for quality
  // gives "quality takes a whole number from 1 to 100, not 101".
  return std::string(s.key) + " takes " + takes_text(s) + ", not " + (as_given ? std::string(*as_given) : as_json(v));
}

// An unknown key gives an empty string, the same as a good value. A caller that wants to refuse
// unknown keys has to ask find_field.
std::string field_problem(std::string_view key, const Json& value) {
  const FieldSpec* s = find_field(key);
  return s ? field_problem(*s, value) : "";
}

// Depends on AUTO_ANCHOR standing last in the table's list for wm_anchor. A choice added after it
// would bring the automatic anchor into these nine fixed positions.
const std::vector<std::string>& anchor_keys() {
  // The field's values but the last, "auto".
  static const std::vector<std::string> grid(spec_of(Field::wm_anchor).choices.begin(),
                                             spec_of(Field::wm_anchor).choices.end() - 1);
  return grid;
}

}  // namespace trellin::config
