// The preset record: one named set of processing settings.
//
// A record is kept as an ordered JSON object so that every field keeps its
// stored JSON type and position; the typed reads below apply the fallbacks
// and conversions that the readers of a field expect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config/fields.h"

namespace trellin::config {

// The nine characters a filename suffix may not contain.
inline constexpr std::u32string_view INVALID_FILENAME_CHARS = U"<>:\"/\\|?*";

// The output name's template by default: today's names, source name + suffix.
inline constexpr std::string_view DEFAULT_NAME_TEMPLATE = "{file}{suffix}";

inline constexpr std::string_view DEFAULT_WM_FONT = "Noto Sans CJK JP";

// The text of a frame's strip by default: the camera's data of the photo.
inline constexpr std::string_view DEFAULT_FRAME_TEXT = "{model}  {focal}  {aperture}  {shutter}  {iso}";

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

  // The same reads by field.
  bool has(Field f) const { return has(key_of(f)); }
  const Json* find(Field f) const { return find(key_of(f)); }
  void set(Field f, Json value) { set(key_of(f), std::move(value)); }
  std::string text(Field f) const { return text(key_of(f)); }
  std::string text_or(Field f, std::string_view fallback) const { return text_or(key_of(f), fallback); }
  double real(Field f) const { return real(key_of(f)); }
  double real_or(Field f, double fallback) const { return real_or(key_of(f), fallback); }
  long long whole(Field f) const { return whole(key_of(f)); }
  bool flag(Field f) const { return flag(key_of(f)); }
  bool flag_or(Field f, bool fallback) const { return flag_or(key_of(f), fallback); }
  bool equals(Field f, std::string_view literal) const { return equals(key_of(f), literal); }

  // The window's rule: the field's value when the field can take it
  // (field_problem), else its default.
  const Json& usable(Field f) const;
  std::string usable_text(Field f) const;  // text, choice and colour fields
  double usable_number(Field f) const;     // number and whole fields
  int usable_whole(Field f) const;         // whole fields
  bool usable_flag(Field f) const;         // flag fields

  // Convenience reads of the identity fields (non-text gives "").
  std::string id() const { return text_or(Field::id, ""); }
  std::string name() const { return text_or(Field::name, ""); }
  std::string wm_file() const { return text_or(Field::wm_file, ""); }
  WatermarkStyle wm_style() const;

  bool operator==(const Preset& other) const { return fields_ == other.fields_; }

 private:
  Json fields_;
};

// Gives a record without an invisible-mark key (a new one, or one written
// before the mark existed) a fresh random key; a key it has stays.
void give_mark_key(Preset& p);

// A new record with every field at its default (preset_fields()), a fresh id,
// a fresh mark key and the name `name`.
Preset default_preset(std::string_view name);

// "#RRGGBB" (either case) as three bytes; false for any other text.
bool parse_colour(std::string_view text, unsigned char rgb[3]);

// The longest invisible-mark text (its code is at most 8 characters once its
// variables are filled in).
inline constexpr std::size_t MAX_MARK_TEXT_BYTES = 200;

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

// `text` without the characters of INVALID_FILENAME_CHARS and without control
// characters (a NUL would cut an output name short); nothing else changes.
std::string sanitize_suffix(std::string_view text);

// Turns one preset object read from a file into a record: unknown members are
// dropped, missing ones take their defaults, known ones are taken over whatever
// their JSON type (the record loads as stored; reads apply the window's rule).
Preset merge_preset(const Json& object);

// The fields of `p` whose values the field cannot take, each with why and
// the value read instead (Preset::usable: the default).
struct ReplacedValue {
  const FieldSpec* spec;
  std::string why;
  Json used;
};
std::vector<ReplacedValue> unusable_fields(const Preset& p);

}  // namespace trellin::config
