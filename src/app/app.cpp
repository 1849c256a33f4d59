#include "app/app.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace trellin {

namespace {

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    return fs::current_path(ec);
  }
  return exe.parent_path();
}

}  // namespace

// The folder that holds the program's resources: beside the executable in a
// build tree, or share/trellin beside an installed program's bin folder.
fs::path resource_dir() {
  const fs::path exe = executable_dir();
  std::error_code ec;
  if (fs::is_directory(exe / "assets", ec)) return exe;
  const fs::path installed = exe.parent_path() / "share" / "trellin";
  if (fs::is_directory(installed / "assets", ec)) return installed;
  return exe;
}

std::string resource_path(std::string_view rel) {
  return (resource_dir() / fs::path(std::string(rel))).string();
}

}  // namespace trellin
