/*
 * Keeps one set of limits for the process behind a mutex and tests memory estimates against it.
 * The first limits() call with nothing set fills it from the environment, and check_memory() goes
 * through limits(), so it can trigger that too. A memory limit of 0 means undecided: it is
 * replaced by a figure from /proc/meminfo, which stays until the next set_limits().
 */
#include "app/processing/limits.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace trellin::processing {

namespace {

std::mutex limits_mu;
std::optional<Limits> limits_set;

// Half the memory available, and at most 1.5 GiB: a file that would hold
// more is refused unless the limit is raised for it.
std::uint64_t default_memory_limit() {
  constexpr std::uint64_t CAP = 3ull << 29;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    // The figure is in KiB: 2097152 is 2 GiB and gives a limit of 1 GiB; from 3 GiB up the cap
    // wins.
    if (key == "MemAvailable:") return std::min(CAP, kb * 1024 / 2);
    in.ignore(256, '\n');
  }
  return CAP;
}

std::string gigabytes(std::uint64_t bytes) {
  char buf[32];
  // Decimal units, so the 1.5 GiB cap prints as "1.6 GB".
  std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  return buf;
}

}  // namespace

void check_memory(std::uint64_t needed) {
  const std::uint64_t limit = limits().memory;
  if (needed > limit) {
    throw MemoryLimit("needs about " + gigabytes(needed) + " of memory (the limit is " + gigabytes(limit) + ")");
  }
}

std::uint64_t parse_amount(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || v <= 0) return 0;
  double scale = 1;
  // All that follows the number must be one unit letter: "1.5G" gives 1610612736, "10MB" gives 0.
  const std::string unit = end;
  if (unit == "K" || unit == "k") scale = 1024.0;
  else if (unit == "M" || unit == "m") scale = 1024.0 * 1024;
  else if (unit == "G" || unit == "g") scale = 1024.0 * 1024 * 1024;
  else if (!unit.empty()) return 0;
  return static_cast<std::uint64_t>(v * scale);
}

Limits limits() {
  std::lock_guard<std::mutex> lock(limits_mu);
  if (!limits_set) {
    Limits l;
    if (const char* m = std::getenv("TRELLIN_MEMORY_LIMIT")) l.memory = parse_amount(m);
    // An unreadable value keeps the built-in animation limit; an unreadable memory limit becomes 0
    // and takes the default below.
    if (const char* a = std::getenv("TRELLIN_ANIMATION_LIMIT"); a && parse_amount(a)) l.animation_pixels = parse_amount(a);
    limits_set = l;
  }
  if (limits_set->memory == 0) limits_set->memory = default_memory_limit();
  return *limits_set;
}

void set_limits(const Limits& l) {
  std::lock_guard<std::mutex> lock(limits_mu);
  limits_set = l;
}

}  // namespace trellin::processing
