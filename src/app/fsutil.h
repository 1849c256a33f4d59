// Small file-system helpers shared by the store, the archive and the encoders.
#pragma once

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/failure.h"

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

// The problem `key` (with `args`) whose detail is the reason of the last
// failed system call.
Failed failed_with_reason(std::string key, std::vector<MessageArg> args = {});

// The most temporary files under way at once: enough for every job a batch
// may run side by side, each writing one output, and the run's report.
inline constexpr int MAX_TEMPS_UNDER_WAY = 1024;

// Records `tmp` as under way, then creates it empty (it must not exist);
// throws Failed "fail_create_output" with the reason as its detail, also
// when MAX_TEMPS_UNDER_WAY are under way or the process is ending by a signal.
void create_temp(const std::filesystem::path& tmp);

// The temporary files under way: create_temp records each, and
// write_via_temp forgets it once it is renamed or removed.
void forget_temp(const std::filesystem::path& tmp);

// From now on SIGINT, SIGTERM and SIGHUP first remove the temporary files
// under way, then end the process as they would have. A signal set to be
// ignored stays ignored. For the programs' main functions.
void remove_temporaries_on_signals();

// From now on the first SIGINT, SIGTERM or SIGHUP asks the program to stop
// (stop_requested() turns true, stop_signal() says which) and it goes on;
// a second one ends it at once as remove_temporaries_on_signals() does. For
// a program that finishes what is under way and says what it did before it
// ends (end_by_signal). A signal set to be ignored stays ignored.
void stop_on_signals();
const std::atomic<bool>& stop_requested();
int stop_signal();  // 0 while none has come
// The first stop signal also writes 8 bytes to `fd` (an eventfd), so that a
// program asleep in poll() wakes to stop; -1 writes nowhere.
void wake_on_stop(int fd);

// Removes the temporary files under way, then ends the process by `sig` as
// a process that does not catch it would end.
[[noreturn]] void end_by_signal(int sig);

// The usual name of a signal: "SIGTERM".
std::string signal_name(int sig);

// Whether two paths name one file: the same path once made absolute and
// normal, links resolved, or the same file of one device (a hard link).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The first line of `message`, with every mention of the temporary file
// replaced by the name of the file it stands for.
std::string without_path(std::string message, const std::filesystem::path& tmp,
                         const std::filesystem::path& target);
// The same for each argument and the detail of a problem.
Problem without_path(Problem problem, const std::filesystem::path& tmp, const std::filesystem::path& target);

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
      if (const auto* failed = dynamic_cast<const Failed*>(&e)) throw Failed(without_path(failed->problem(), tmp, target));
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
