// The preset record: one named set of processing settings.
//
// A record is kept as an ordered JSON object so that every field keeps its
// stored JSON type and position; the typed reads below apply the fallbacks
// and conversions that the readers of a field expect.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trellin::config {

using Json = nlohmann::ordered_json;

// The nine characters a filename suffix may not contain.
inline constexpr std::u32string_view INVALID_FILENAME_CHARS = U"<>:\"/\\|?*";

// The field names, in record order: the 20 of the first records, then the six
// of text and tiled watermarks (a record stored without them takes their
// defaults and behaves as before). Then wm_centre_margins (false): true when the watermark was placed by hand in a middle
// cell, where a centred axis then shifts by its margin. Last, the metadata
// written into outputs and the output name's template.
inline constexpr std::string_view PRESET_FIELDS[] = {
    "id",           "name",           "wm_file",     "wm_anchor",
    "wm_margin_x",  "wm_margin_x_basis", "wm_margin_y", "wm_margin_y_basis",
    "wm_size_pct",  "wm_basis",       "out_basis",   "wm_angle",
    "wm_opacity",   "resize_enabled", "resize_mode", "resize_px",
    "shrink_only",  "out_format",     "quality",     "suffix",
    "wm_kind",      "wm_text",        "wm_font",     "wm_text_color",
    "wm_tile",      "wm_tile_gap",    "wm_centre_margins",
    "meta_mode",    "meta_author",    "meta_copyright", "name_template",
};

// The output name's template by default: today's names, source name + suffix.
inline constexpr std::string_view DEFAULT_NAME_TEMPLATE = "{file}{suffix}";

inline constexpr std::string_view DEFAULT_WM_FONT = "Noto Sans CJK JP";

// The watermark fields beyond the image, read with their fallbacks: a value
// outside its list is taken as the default.
struct WatermarkStyle {
  bool text = false;                 // wm_kind "text"; anything else is "image"
  std::string content;               // wm_text
  std::string font{DEFAULT_WM_FONT};  // wm_font
  unsigned char rgb[3] = {255, 255, 255};  // wm_text_color "#RRGGBB"
  bool tile = false;                 // wm_tile
  double tile_gap = 50.0;            // wm_tile_gap, 0 to 500
};

bool is_preset_field(std::string_view key);

// Empty in the store's sense: missing, null, false, 0, "", [] or {}.
bool is_empty(const Json* value);
bool is_empty(const Json& value);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string fresh_id();

class Preset {
 public:
  Preset();  // an empty object; use default_preset() for a usable record

  const Json& json() const { return fields_; }
  Json& json() { return fields_; }

  bool has(std::string_view key) const;
  const Json* find(std::string_view key) const;
  void set(std::string_view key, Json value);

  // Typed reads. The *required* forms throw std::runtime_error when the key is
  // missing or its value does not convert.
  std::string text(std::string_view key) const;            // must be text
  std::string text_or(std::string_view key, std::string_view fallback) const;  // non-text -> fallback
  double real(std::string_view key) const;                 // numbers, booleans, numeric text
  double real_or(std::string_view key, double fallback) const;  // missing -> fallback
  long long whole(std::string_view key) const;             // real() truncated toward zero
  bool flag(std::string_view key) const;                   // truthiness; missing -> error
  bool flag_or(std::string_view key, bool fallback) const; // missing -> fallback
  // True when the field is text equal to `literal`.
  bool equals(std::string_view key, std::string_view literal) const;

  // Convenience reads of the identity fields (non-text gives "").
  std::string id() const { return text_or("id", ""); }
  std::string name() const { return text_or("name", ""); }
  std::string wm_file() const { return text_or("wm_file", ""); }
  WatermarkStyle wm_style() const;

  bool operator==(const Preset& other) const { return fields_ == other.fields_; }

 private:
  Json fields_;
};

// A new record with every field at its default and a fresh id.
Preset default_preset(std::string_view name);

// "#RRGGBB" (either case) as three bytes; false for any other text.
bool parse_colour(std::string_view text, unsigned char rgb[3]);

// The longest author or copyright text a preset writes.
inline constexpr std::size_t MAX_META_BYTES = 1000;

// The longest watermark text: rendering costs grow about with the square of
// its length, so a text is bounded before it is drawn.
inline constexpr std::size_t MAX_TEXT_CHARS = 2000;  // code points, line breaks not counted
inline constexpr std::size_t MAX_TEXT_LINES = 100;

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// True when the text draws nothing: empty, or only white space (any kind,
// the no-break and ideographic spaces included) and invisible characters
// (zero-width spaces and joiners, direction marks, the byte-order mark,
// variation selectors, the soft hyphen). Invalid UTF-8 is not blank.
bool is_blank_text(std::string_view text);

// Why `text` cannot be a watermark text ("the text is not valid UTF-8",
// "the text is too long: at most N characters", "the text has too many
// lines: at most N"); empty when it can.
std::string text_problem(std::string_view text);

// `text` (valid UTF-8) cut to its first MAX_TEXT_LINES lines and
// MAX_TEXT_CHARS characters.
std::string clip_text(std::string_view text);

// The fields whose stored values are read with a fallback: the watermark
// style (WatermarkStyle), the metadata ("strip", empty texts) and the name
// template (DEFAULT_NAME_TEMPLATE).
inline constexpr std::string_view FALLBACK_FIELDS[] = {"wm_kind",     "wm_text",     "wm_font",
                                                       "wm_text_color", "wm_tile",   "wm_tile_gap",
                                                       "meta_mode",   "meta_author", "meta_copyright",
                                                       "name_template"};

// Why `value` is not a valid value of the field `field`, naming the
// field and what it takes ("wm_tile takes true or false, not 1"); empty when
// it is valid or the field is not one of FALLBACK_FIELDS. A font is valid whenever it
// is text: whether fontconfig knows it is the processing's concern. wm_text
// is also checked with text_problem.
std::string field_problem(std::string_view field, const Json& value);

// `text` without the characters of INVALID_FILENAME_CHARS and without control
// characters (a NUL would cut an output name short); nothing else changes.
std::string sanitize_suffix(std::string_view text);

// Turns one preset object read from a file into a record: unknown members are
// dropped, missing ones take their defaults, known ones are taken over whatever
// their JSON type.
Preset merge_preset(const Json& object);

}  // namespace trellin::config
