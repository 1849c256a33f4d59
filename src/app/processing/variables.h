// Templates that fill themselves in, and the one registry of their variables.
//
// A template: "{name}" is replaced by the value of the variable `name`,
// "{name:000}" by the value padded with zeros to as many digits as there are
// zeros (a value that is not a number is not padded), "{{" and "}}" by single
// braces. Anything else in braces, an unknown name included, stays as typed.
//
// The registry (template_variables()) lists every variable once: its name,
// the templates it may stand in (the watermark text, the output name), its
// description in the i18n catalogue and its value, computed from one file's
// VariableContext. The text watermark, the output names, the window's
// variable menu and hint, and the CLI's --help all read it; a variable means
// the same wherever it stands. Adding a variable is one entry in
// variables.cpp (and its description in the catalogue).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trellin::config {
class Preset;
}

namespace trellin::processing {

class SourceMetadata;

// The value of a variable, or nothing for a name the caller does not know.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `tpl` with its variables filled in by `lookup` (called once per variable
// occurrence, so a lookup may compute its values lazily).
std::string expand_variables(std::string_view tpl, const VariableLookup& lookup);

// True when `tpl` holds "{name}" or "{name:0…}" for one of `names`.
bool uses_variable(std::string_view tpl, const std::vector<std::string_view>& names);
bool uses_variable(std::string_view tpl, std::initializer_list<std::string_view> names);

// Today's date in local time as YYYY-MM-DD: the value of "{date}".
std::string today_iso();

// The day the file at `path` was last modified, in local time, as
// YYYY-MM-DD; "" when it cannot be read.
std::string modified_date(const std::string& path);

// The templates a variable may stand in (a set of bits).
// mark: the invisible mark's code.
enum class Template : unsigned { text = 1, name = 2, mark = 4 };
inline constexpr unsigned operator|(Template a, Template b) {
  return static_cast<unsigned>(a) | static_cast<unsigned>(b);
}

// What one file gives the variables. The caller fills in what it knows; what
// costs a read (the output's size, the source's metadata) is asked of the
// given functions at most once, and only when a template uses it.
class VariableContext {
 public:
  VariableContext(std::string source, const config::Preset& preset);
  ~VariableContext();

  std::string source;              // the source's path
  const config::Preset& preset;
  std::size_t number = 0;          // the source's place in the batch, from 1
  std::string format_key;          // the output format's key
  std::optional<std::string> day;  // the batch's day; today when not given
  std::function<std::pair<int, int>()> read_output_size;  // the output's width and height
  std::function<SourceMetadata()> read_metadata;          // the source's metadata
  const SourceMetadata* known_metadata = nullptr;         // already read: read_metadata is not called

  // The source's file name without its extension.
  std::string stem() const;
  std::pair<int, int> output_size() const;
  const SourceMetadata& metadata() const;

 private:
  mutable std::optional<std::pair<int, int>> size_;
  mutable std::unique_ptr<SourceMetadata> metadata_;
};

struct TemplateVariable {
  std::string_view name;
  unsigned templates;                 // Template bits: where it may stand
  std::string_view description_key;   // its description in the i18n catalogue
  std::string (*value)(const VariableContext&);
  // Non-empty: the window also offers "{name:000}", described by this key.
  std::string_view padded_key = {};
};

// Every variable, in the order the window and --help list them.
const std::vector<TemplateVariable>& template_variables();

// The names of the variables that may stand in `where`, in registry order.
std::vector<std::string_view> variable_names(Template where);

// The value of `name` for the file of `context`; nothing when no variable of
// that name may stand in `where`.
std::optional<std::string> variable_value(std::string_view name, const VariableContext& context, Template where);

// The variables of `where` as "{a} {b} {c}", broken into lines of at most
// four, the lines as even as they can be (the hint under the text box).
std::string variable_hint(Template where);

}  // namespace trellin::processing
