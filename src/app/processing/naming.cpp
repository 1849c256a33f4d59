#include <filesystem>
#include <stdexcept>

#include "app/fsutil.h"
#include "app/processing/processing.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// Splits a bare name into stem and extension: the extension starts at the last
// dot, unless only dots stand before it.
std::pair<std::string, std::string> split_name(const std::string& name) {
  std::string ext = fsutil::extension_of(name);
  return {name.substr(0, name.size() - ext.size()), ext};
}

}  // namespace

std::string build_output_name(const std::string& src_path, const std::string& suffix,
                              const std::string& fmt) {
  const std::string_view ext = output_format(fmt).extension;
  std::string base = fsutil::last_component(src_path);
  return split_name(base).first + suffix + std::string(ext);
}

std::string numbered_variant(const std::string& out_dir, const std::string& filename,
                             const std::set<std::string>& taken) {
  auto [stem, ext] = split_name(filename);
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (taken.count(candidate)) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(fs::path(out_dir) / candidate, ec))) continue;
    return candidate;
  }
}

}  // namespace trellin::processing
