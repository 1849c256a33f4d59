// Small file-system helpers shared by the store, the archive and the encoders.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trellin::fsutil {

// Writes `data` to `target` through a temporary file in the same folder that
// is flushed to disk and then renamed onto `target`, so that a crash leaves
// either the old file or the new one. The temporary name is `target` + `tmp_suffix`
// when given, else a unique hidden name. Throws std::system_error.
void write_atomic(const std::filesystem::path& target, std::string_view data,
                  std::string_view tmp_suffix = {});

// Creates or truncates `path` and writes `data`, flushed to disk. Throws std::system_error.
void write_file(const std::filesystem::path& path, std::string_view data);

// Runs `write` on a temporary file beside `target` and renames it onto `target`
// when it succeeds; removes the temporary file when it fails. So `target` is
// either left as it was or replaced whole.
template <typename F>
void write_via_temp(const std::filesystem::path& target, F&& write);

// Copies `src` to `dst` byte for byte with its permission bits and its access
// and modification times, flushed to disk. `dst` is created or truncated.
void copy_file_with_times(const std::filesystem::path& src, const std::filesystem::path& dst);

// A name for a temporary file beside `target` that no other call returns.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Flushes a folder's entries to disk (after a rename inside it). Errors are ignored.
void sync_dir(const std::filesystem::path& dir);

// Reads a whole file. Throws std::system_error.
std::string read_file(const std::filesystem::path& path);

// The extension of a file name: from its last dot to the end, provided that a
// character other than a dot stands before that dot; otherwise "".
std::string extension_of(std::string_view name);

// The last component of a path, with "/" and "\" both taken as separators
// (for names that may come from another system, as in an archive).
std::string last_component(std::string_view path);

// `what` with the reason of the last failed system call: "... (Permission denied)".
std::string with_reason(const std::string& what);

// Creates the empty file `tmp`, which must not exist, and records it as
// under way; throws std::runtime_error "cannot create the output file (reason)".
void create_temp(const std::filesystem::path& tmp);

// The temporary files under way: create_temp records each, and
// write_via_temp forgets it once it is renamed or removed. At most 64 are
// recorded at once (more are written all the same, unrecorded).
void forget_temp(const std::filesystem::path& tmp);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary files
// under way, then end the process as they would have. A signal set to be
// ignored stays ignored. For the programs' main functions.
void remove_temporaries_on_signals();

// The first line of `message`, with every mention of the temporary file
// replaced by the name of the file it stands for.
std::string without_path(std::string message, const std::filesystem::path& tmp,
                         const std::filesystem::path& target);

// The name of a file: the part of the path after its last "/" ("\" is a
// character of the name).
std::string file_name(std::string_view path);

template <typename F>
void write_via_temp(const std::filesystem::path& target, F&& write) {
  const std::filesystem::path tmp = temp_sibling(target);
  create_temp(tmp);
  try {
    write(tmp);
    std::filesystem::rename(tmp, target);
    forget_temp(tmp);
  } catch (const std::exception& e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    forget_temp(tmp);
    // The user knows the file by its final name, never by the temporary one.
    if (std::string_view(e.what()).find(tmp.string()) != std::string_view::npos) {
      throw std::runtime_error(without_path(e.what(), tmp, target));
    }
    throw;
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    forget_temp(tmp);
    throw;
  }
}

}  // namespace trellin::fsutil
