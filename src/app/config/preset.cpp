#include "app/config/preset.h"

#include <QUuid>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "app/app.h"

namespace trellin::config {

bool is_preset_field(std::string_view key) {
  for (auto f : PRESET_FIELDS) {
    if (f == key) return true;
  }
  return false;
}

bool is_empty(const Json* value) { return value == nullptr || is_empty(*value); }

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

Preset::Preset() : fields_(Json::object()) {}

bool Preset::has(std::string_view key) const { return find(key) != nullptr; }

const Json* Preset::find(std::string_view key) const {
  auto it = fields_.find(std::string(key));
  return it == fields_.end() ? nullptr : &*it;
}

void Preset::set(std::string_view key, Json value) { fields_[std::string(key)] = std::move(value); }

namespace {

[[noreturn]] void missing(std::string_view key) {
  throw std::runtime_error("missing setting: " + std::string(key));
}

[[noreturn]] void invalid(std::string_view key) {
  throw std::runtime_error("invalid value for setting: " + std::string(key));
}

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
  if (!to_real(*v, out) || !std::isfinite(out)) invalid(key);
  return out;
}

double Preset::real_or(std::string_view key, double fallback) const {
  if (!has(key)) return fallback;
  return real(key);
}

long long Preset::whole(std::string_view key) const {
  double r = real(key);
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
  Json& j = p.json();
  j["id"] = fresh_id();
  j["name"] = std::string(name);
  j["wm_file"] = "";
  j["wm_anchor"] = "br";
  j["wm_margin_x"] = 10.0;
  j["wm_margin_x_basis"] = "width";
  j["wm_margin_y"] = 10.0;
  j["wm_margin_y_basis"] = "height";
  j["wm_size_pct"] = 20.0;
  j["wm_basis"] = "width";
  j["out_basis"] = "width";
  j["wm_angle"] = 0.0;
  j["wm_opacity"] = 100;
  j["resize_enabled"] = true;
  j["resize_mode"] = "long";
  j["resize_px"] = 1200;
  j["shrink_only"] = true;
  j["out_format"] = "png";
  j["quality"] = 85;
  j["suffix"] = std::string(DEFAULT_SUFFIX);
  j["wm_kind"] = "image";
  j["wm_text"] = "";
  j["wm_font"] = std::string(DEFAULT_WM_FONT);
  j["wm_text_color"] = "#FFFFFF";
  j["wm_tile"] = false;
  j["wm_tile_gap"] = 50.0;
  j["wm_centre_margins"] = false;
  j["meta_mode"] = "strip";
  j["meta_author"] = "";
  j["meta_copyright"] = "";
  j["name_template"] = std::string(DEFAULT_NAME_TEMPLATE);
  return p;
}

bool parse_colour(std::string_view text, unsigned char rgb[3]) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(text.data() + 1 + 2 * i, text.data() + 3 + 2 * i, v, 16);
    if (ec != std::errc() || ptr != text.data() + 3 + 2 * i) return false;
    rgb[i] = static_cast<unsigned char>(v);
  }
  return true;
}

WatermarkStyle Preset::wm_style() const {
  WatermarkStyle w;
  w.text = equals("wm_kind", "text");
  w.content = text_or("wm_text", "");
  const std::string font = text_or("wm_font", "");
  if (!font.empty()) w.font = font;
  unsigned char rgb[3];
  if (parse_colour(text_or("wm_text_color", ""), rgb)) std::copy(rgb, rgb + 3, w.rgb);
  const Json* tile = find("wm_tile");
  w.tile = tile && tile->is_boolean() && tile->get<bool>();
  double gap = 0;
  if (const Json* g = find("wm_tile_gap"); g && g->is_number() && (gap = g->get<double>()) >= 0 && gap <= 500) {
    w.tile_gap = gap;
  }
  return w;
}

namespace {

// Decodes the UTF-8 code point at `i`, advancing `i`; false for an invalid sequence.
bool next_code_point(std::string_view s, size_t& i, char32_t& cp) {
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
  if (i + static_cast<size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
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

std::string quoted(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
  if (!is_valid_utf8(text)) return "the text is not valid UTF-8";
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

std::string field_problem(std::string_view field, const Json& v) {
  const std::string f(field);
  if (field == "wm_kind") {
    if (v.is_string() && (v.get_ref<const std::string&>() == "image" || v.get_ref<const std::string&>() == "text")) {
      return "";
    }
    return f + " takes \"image\" or \"text\", not " + quoted(v);
  }
  if (field == "wm_text") {
    if (!v.is_string()) return f + " takes a text, not " + quoted(v);
    const std::string why = text_problem(v.get_ref<const std::string&>());
    return why.empty() ? "" : f + ": " + why;
  }
  if (field == "wm_font") return v.is_string() ? "" : f + " takes the name of a font family, not " + quoted(v);
  if (field == "wm_text_color") {
    unsigned char rgb[3];
    if (v.is_string() && parse_colour(v.get_ref<const std::string&>(), rgb)) return "";
    return f + " takes a colour as \"#RRGGBB\" (hexadecimal), not " + quoted(v);
  }
  if (field == "wm_tile") return v.is_boolean() ? "" : f + " takes true or false, not " + quoted(v);
  if (field == "meta_mode") {
    if (v.is_string()) {
      const std::string& m = v.get_ref<const std::string&>();
      if (m == "strip" || m == "rights" || m == "keep") return "";
    }
    return f + " takes \"strip\", \"rights\" or \"keep\", not " + quoted(v);
  }
  if (field == "meta_author" || field == "meta_copyright") {
    if (!v.is_string()) return f + " takes a text, not " + quoted(v);
    const std::string& t = v.get_ref<const std::string&>();
    if (!is_valid_utf8(t)) return f + ": the text is not valid UTF-8";
    if (t.size() > MAX_META_BYTES) return f + ": the text is too long: at most " + std::to_string(MAX_META_BYTES) + " bytes";
    return "";
  }
  if (field == "name_template") {
    if (v.is_string() && is_valid_utf8(v.get_ref<const std::string&>())) return "";
    return f + " takes a text such as \"{file}{suffix}\", not " + quoted(v);
  }
  if (field == "wm_tile_gap") {
    if (v.is_number() && v.get<double>() >= 0 && v.get<double>() <= 500) return "";
    return f + " takes a number from 0 to 500 (percent of the watermark), not " + quoted(v);
  }
  return "";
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
  Preset p = default_preset("");
  if (!object.is_object()) return p;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (is_preset_field(it.key())) p.json()[it.key()] = it.value();
  }
  return p;
}

}  // namespace trellin::config
