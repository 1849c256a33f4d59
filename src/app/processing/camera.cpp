#include "app/processing/camera.h"

#include <cmath>
#include <cstdio>

#include "app/processing/variables.h"

namespace trellin::processing {

namespace {

bool usable(double v) { return std::isfinite(v) && v > 0; }

// `v` with at most one decimal, dropped when it is 0 ("35", "4.3").
std::string one_decimal(double v) {
  char buf[32];
  const double r = std::round(v * 10) / 10;
  if (r == std::round(r)) {
    std::snprintf(buf, sizeof buf, "%.0f", r);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f", r);
  }
  return buf;
}

// Marks where a variable came out empty (a byte no text holds).
constexpr char EMPTY_MARK = '\x01';

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string focal_text(double mm) { return usable(mm) ? one_decimal(mm) + " mm" : ""; }

std::string aperture_text(double f) { return usable(f) ? "f/" + one_decimal(f) : ""; }

std::string shutter_text(double s) {
  if (!usable(s)) return "";
  if (s < 1.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "1/%.0f s", std::round(1.0 / s));
    return buf;
  }
  return one_decimal(s) + " s";
}

std::string iso_text(double iso) {
  if (!usable(iso)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "ISO %.0f", std::round(iso));
  return buf;
}

std::string expand_tidy(std::string_view tpl,
                        const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  const std::string marked = expand_variables(tpl, [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> v = lookup(name);
    if (v && v->empty()) return std::string(1, EMPTY_MARK);
    return v;
  });
  std::string out;
  out.reserve(marked.size());
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] != EMPTY_MARK) {
      out += marked[i];
      continue;
    }
    // An empty value at the start or after white space takes the white space after it along.
    if (out.empty() || is_space(out.back())) {
      while (i + 1 < marked.size() && is_space(marked[i + 1])) ++i;
    }
  }
  const size_t first = out.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \t") - first + 1);
}

}  // namespace trellin::processing
