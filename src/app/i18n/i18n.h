// The Japanese and English texts of the user interface, and the translator
// that looks them up and fills in their named placeholders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/failure.h"

namespace trellin::i18n {

struct Texts {
  std::string_view ja;
  std::string_view en;
};

// Key -> (Japanese, English), in catalogue order.
extern const std::vector<std::pair<std::string_view, Texts>> STRINGS;

// One named argument: a text, or a whole number written in decimal.
using Arg = MessageArg;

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

  // A problem of the engine worded in the current language: its key's text
  // with its arguments, then its detail in parentheses.
  std::string text(const Problem& problem) const;

  std::string lang;
};

}  // namespace trellin::i18n
