/*
 * Turns per-file results into JSON in two ways that share one entry format. Report streams entries
 * into a temporary sibling of the target, and finish adds the summary, syncs and renames it into
 * place; destroyed before that, it removes the temporary. ReportLines appends each entry straight
 * to its file as one line. Built without a path, both write nothing.
 */
#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/config/preset.h"
#include "app/fsutil.h"

namespace fs = std::filesystem;

namespace trellin::cli {

namespace {

// Indexed by the numeric value of Report::Status, so the order must match that enum.
constexpr const char* STATUS_NAMES[] = {"done", "failed", "skipped", "cancelled"};

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string quoted(const std::string& text) {
  return config::Json(text).dump(-1, ' ', false, config::Json::error_handler_t::replace);
}

// One file's entry: {"source": ..., "output": ..., "status": ..., "message": ..., "milliseconds": ...}.
std::string entry(const std::string& source, const std::string* output, Report::Status status,
                  const std::string& message, double milliseconds) {
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f", milliseconds);
  return "{\"source\": " + quoted(source) + ", \"output\": " + (output ? quoted(*output) : "null") +
         ", \"status\": \"" + STATUS_NAMES[static_cast<int>(status)] + "\", \"message\": " + quoted(message) +
         ", \"milliseconds\": " + ms + "}";
}

}  // namespace

Report::Report(const std::optional<std::string>& path) {
  if (!path) return;
  // Made absolute so that a bare "r.json" still has a parent directory for finish to sync.
  target_ = fs::absolute(*path);
  tmp_ = fsutil::temp_sibling(target_);
  try {
    fsutil::create_temp(tmp_);
  } catch (const std::exception&) {
    throw std::runtime_error(fsutil::with_reason("cannot write the report " + *path));
  }
  file_ = std::fopen(tmp_.c_str(), "w");
  if (!file_) {
    // The destructor does not run when a constructor throws, so the temporary is removed here; the
    // message is built first, as the removal may change errno.
    const std::string why = fsutil::with_reason("cannot write the report " + *path);
    std::error_code ec;
    fs::remove(tmp_, ec);
    fsutil::forget_temp(tmp_);
    throw std::runtime_error(why);
  }
  std::fputs("{\n  \"files\": [", file_);
}

Report::~Report() {
  if (!file_) return;
  std::fclose(file_);
  std::error_code ec;
  fs::remove(tmp_, ec);
  fsutil::forget_temp(tmp_);
}

void Report::add(const std::string& source, const std::string* output, Status status, const std::string& message,
                 double milliseconds) {
  ++counts_[static_cast<int>(status)];
  if (!file_) return;
  const std::string line =
      std::string(first_ ? "\n" : ",\n") + "    " + entry(source, output, status, message, milliseconds);
  std::fputs(line.c_str(), file_);
  first_ = false;
}

void Report::finish(int exit_status, const std::string& error) {
  if (!file_) return;
  // With no entries the array closes as "[]"; otherwise the bracket goes on a line of its own.
  std::string tail = std::string(first_ ? "" : "\n  ") + "],\n  \"summary\": {";
  for (int i = 0; i < 4; ++i) tail += std::string("\"") + STATUS_NAMES[i] + "\": " + std::to_string(counts_[i]) + ", ";
  tail += "\"exit_status\": " + std::to_string(exit_status) + ", \"error\": " + (error.empty() ? "null" : quoted(error)) +
          "}\n}\n";
  std::fputs(tail.c_str(), file_);
  // Flushed and synced before the rename, so the target's name never points at data still
  // unwritten.
  const bool written = std::fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
  // Read before fclose, which may overwrite errno.
  const std::string why = written ? "" : std::strerror(errno);
  std::fclose(file_);
  // Cleared before anything below can throw, so the destructor does not close it again and a
  // second finish does nothing.
  file_ = nullptr;
  std::error_code ec;
  if (written) fs::rename(tmp_, target_, ec);
  if (!written || ec) {
    // Copied out first, because the removal below reuses ec.
    const std::string reason = written ? ec.message() : why;
    fs::remove(tmp_, ec);
    fsutil::forget_temp(tmp_);
    throw std::runtime_error("cannot write the report " + target_.string() + " (" + reason + ")");
  }
  fsutil::forget_temp(tmp_);
  fsutil::sync_dir(target_.parent_path());
}

ReportLines::ReportLines(const std::optional<std::string>& path) {
  if (!path) return;
  path_ = *path;
  fd_ = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw std::runtime_error(fsutil::with_reason("cannot write the report " + *path));
}

ReportLines::~ReportLines() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportLines::add(const std::string& source, const std::string* output, Report::Status status,
                      const std::string& message, double milliseconds) {
  if (fd_ < 0) return;
  const std::string line = entry(source, output, status, message, milliseconds) + "\n";
  // A short write counts as a failure too, since the rest of the line would be missing.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error(fsutil::with_reason("cannot write the report " + path_));
  }
}

}  // namespace trellin::cli
