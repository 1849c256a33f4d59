#include "app/processing/mark_preset.h"

#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/invisible_mark.h"
#include "app/processing/variables.h"

namespace trellin::processing {

bool mark_on(const config::Preset& s) { return s.usable_flag(config::Field::mark_enabled); }

std::string mark_code_for(const config::Preset& s, const std::string& src, std::size_t n) {
  const std::string name = fsutil::file_name(src);
  const std::string stem = name.substr(0, name.size() - fsutil::extension_of(name).size());
  return expand_variables(s.usable_text(config::Field::mark_text), [&](std::string_view var) -> std::optional<std::string> {
    if (var == "n") return std::to_string(n);
    if (var == "file") return stem;
    if (var == "preset") return s.name();
    return std::nullopt;
  });
}

std::string mark_refusal(const config::Preset& s, std::string_view code) {
  if (!mark_on(s)) return "";
  const config::Json* key = s.find(config::Field::mark_key);
  if (!key || !key->is_string() || !mark::parse_key(key->get<std::string>())) {
    return "mark_key is not 32 hexadecimal digits: the invisible mark has no key";
  }
  const std::string why = mark::code_problem(code);
  if (why.empty()) return "";
  return "the invisible mark's code: " + why;
}

void add_mark(std::uint8_t* pixels, int width, int height, int bands, const config::Preset& s, std::string_view code) {
  if (!mark_on(s)) return;
  if (const std::string why = mark_refusal(s, code); !why.empty()) throw std::runtime_error(why);
  const mark::Key key = *mark::parse_key(s.text(config::Field::mark_key));
  mark::embed(pixels, width, height, bands, code, key, s.usable_whole(config::Field::mark_strength));
}

}  // namespace trellin::processing
