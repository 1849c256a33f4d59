/*
 * Reads and writes the settings record, with two levels of strictness over the same JSON. The
 * key-based reads (text, real, whole, flag) convert what is stored and throw when they cannot,
 * while the usable reads test the value with field_problem and fall back to the field table's
 * default. default_preset fills a record from that table, and merge_preset lays a loaded object
 * over such a record without checking its values, so bad values stay stored until a read deals
 * with them or unusable_fields reports them. The rest checks and trims texts, with the UTF-8
 * decoder shared by the validity and blankness tests.
 */
#include "app/config/preset.h"

#include "app/processing/invisible_mark.h"

#include <QUuid>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/app.h"

namespace trellin::config {

bool is_empty(const Json* value) { return value == nullptr || is_empty(*value); }

// Judges by JSON type, not by meaning: the strings "0" and "false" are not empty, so flag() reads
// them as true.
bool is_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<long long>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<unsigned long long>() == 0;
    case Json::value_t::number_float:
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return v.empty();
  }
  return false;
}

std::string fresh_id() {
  return QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
}

void give_mark_key(Preset& p) {
  // is_empty covers a missing key as well as null and "", so each of these gets a new key.
  if (is_empty(p.find(Field::mark_key))) p.set(Field::mark_key, processing::mark::key_hex(processing::mark::random_key()));
}

Preset::Preset() : fields_(Json::object()) {}

bool Preset::has(std::string_view key) const { return find(key) != nullptr; }

// The pointer leads into the record itself. Adding a key can move the stored values, so do not
// keep it across a set().
const Json* Preset::find(std::string_view key) const {
  auto it = fields_.find(std::string(key));
  return it == fields_.end() ? nullptr : &*it;
}

// An existing key keeps its position and only its value changes; a new key goes to the end of the
// record.
void Preset::set(std::string_view key, Json value) { fields_[std::string(key)] = std::move(value); }

namespace {

[[noreturn]] void missing(std::string_view key) {
  throw std::runtime_error("missing setting: " + std::string(key));
}

[[noreturn]] void invalid(std::string_view key) {
  throw std::runtime_error("invalid value for setting: " + std::string(key));
}

// Text must be a number from end to end apart from outer white space: " +12.5 " gives 12.5, "12px"
// fails because parsing stops before the end. The plus sign is skipped by hand because from_chars
// does not accept one.
bool to_real(const Json& v, double& out) {
  if (v.is_number()) {
    out = v.get<double>();
    return true;
  }
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
    return true;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return false;
    const char* first = s.data() + b;
    const char* last = s.data() + e + 1;
    if (*first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
  }
  return false;
}

}  // namespace

std::string Preset::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  if (!v->is_string()) invalid(key);
  return v->get<std::string>();
}

std::string Preset::text_or(std::string_view key, std::string_view fallback) const {
  const Json* v = find(key);
  if (!v || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

double Preset::real(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  double out = 0;
  // from_chars also parses "inf" and "nan", so a successful conversion still needs the finite
  // check.
  if (!to_real(*v, out) || !std::isfinite(out)) invalid(key);
  return out;
}

double Preset::real_or(std::string_view key, double fallback) const {
  // Only a missing key gives the fallback; a value that is present but does not convert throws
  // from real().
  if (!has(key)) return fallback;
  return real(key);
}

long long Preset::whole(std::string_view key) const {
  double r = real(key);
  // The bound lies just under 2^53 (about 9.007e15), where a double still holds every whole number
  // exactly, and it keeps the cast below within range. For example, -2.7 gives -2.
  if (std::fabs(r) > 9.0e15) invalid(key);
  return static_cast<long long>(std::trunc(r));
}

bool Preset::flag(std::string_view key) const {
  const Json* v = find(key);
  if (!v) missing(key);
  return !is_empty(*v);
}

bool Preset::flag_or(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (!v) return fallback;
  return !is_empty(*v);
}

bool Preset::equals(std::string_view key, std::string_view literal) const {
  const Json* v = find(key);
  return v && v->is_string() && v->get_ref<const std::string&>() == literal;
}

Preset default_preset(std::string_view name) {
  Preset p;
  // The table loop comes first because it fixes the key order; the sets below then replace the id,
  // name and mark key in place.
  for (const FieldSpec& f : preset_fields()) p.json()[std::string(f.key)] = f.fallback;
  p.set(Field::id, fresh_id());
  p.set(Field::name, std::string(name));
  give_mark_key(p);
  return p;
}

// Returns a reference into this record or into the field table, so copy the value before changing
// the record.
const Json& Preset::usable(Field f) const {
  const FieldSpec& spec = spec_of(f);
  const Json* v = find(spec.key);
  return v && field_problem(spec, *v).empty() ? *v : spec.fallback;
}

std::string Preset::usable_text(Field f) const {
  const Json& v = usable(f);
  return v.is_string() ? v.get<std::string>() : std::string();
}

double Preset::usable_number(Field f) const {
  const Json& v = usable(f);
  return v.is_number() ? v.get<double>() : 0.0;
}

int Preset::usable_whole(Field f) const { return static_cast<int>(usable_number(f)); }

bool Preset::usable_flag(Field f) const {
  const Json& v = usable(f);
  return v.is_boolean() && v.get<bool>();
}

std::vector<ReplacedValue> unusable_fields(const Preset& p) {
  std::vector<ReplacedValue> out;
  for (const FieldSpec& spec : preset_fields()) {
    const Json* v = p.find(spec.key);
    // A missing field is not reported, although usable() reads it as the default too.
    if (!v) continue;
    if (std::string why = field_problem(spec, *v); !why.empty()) out.push_back({&spec, std::move(why), p.usable(spec.field)});
  }
  return out;
}

bool parse_colour(std::string_view text, unsigned char rgb[3]) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    // Each pass reads two digits: in "#FF8000", i = 1 covers "80" and gives 128. The ptr test
    // rejects a pair such as "1g", where parsing stops after one digit. Bytes of earlier pairs are
    // already written when a later pair fails.
    auto [ptr, ec] = std::from_chars(text.data() + 1 + 2 * i, text.data() + 3 + 2 * i, v, 16);
    if (ec != std::errc() || ptr != text.data() + 3 + 2 * i) return false;
    rgb[i] = static_cast<unsigned char>(v);
  }
  return true;
}

