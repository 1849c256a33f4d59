#include "app/processing/inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "app/processing/formats.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// A folder still to search: its path and its place below the top. Paths are
// kept as text: a tree thousands of folders deep costs no more than its names.
struct Pending {
  std::string dir;
  std::string folder;
};

fs::path resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::path() : r;
}

enum class Kind { folder, file, other };

// What an entry is: a folder only when it is no link to one; a file also
// through a link.
Kind kind_of(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return Kind::folder;
  if (type == DT_REG) return Kind::file;
  struct stat st {};
  if (type == DT_UNKNOWN) {
    if (::lstat(path.c_str(), &st) != 0) return Kind::other;
    if (S_ISDIR(st.st_mode)) return Kind::folder;
    if (S_ISREG(st.st_mode)) return Kind::file;
    if (!S_ISLNK(st.st_mode)) return Kind::other;
  } else if (type != DT_LNK) {
    return Kind::other;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? Kind::file : Kind::other;
}

}  // namespace

std::size_t images_in_folder(const std::string& folder, const FolderSearch& search,
                             const std::function<void(Input)>& each) {
  const fs::path leave_out = search.leave_out.empty() ? fs::path() : resolved(search.leave_out);
  const std::string leave_out_name = leave_out.filename().string();
  std::size_t found = 0;
  // Depth first, a folder's subfolders searched in order before the next
  // folder of its parent: the last pushed is the next searched.
  std::vector<Pending> pending = {{folder, ""}};
  while (!pending.empty()) {
    const Pending here = std::move(pending.back());
    pending.pop_back();
    const std::string prefix = here.dir.empty() || here.dir.back() == '/' ? here.dir : here.dir + "/";
    std::vector<std::string> files, folders;
    DIR* d = ::opendir(here.dir.c_str());
    int error = d ? 0 : errno;
    while (d) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        error = errno;
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (search.recursive && name.front() == '.') continue;
      const std::string path = prefix + name;
      const Kind kind = kind_of(path, e->d_type);
      if (search.recursive && kind == Kind::folder) {
        // Only a folder of the same name can be the one left out (it is no link).
        if (name != leave_out_name || resolved(path) != leave_out) folders.push_back(name);
      } else if (kind == Kind::file && is_supported_input(name)) {
        files.push_back(name);
      }
    }
    if (d) ::closedir(d);
    if (error && search.problem) search.problem({here.dir, std::strerror(error)});
    // Byte order is code-point order for UTF-8 names.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end(), std::greater<>());
    for (const std::string& name : files) each({prefix + name, here.folder});
    found += files.size();
    for (const std::string& name : folders) {
      pending.push_back({prefix + name, here.folder.empty() ? name : here.folder + "/" + name});
    }
  }
  return found;
}

bool in_own_output_folder(const Input& in, const std::string& out_dir) {
  if (in.folder.empty() || out_dir.empty()) return false;
  const fs::path dir = fs::path(in.path).parent_path();
  fs::path searched = dir;
  const fs::path below(in.folder);
  for (auto part = below.begin(); part != below.end(); ++part) searched = searched.parent_path();
  const fs::path out = resolved(out_dir), top = resolved(searched.string()), here = resolved(dir.string());
  if (out.empty() || top.empty() || here.empty() || out == top) return false;
  const auto within = [](const fs::path& inner, const fs::path& outer) {
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
  };
  return within(out, top) && within(here, out);
}

}  // namespace trellin::processing
