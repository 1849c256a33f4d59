// Templates that fill themselves in: "{name}" is replaced by the value of the
// variable `name`, "{name:000}" by the value padded with zeros to as many
// digits as there are zeros (a value that is not a number is not padded),
// "{{" and "}}" by single braces. Anything else in braces, an unknown name
// included, stays as typed. One expander serves the text watermark and the
// output names; each caller says which variables it knows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trellin::processing {

// The value of a variable, or nothing for a name the caller does not know.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// `tpl` with its variables filled in by `lookup` (called once per variable
// occurrence, so a lookup may compute its values lazily).
std::string expand_variables(std::string_view tpl, const VariableLookup& lookup);

// True when `tpl` holds "{name}" or "{name:0…}" for one of `names`.
bool uses_variable(std::string_view tpl, std::initializer_list<std::string_view> names);

// Today's date in local time as YYYY-MM-DD: the value of "{date}".
std::string today_iso();

}  // namespace trellin::processing
