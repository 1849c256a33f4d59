// Planning a batch (output names, clashes) and running it. Shared by the
// window and the command-line tool; no widgets.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/preset.h"
#include "app/processing/processing.h"

namespace trellin::processing {

struct Job {
  std::string src;
  std::string dst;
  // Why the job must not run (its output would replace a source of the
  // batch, its name is too long); empty for a job to run. A refused job
  // fails with this message and nothing is read or written.
  std::string refusal = {};
};

// The most bytes a file name may have.
inline constexpr std::size_t MAX_NAME_BYTES = 255;

// What to do when an output name already exists in the output folder.
enum class Conflict { Overwrite, Number, Skip, Abort };

struct ConflictAnswer {
  Conflict choice = Conflict::Abort;
  bool apply_all = false;  // the choice stands for the rest of this plan
};

struct Plan {
  std::vector<Job> jobs;
  int skipped = 0;
  bool aborted = false;
  std::string abort_name;  // the clashing name that ended the plan
};

// One job per source, in order. A name already planned in this batch gets a
// numbered variant without asking (after an "overwrite all" the first one not
// planned, whatever an earlier run left; otherwise the first that exists
// nowhere); a name that exists in `out_dir` is settled by `ask` (called with
// the bare file name) or by an earlier "apply to all". A job whose output
// would be one of the sources (the same path, or the same file through a
// link) or whose name is longer than MAX_NAME_BYTES is planned refused
// (Job::refusal), whatever the answer.
// The sources whose output name in `out_dir` is that of one of the sources
// (an empty suffix with the output folder of the inputs): said before a run,
// so that the user changes the folder or the suffix. Throws for an unknown
// format.
std::vector<std::string> sources_in_the_way(const std::vector<std::string>& sources, const std::string& out_dir,
                                            const std::string& suffix, const std::string& fmt);

Plan plan_jobs(const std::vector<std::string>& sources, const std::string& out_dir, const std::string& suffix,
               const std::string& fmt, const std::function<ConflictAnswer(const std::string&)>& ask);

struct Failure {
  std::string name;     // the source's base name
  std::string message;  // why its job failed
};

struct BatchResult {
  int ok = 0;
  std::vector<Failure> failures;  // in job order
  std::vector<Failure> notes;     // done, with what the output could not carry (in job order)
  int cancelled = 0;              // jobs never started because the batch was cancelled
};

// Removes the temporary files of our own naming (".NAME.0123456789ab.tmp")
// older than a day from `dir`: what a killed batch left behind. A batch does
// this for its output folders when it starts.
void remove_stale_temporaries(const std::string& dir);

// The number of jobs a batch runs side by side by default: one per core.
int default_job_count();

// Runs the jobs with `s`, the watermark decoded once from `wm_path` (a
// watermark that cannot be read means none). `progress(done, total)` is called
// as jobs start and finish, with the jobs finished so far, and once more at
// the end. `threads` > 1 runs jobs side by side; the files written are the
// same. Once `*cancel` is set no further job starts; the jobs under way
// finish, and every job not started counts as cancelled.
BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s,
                     const std::optional<std::string>& wm_path,
                     const std::function<void(int done, int total, const std::string& current)>& progress,
                     int threads = 1, const std::atomic<bool>* cancel = nullptr);

// The same with the watermark already made (null: none).
BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Image* wm,
                     const std::function<void(int done, int total, const std::string& current)>& progress,
                     int threads = 1, const std::atomic<bool>* cancel = nullptr);

}  // namespace trellin::processing
