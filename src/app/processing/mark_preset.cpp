/*
 * Turns a preset's mark settings into a code, a verdict on that code and finally changed pixels.
 * mark_code_for() expands the text for one file, and its result is the code that mark_refusal()
 * and add_mark() take. add_mark() runs the refusal checks itself before it embeds, so a bad key or
 * code throws while the pixels are still untouched.
 */
#include "app/processing/mark_preset.h"

#include "app/processing/invisible_mark.h"
#include "app/processing/variables.h"

namespace trellin::processing {

namespace {

std::optional<mark::Key> key_of(const config::Preset& s) {
  const config::Json* key = s.find(config::Field::mark_key);
  // A key that is absent or not a string gives no key, which mark_refusal() reports as
  // fail_mark_key.
  if (!key || !key->is_string()) return std::nullopt;
  return mark::parse_key(key->get<std::string>());
}

}  // namespace

bool mark_on(const config::Preset& s) { return s.usable_flag(config::Field::mark_enabled); }

std::string mark_code_for(const VariableContext& context) {
  return expand_variables(context.preset.usable_text(config::Field::mark_text),
                          [&](std::string_view name) { return variable_value(name, context, Template::mark); });
}

std::string mark_code_for(const config::Preset& s, const std::string& src, std::size_t n) {
  VariableContext context(src, s);
  context.number = n;
  return mark_code_for(context);
}

Problem mark_refusal(const config::Preset& s, std::string_view code) {
  if (!mark_on(s)) return {};
  // The key is tested before the code, so when both are bad only the key is reported.
  if (!key_of(s)) return {"fail_mark_key", {}};
  const std::string shown(code);
  switch (mark::code_fault(code)) {
    case mark::CodeFault::none:
      return {};
    case mark::CodeFault::empty:
      return {"fail_mark_code_empty", {}};
    case mark::CodeFault::too_long:
      return {"fail_mark_code_long", {{"code", shown}, {"most", mark::kMaxCodeLength}}};
    case mark::CodeFault::bad_character:
      return {"fail_mark_code_chars", {{"code", shown}}};
  }
  return {};
}

void add_mark(std::uint8_t* pixels, int width, int height, int bands, const config::Preset& s, std::string_view code) {
  if (!mark_on(s)) return;
  if (Problem why = mark_refusal(s, code); !why.empty()) throw Failed(std::move(why));
  // key_of() holds a value here, since mark_refusal() has already turned down a preset without a
  // key.
  mark::embed(pixels, width, height, bands, code, *key_of(s), s.usable_whole(config::Field::mark_strength));
}

}  // namespace trellin::processing
