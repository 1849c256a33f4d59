// The report of a run for scripts (--report FILE.json): one object per file
// (source, output or null, status, message, milliseconds), then a summary.
// It is written to a temporary file beside FILE as the run goes and put in
// place whole at the end, whatever the end: a run that fails part-way still
// leaves a complete report, and a reader never sees half of one. The schema
// is in the README.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace trellin::cli {

class Report {
 public:
  enum class Status { done, failed, skipped, cancelled };

  // No report without a path. Throws std::runtime_error "cannot write the
  // report FILE (reason)" when its temporary file cannot be made.
  explicit Report(const std::optional<std::string>& path);
  ~Report();  // a report never finished leaves nothing behind
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  // One file: `output` null when none was written.
  void add(const std::string& source, const std::string* output, Status status, const std::string& message,
           double milliseconds);
  // The summary (the counts of each status, the exit status and, for a run
  // that stopped, why), then the report is put in place. Throws
  // std::runtime_error when it cannot be.
  void finish(int exit_status, const std::string& error = {});

 private:
  std::filesystem::path target_, tmp_;
  std::FILE* file_ = nullptr;
  bool first_ = true;
  long long counts_[4] = {0, 0, 0, 0};
};

// The report of a watch (--watch --report FILE.jsonl): one JSON object a line
// per file as it ends, with the members of Report's entries, appended to FILE
// (made when missing) and flushed line by line, so that a reader may follow
// it as it grows and a watch restarted adds to it.
class ReportLines {
 public:
  // No report without a path. Throws std::runtime_error "cannot write the
  // report FILE (reason)" when FILE cannot be opened for appending.
  explicit ReportLines(const std::optional<std::string>& path);
  ~ReportLines();
  ReportLines(const ReportLines&) = delete;
  ReportLines& operator=(const ReportLines&) = delete;

  // One file, as Report::add; written with one call, so a line is whole.
  // Throws std::runtime_error when the line cannot be written.
  void add(const std::string& source, const std::string* output, Report::Status status, const std::string& message,
           double milliseconds);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace trellin::cli
