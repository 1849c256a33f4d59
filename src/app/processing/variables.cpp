#include "app/processing/variables.h"

#include <ctime>

namespace trellin::processing {

namespace {

// Calls `each(name, pad, has_pad, whole)` for every "{name}" or "{name:000}" of
// `tpl` (whole: the text with its braces) and `plain(text)` for the text
// between them, with "{{" and "}}" as single braces.
template <typename Each, typename Plain>
void scan(std::string_view tpl, Each each, Plain plain) {
  size_t i = 0;
  while (i < tpl.size()) {
    const char c = tpl[i];
    if ((c == '{' || c == '}') && i + 1 < tpl.size() && tpl[i + 1] == c) {
      plain(tpl.substr(i, 1));
      i += 2;
      continue;
    }
    if (c == '{') {
      const size_t close = tpl.find_first_of("{}", i + 1);
      if (close != std::string_view::npos && tpl[close] == '}') {
        const std::string_view inside = tpl.substr(i + 1, close - i - 1);
        const size_t colon = inside.find(':');
        each(inside.substr(0, colon), colon == std::string_view::npos ? std::string_view() : inside.substr(colon + 1),
             colon != std::string_view::npos, tpl.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    const size_t next = tpl.find_first_of("{}", i + 1);
    const size_t end = next == std::string_view::npos ? tpl.size() : next;
    plain(tpl.substr(i, end - i));
    i = end;
  }
}

bool all_zeros(std::string_view pad) {
  if (pad.empty() || pad.size() > 32) return false;
  for (char c : pad) {
    if (c != '0') return false;
  }
  return true;
}

bool all_digits(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string expand_variables(std::string_view tpl, const VariableLookup& lookup) {
  std::string out;
  out.reserve(tpl.size());
  scan(
      tpl,
      [&](std::string_view name, std::string_view pad, bool has_pad, std::string_view whole) {
        if (has_pad && !all_zeros(pad)) {
          out += whole;
          return;
        }
        std::optional<std::string> value = lookup(name);
        if (!value) {
          out += whole;
          return;
        }
        if (has_pad && all_digits(*value) && value->size() < pad.size()) {
          out.append(pad.size() - value->size(), '0');
        }
        out += *value;
      },
      [&](std::string_view text) { out += text; });
  return out;
}

bool uses_variable(std::string_view tpl, std::initializer_list<std::string_view> names) {
  bool found = false;
  scan(
      tpl,
      [&](std::string_view name, std::string_view pad, bool has_pad, std::string_view) {
        if (has_pad && !all_zeros(pad)) return;
        for (std::string_view n : names) found = found || n == name;
      },
      [](std::string_view) {});
  return found;
}

std::string today_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

}  // namespace trellin::processing
