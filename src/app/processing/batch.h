// Planning a batch (output names, clashes) and running it. Shared by the
// window and the command-line tool; no widgets.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/preset.h"
#include "app/fsutil.h"
#include "app/processing/geometry.h"
#include "app/processing/inputs.h"
#include "app/processing/processing.h"

namespace trellin::processing {

// A mark placed for one file alone: mark `mark`'s anchor and margins
// replaced by `place` (the window's "this photo only").
struct MarkPlace {
  int mark = 0;
  Placement place;
};
// `marks` with the places of `places` applied to their marks.
Marks with_places(const Marks& marks, const std::vector<MarkPlace>& places);
// The same for a preset's marks in its fields (the preview's settings).
void apply_places(config::Preset& preset, const std::vector<MarkPlace>& places);

struct Job {
  std::string src;
  std::string dst;
  // The output's format, decided once when the job is planned (for "keep",
  // by the source's content); null: decided when the job runs.
  const OutputFormat* format = nullptr;
  // Why the job must not run (its output would replace a source of the
  // batch, its name is too long); empty for a job to run. A refused job
  // fails with this problem and nothing is read or written.
  Problem refusal = {};
  // The output's folder (a subfolder of the output folder) is made when the
  // job starts.
  bool make_folder = false;
  // The invisible mark's code for this file (the preset's mark_text filled
  // in); empty when the preset has the mark off.
  std::string mark_code = {};
  // Marks placed for this file alone; empty: every mark where the preset puts it.
  std::vector<MarkPlace> places = {};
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

// Plans a batch one input after the other, so that a list of any length is
// planned without being held: each input gets its output name from the
// preset's template (naming.h) in the output folder, below it in the input's
// folder. A name already planned in this batch (in that folder) gets a
// numbered variant without asking (after an "overwrite all" the first one not
// planned, whatever an earlier run left; otherwise the first that exists
// nowhere); a name that exists is settled by `ask` (called with its path
// below the output folder: the bare name outside subfolders) or by an earlier
// "apply to all". Nothing is read but the names, and
// the sources' headers when the template or the "keep" format asks for them;
// each job carries the format it was named for, and is written in it.
class Planner {
 public:
  Planner(std::string out_dir, const config::Preset& s, std::function<ConflictAnswer(const std::string&)> ask);
  ~Planner();

  enum class Step { planned, skipped, aborted };
  // Plans the next input: its job is appended to jobs(), or it is skipped
  // (its name taken by a file that stays), or the answer ended the plan:
  // then none of the jobs planned may run, and nothing more is planned.
  Step add(const Input& input);
  // The name the last input was given (the clashing one when it was skipped
  // or ended the plan): its path below the output folder.
  const std::string& last_name() const { return last_name_; }

  // Once every input is in: a job whose output would be one of the sources
  // (the same path, or the same file through a link), whose name is longer
  // than MAX_NAME_BYTES, or whose invisible mark cannot be written (its code
  // does not fit) is refused (Job::refusal), whatever the answers.
  std::vector<Job>& finish();
  std::vector<Job>& jobs() { return jobs_; }

 private:
  struct State;
  std::unique_ptr<State> st_;
  std::vector<Job> jobs_;
  std::string last_name_;
};

// The whole plan of a list of inputs (the window's batch).
Plan plan_jobs(const std::vector<Input>& inputs, const std::string& out_dir, const config::Preset& s,
               const std::function<ConflictAnswer(const std::string&)>& ask);

// The same for files of one folder level with today's names: the source's
// name, `suffix` and the extension of `fmt`.
Plan plan_jobs(const std::vector<std::string>& sources, const std::string& out_dir, const std::string& suffix,
               const std::string& fmt, const std::function<ConflictAnswer(const std::string&)>& ask);

// The inputs whose output is one of the inputs (an empty suffix with the
// output folder of the inputs): said before a run, so that the user changes
// the folder or the name. Throws for an unknown format.
std::vector<std::string> sources_in_the_way(const std::vector<Input>& inputs, const std::string& out_dir,
                                            const config::Preset& s);

struct Failure {
  std::string name;  // the source's base name
  Problem problem;   // why its job failed (for a note: what its output could not carry)
};

// What became of one job of a batch, as it finished.
struct JobDone {
  std::size_t index = 0;        // in the batch's jobs
  const Problem* failure;       // why it failed; null when it was written
  double milliseconds = 0;      // the time it took
};

struct BatchResult {
  int ok = 0;
  std::vector<Failure> failures;  // in job order
  std::vector<Failure> notes;     // done, with what the output could not carry (in job order)
  int cancelled = 0;              // jobs never started because the batch was cancelled
};

// Removes the temporary files of our own naming (".NAME.0123456789ab.tmp")
// older than `older_than` (a day) from `dir`: what a killed batch left behind.
// A batch does this for its output folders when it starts.
void remove_stale_temporaries(const std::string& dir, std::chrono::seconds older_than = std::chrono::hours(24));

// The most jobs a batch runs side by side: each has its temporary file
// recorded for removal on a signal.
inline constexpr int MAX_JOBS = 512;
static_assert(MAX_JOBS < fsutil::MAX_TEMPS_UNDER_WAY);

// The number of jobs a batch runs side by side by default: one per core
// (at most MAX_JOBS).
int default_job_count();

// Runs the jobs with `s`, the watermark decoded once from `wm_path` (a
// watermark that cannot be read means none). `progress(done, total)` is called
// as jobs start and finish, with the jobs finished so far, and once more at
// the end. `threads` > 1 runs jobs side by side (at most MAX_JOBS), those
// whose decoders hold the most memory first, within a memory budget; the
// files written are the same. Once `*cancel` is set no further job starts; the jobs under way
// finish, and every job not started counts as cancelled. `done`, when given, hears of each job
// as it ends (one call at a time, from the thread that ran it).
BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s,
                     const std::optional<std::string>& wm_path,
                     const std::function<void(int done, int total, const std::string& current)>& progress,
                     int threads = 1, const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(const JobDone&)>& done = nullptr);

// The same with the watermark already made (null: none): the first mark only (first_mark).
BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Image* wm,
                     const std::function<void(int done, int total, const std::string& current)>& progress,
                     int threads = 1, const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(const JobDone&)>& done = nullptr);

// The same with every mark of the preset made (load_marks).
BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Marks& marks,
                     const std::function<void(int done, int total, const std::string& current)>& progress,
                     int threads = 1, const std::atomic<bool>* cancel = nullptr,
                     const std::function<void(const JobDone&)>& done = nullptr);

}  // namespace trellin::processing
