// The Japanese and English texts of the user interface, and the translator
// that looks them up and fills in their named placeholders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trellin::i18n {

struct Texts {
  std::string_view ja;
  std::string_view en;
};

// Key -> (Japanese, English), in catalogue order.
extern const std::vector<std::pair<std::string_view, Texts>> STRINGS;

// One named argument: a text, or a whole number written in decimal.
struct Arg {
  std::string name;
  std::string value;
  Arg(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Arg(std::string n, const char* v) : name(std::move(n)), value(v) {}
  Arg(std::string n, long long v) : name(std::move(n)), value(std::to_string(v)) {}
  Arg(std::string n, int v) : name(std::move(n)), value(std::to_string(v)) {}
  Arg(std::string n, std::size_t v) : name(std::move(n)), value(std::to_string(v)) {}
};

class Translator {
 public:
  explicit Translator(std::string lang = "ja") : lang(std::move(lang)) {}

  // "ja" or "en"; any other code selects "ja".
  void set_language(const std::string& code);

  // The text of `key` in the current language ("ja" exactly selects Japanese,
  // anything else English) with its placeholders filled; the key itself when
  // the catalogue has no such entry. Without arguments the text is returned
  // verbatim; with arguments, a placeholder that none of them names throws.
  std::string tr(std::string_view key, const std::vector<Arg>& args = {}) const;

  std::string lang;
};

// A failure message of the engine (English) in the translator's language:
// a known lead ("cannot create the output file", "not a supported image,
// or a damaged one", ...) is replaced by its catalogue text, and what follows
// it (a library's own reason) stays as it is. Other messages are unchanged.
std::string failure_text(const Translator& t, std::string_view message);

}  // namespace trellin::i18n