WatermarkStyle Preset::wm_style() const {
  WatermarkStyle w;
  w.text = usable_text(Field::wm_kind) == "text";
  w.content = text_or(Field::wm_text, "");  // a text too long is refused when it is drawn
  const std::string font = usable_text(Field::wm_font);
  // An empty font name leaves DEFAULT_WM_FONT in place.
  if (!font.empty()) w.font = font;
  parse_colour(usable_text(Field::wm_text_color), w.rgb);
  w.tile = usable_flag(Field::wm_tile);
  w.tile_gap = usable_number(Field::wm_tile_gap);
  return w;
}

namespace {

// Decodes the UTF-8 code point at `i`, advancing `i`; false for an invalid sequence.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
  // The caller must pass i < s.size(). The lead byte gives the number of continuation bytes, each
  // adding six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC, and i moves on by 3. On
  // failure i stays where it was.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F, extra = 1, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F, extra = 2, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07, extra = 3, min = 0x10000;
  } else {
    return false;
  }
  // Stops a sequence cut off by the end of the text before the loop reads past it.
  if (i + static_cast<size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms, such as C0 80, which decodes to 0 where two bytes need at
  // least 0x80. Surrogates and values above 0x10FFFF are not valid code points either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<size_t>(extra) + 1;
  return true;
}

bool draws_nothing(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0xAD || c == 0x34F ||
         c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0xFEFF;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i, cp)) return false;
  }
  return true;
}

bool is_blank_text(std::string_view text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    if (!next_code_point(text, i, cp) || !draws_nothing(cp)) return false;
  }
  return true;
}

std::string text_problem(std::string_view text) {
  // This check must come first: the count below takes each byte that is not a continuation byte as
  // one character, which holds only for valid UTF-8.
  if (!is_valid_utf8(text)) return "the text is not valid UTF-8";
  // Lines start at 1, so "a\n" counts as two lines and one character.
  size_t chars = 0, lines = 1;
  for (char c : text) {
    if (c == '\n') {
      ++lines;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++chars;
    }
  }
  if (chars > MAX_TEXT_CHARS) {
    return "the text is too long: at most " + std::to_string(MAX_TEXT_CHARS) + " characters (it has " +
           std::to_string(chars) + ")";
  }
  if (lines > MAX_TEXT_LINES) {
    return "the text has too many lines: at most " + std::to_string(MAX_TEXT_LINES) + " (it has " +
           std::to_string(lines) + ")";
  }
  return "";
}

std::string clip_text(std::string_view text) {
  size_t chars = 0, lines = 1, end = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '\n') {
      if (++lines > MAX_TEXT_LINES) break;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++chars > MAX_TEXT_CHARS) {
      break;
    }
  }
  return std::string(text.substr(0, end));
}

std::string sanitize_suffix(std::string_view text) {
  // All nine characters and the control characters are ASCII, so removing
  // bytes keeps UTF-8 intact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    bool bad = u < 0x20 || u == 0x7F ||
               (u < 0x80 && INVALID_FILENAME_CHARS.find(static_cast<char32_t>(c)) != std::u32string_view::npos);
    if (!bad) out.push_back(c);
  }
  return out;
}

Preset merge_preset(const Json& object) {
  // Starting from a full default record fills the gaps and keeps the table's key order, whatever
  // the order in the object. An id or mark_key in the object replaces the fresh one, even when it
  // is empty.
  Preset p = default_preset("");
  if (!object.is_object()) return p;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (find_field(it.key())) p.json()[it.key()] = it.value();
  }
  return p;
}

}  // namespace trellin::config
