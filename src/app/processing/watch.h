// A watched folder: the images that arrive in one or more folders are done
// as they arrive, with the batch's own planning of names and its run_jobs,
// until the watch is stopped or a watched folder disappears. Shared by the
// window and the command-line tool; no widgets.
//
// The contract:
// - A file is taken only once its writer is done: at once after a
//   close-after-write or a move into the folder (inotify), otherwise (a file
//   seen growing without being closed, a file found by looking) once its
//   size and modification time have stayed the same for the settling time.
// - The outputs are the record: at the start, a file whose output exists is
//   done already and is not read, a file without one is done, and the
//   temporary files of an interrupted write are removed from the output
//   folder first. A file that arrives, or is written again, after its output
//   exists clashes: WatchOptions::conflict decides as in a batch
//   (overwrite: done again; number: a numbered output; skip or abort: the
//   clash is reported and nothing is written).
// - Names that start with a dot (hidden files and folders, the temporary
//   names of copying tools), files of other types and the output folder
//   (when it lies inside a watched folder) are never taken.
// - Where inotify cannot watch (its limits reached, a file system of another
//   machine) the watch looks every poll interval instead, and says so once.
// - Idle, it sleeps in the kernel: no timer while nothing is pending (when
//   looking, one wake-up per poll interval). It keeps nothing per file done.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/config/preset.h"
#include "app/processing/batch.h"
#include "app/processing/processing.h"

namespace trellin::processing {

struct WatchOptions {
  std::vector<std::string> folders;  // each an existing folder
  std::string out_dir;               // made when missing; must not be a watched folder
  bool recursive = false;            // subfolders at every depth (hidden ones left out)
  double settle_seconds = 1.0;
  double poll_seconds = 2.0;
  // A file that arrives when its output exists already.
  Conflict conflict = Conflict::Skip;
  // Look every poll interval even where inotify could watch (a file system
  // known to lack it, and the tests of the fallback).
  bool poll_only = false;
  int threads = 1;  // files done side by side
};

// What the watch tells as it goes.
struct WatchEvent {
  enum class Kind {
    done,     // the output was written
    failed,   // the file could not be done (problem says why)
    skipped,  // not done: its output exists, or it was removed before its turn
    said,     // about the watch itself: looking instead of inotify, files done before
  };
  Kind kind = Kind::said;
  std::string source;   // empty for `said`
  std::string output;   // the file written; empty when none was
  Problem problem;      // why it failed or was skipped, or what is said
  double milliseconds = 0;
};

// Why a watch ended.
struct WatchEnd {
  bool stopped = true;   // by stop(), or by the stop flag of run()
  Problem problem;       // otherwise what ended it (a folder that has disappeared)
  std::string folder;    // the watched folder that disappeared
};

// The folder problems that stop a watch before it starts: none when `o` can
// be watched, else the reason (the output folder is a watched folder, ...).
Problem watch_problem(const WatchOptions& o, const config::Preset& s);

class Watcher {
 public:
  // `wm` is the watermark made once (null: none) and must outlive the
  // watcher; `hear` is called from the thread of run(), one call at a time.
  Watcher(WatchOptions o, const config::Preset& s, const Image* wm, std::function<void(const WatchEvent&)> hear);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches until stop() is called, `*stop_flag` (when given) is seen set, or
  // a watched folder disappears. The files under way when it stops are
  // finished; none is started after. Throws std::runtime_error when the
  // watch cannot start (watch_problem, an output folder that cannot be made).
  WatchEnd run(const std::atomic<bool>* stop_flag = nullptr);

  // Ends run() soon, from any thread.
  void stop();
  // A descriptor that wakes run() when 8 bytes are written to it (an eventfd):
  // for a signal handler, where stop() would not be safe.
  int wake_fd() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace trellin::processing
