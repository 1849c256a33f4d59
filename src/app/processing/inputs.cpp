#include "app/processing/inputs.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "app/processing/formats.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

std::size_t walk(const fs::path& dir, const std::string& folder, bool recursive,
                 const std::function<void(Input)>& each) {
  std::vector<std::string> files, folders;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (recursive && name.front() == '.') continue;
    std::error_code ec2;
    // A link to a folder is never followed; one to a file is that file.
    if (recursive && it->is_directory(ec2) && !it->is_symlink(ec2)) {
      folders.push_back(name);
    } else if (it->is_regular_file(ec2) && is_supported_input(name)) {
      files.push_back(name);
    }
  }
  // Byte order is code-point order for UTF-8 names.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : files) each({(dir / name).string(), folder});
  std::size_t found = files.size();
  for (const std::string& name : folders) {
    found += walk(dir / name, folder.empty() ? name : folder + "/" + name, recursive, each);
  }
  return found;
}

}  // namespace

std::size_t images_in_folder(const std::string& folder, bool recursive, const std::function<void(Input)>& each) {
  return walk(fs::path(folder), "", recursive, each);
}

}  // namespace trellin::processing
