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

std::string resource_path(std::string_view rel) {
  return (executable_dir() / fs::path(std::string(rel))).string();
}

}  // namespace trellin
