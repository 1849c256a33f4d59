#include "app/processing/batch.h"

#include "app/config/marks.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "app/fsutil.h"
#include "app/processing/mark_preset.h"
#include "app/processing/naming.h"
#include "app/processing/processing.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// The files of a batch's sources, to know an output that would replace one:
// by path, and by device and inode (a link to a source is the source).
class SourceFiles {
 public:
  void add(const std::string& src) {
    paths_.insert(normal(src));
    struct stat st {};
    if (::stat(src.c_str(), &st) == 0) ids_.insert({st.st_dev, st.st_ino});
  }
  bool contains(const std::string& path) const {
    if (paths_.count(normal(path))) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && ids_.count({st.st_dev, st.st_ino});
  }

 private:
  static std::string normal(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return (ec ? fs::absolute(path, ec) : p).lexically_normal().string();
  }
  std::set<std::string> paths_;
  std::set<std::pair<dev_t, ino_t>> ids_;
};

// Why the job writing `dst` (named `name`) for `src` must not run; empty when it may.
Problem refusal(const SourceFiles& sources, const std::string& src, const std::string& dst,
                const std::string& name) {
  if (sources.contains(dst)) {
    return fsutil::same_file(dst, src) ? Problem{"fail_replace_source", {}}
                                       : Problem{"fail_replace_other", {}, name};
  }
  if (name.size() > MAX_NAME_BYTES) return {"fail_name_too_long", {{"bytes", name.size()}, {"most", MAX_NAME_BYTES}}};
  return {};
}

}  // namespace

std::vector<std::string> sources_in_the_way(const std::vector<Input>& inputs, const std::string& out_dir,
                                            const config::Preset& s) {
  SourceFiles source_files;
  for (const Input& in : inputs) source_files.add(in.path);
  const OutputNamer namer(s);
  const std::string key = s.text_or(config::Field::out_format, "");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& src = inputs[i].path;
    const std::string name = namer.name(src, output_format_for(src, key), i + 1);
    if (source_files.contains((fs::path(out_dir) / inputs[i].folder / name).string())) out.push_back(src);
  }
  return out;
}

struct Planner::State {
  std::string out_dir;
  OutputNamer namer;
  std::string format;
  std::function<ConflictAnswer(const std::string&)> ask;
  SourceFiles sources;
  // The names planned, by folder below the output folder.
  std::map<std::string, std::set<std::string>> taken;
  // Where the search for a numbered variant of a name resumes, by folder and
  // name: below it every variant is planned (`unplanned`), or planned or an
  // existing file (`free`). Many sources of one name cost linear time.
  struct NextNumbers {
    unsigned long long unplanned = 1, free = 1;
  };
  std::map<std::string, std::map<std::string, NextNumbers>> next_numbers;
  std::optional<Conflict> sticky;
  std::size_t count = 0;
  bool aborted = false;
  config::Preset preset;  // for the invisible mark's code of each file
};

Planner::Planner(std::string out_dir, const config::Preset& s, std::function<ConflictAnswer(const std::string&)> ask)
    : st_(new State{std::move(out_dir), OutputNamer(s), s.text_or(config::Field::out_format, ""), std::move(ask), {},
                    {}, {}, {}, 0, false, s}) {}

Planner::~Planner() = default;

Planner::Step Planner::add(const Input& input) {
  State& st = *st_;
  if (st.aborted) return Step::aborted;
  const std::string dir = (fs::path(st.out_dir) / input.folder).string();
  const auto below = [&](const std::string& name) { return input.folder.empty() ? name : input.folder + "/" + name; };
  std::set<std::string>& taken = st.taken[input.folder];
  auto exists = [&](const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(dir) / name, ec));
  };
  st.sources.add(input.path);
  const OutputFormat& format = output_format_for(input.path, st.format);
  std::string name = st.namer.name(input.path, format, ++st.count);
  const auto numbered = [&](bool unplanned) {
    State::NextNumbers& next = st.next_numbers[input.folder][name];
    return unplanned ? numbered_variant("", name, taken, &next.unplanned)
                     : numbered_variant(dir, name, taken, &next.free);
  };
  if (taken.count(name)) {
    // Overwriting: the numbering of this batch, whatever an earlier run left.
    const std::string next = numbered(true);
    name = st.sticky == Conflict::Overwrite || !exists(next) ? next : numbered(false);
  } else if (exists(name)) {
    Conflict choice;
    if (st.sticky) {
      choice = *st.sticky;
    } else {
      ConflictAnswer answer = st.ask(below(name));
      choice = answer.choice;
      if (answer.apply_all && choice != Conflict::Abort) st.sticky = choice;
    }
    if (choice == Conflict::Abort) {
      st.aborted = true;
      last_name_ = below(name);
      return Step::aborted;
    }
    if (choice == Conflict::Skip) {
      last_name_ = below(name);
      return Step::skipped;
    }
    if (choice == Conflict::Number) name = numbered(false);
  }
  taken.insert(name);
  last_name_ = below(name);
  jobs_.push_back({input.path, (fs::path(dir) / name).string(), &format, {}, !input.folder.empty(),
                   mark_on(st.preset) ? mark_code_for(st.preset, input.path, st.count) : std::string()});
  return Step::planned;
}

std::vector<Job>& Planner::finish() {
  for (Job& job : jobs_) {
    job.refusal = refusal(st_->sources, job.src, job.dst, fsutil::file_name(job.dst));
    if (job.refusal.empty()) job.refusal = mark_refusal(st_->preset, job.mark_code);
  }
  return jobs_;
}

Plan plan_jobs(const std::vector<Input>& inputs, const std::string& out_dir, const config::Preset& s,
               const std::function<ConflictAnswer(const std::string&)>& ask) {
  Plan plan;
  Planner planner(out_dir, s, ask);
  for (const Input& in : inputs) {
    const Planner::Step step = planner.add(in);
    if (step == Planner::Step::skipped) ++plan.skipped;
    if (step == Planner::Step::aborted) {
      plan.aborted = true;
      plan.abort_name = planner.last_name();
      return plan;
    }
  }
  plan.jobs = std::move(planner.finish());
  return plan;
}

Plan plan_jobs(const std::vector<std::string>& sources, const std::string& out_dir, const std::string& suffix,
               const std::string& fmt, const std::function<ConflictAnswer(const std::string&)>& ask) {
  config::Preset s = config::default_preset("");
  s.set(config::Field::suffix, suffix);
  s.set(config::Field::out_format, fmt);
  std::vector<Input> inputs;
  for (const std::string& src : sources) inputs.push_back({src});
  return plan_jobs(inputs, out_dir, s, ask);
}

int default_job_count() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, MAX_JOBS);
}

BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const std::optional<std::string>& wm_path,
                     const std::function<void(int, int, const std::string&)>& progress, int threads,
                     const std::atomic<bool>* cancel, const std::function<void(const JobDone&)>& job_done) {
  Image wm;
  try {
    wm = load_watermark(s, wm_path);
  } catch (const std::exception&) {
    wm = Image();  // a watermark that cannot be read: the batch runs without one
  }
  return run_jobs(jobs, s, wm.empty() ? nullptr : &wm, progress, threads, cancel, job_done);
}

void remove_stale_temporaries(const std::string& dir, std::chrono::seconds older_than) {
  const auto cutoff = fs::file_time_type::clock::now() - older_than;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Our own naming: "." + name + "." + 12 hexadecimal digits + ".tmp".
    if (name.size() < 19 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string tag = name.substr(name.size() - 17, 13);
    if (tag[0] != '.' || tag.find_first_not_of("0123456789abcdef", 1) != std::string::npos) continue;
    std::error_code ec2;
    if (e.is_regular_file(ec2) && e.last_write_time(ec2) <= cutoff) fs::remove(e.path(), ec2);
  }
}

namespace {
const Problem NO_MEMORY = {"fail_no_memory", {}};
}  // namespace

BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Image* wm_src,
                     const std::function<void(int, int, const std::string&)>& progress, int threads,
                     const std::atomic<bool>* cancel, const std::function<void(const JobDone&)>& job_done) {
  return run_jobs(jobs, s, first_mark(s, wm_src), progress, threads, cancel, job_done);
}

namespace {

void place_mark(config::Preset& mark, const Placement& place) {
  mark.set(config::Field::wm_anchor, place.anchor);
  mark.set(config::Field::wm_margin_x, place.margin_x);
  mark.set(config::Field::wm_margin_y, place.margin_y);
  mark.set(config::Field::wm_centre_margins, place.centre_margins);
}

}  // namespace

Marks with_places(const Marks& marks, const std::vector<MarkPlace>& places) {
  Marks placed = marks;
  for (const MarkPlace& p : places) {
    if (p.mark >= 0 && static_cast<size_t>(p.mark) < placed.size()) place_mark(placed[static_cast<size_t>(p.mark)].settings, p.place);
  }
  return placed;
}

void apply_places(config::Preset& preset, const std::vector<MarkPlace>& places) {
  for (const MarkPlace& p : places) {
    if (p.mark < 0 || p.mark >= config::mark_count(preset)) continue;
    config::Preset mark = config::mark_at(preset, p.mark);
    place_mark(mark, p.place);
    config::set_mark(preset, p.mark, mark);
  }
}

BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Marks& marks,
                     const std::function<void(int, int, const std::string&)>& progress, int threads,
                     const std::atomic<bool>* cancel, const std::function<void(const JobDone&)>& job_done) {
  auto cancelled = [cancel] { return cancel && cancel->load(); };
  // Temporary files that a killed batch left behind go once they are a day old.
  std::set<std::string> dirs;
  for (const Job& j : jobs) dirs.insert(fs::path(j.dst).parent_path().string());
  for (const std::string& d : dirs) remove_stale_temporaries(d);
  const int total = static_cast<int>(jobs.size());

  BatchResult result;
  std::vector<std::optional<Failure>> outcome(jobs.size());
  std::vector<Problem> notes(jobs.size());
  std::vector<char> started(jobs.size(), 0);
  // The folders made for the outputs, each once.
  std::set<std::string> made;
  std::mutex made_mu;
  auto make_folder = [&](const fs::path& dir) {
    std::lock_guard<std::mutex> lock(made_mu);
    if (!made.insert(dir.string()).second) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
  };
  auto run_job = [&](size_t i) {
    if (!jobs[i].refusal.empty()) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), jobs[i].refusal};
      return;
    }
    try {
      if (jobs[i].make_folder) make_folder(fs::path(jobs[i].dst).parent_path());
      if (jobs[i].places.empty()) {
        process_file(jobs[i].src, jobs[i].dst, s, marks, &notes[i], jobs[i].format, jobs[i].mark_code);
      } else {
        process_file(jobs[i].src, jobs[i].dst, s, with_places(marks, jobs[i].places), &notes[i], jobs[i].format,
                     jobs[i].mark_code);
      }
    } catch (const std::bad_alloc&) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), NO_MEMORY};
    } catch (const std::exception& e) {
      // The image library's own words for it are said as ours.
      const bool no_memory = std::string_view(e.what()).find("out of memory") != std::string_view::npos;
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), no_memory ? NO_MEMORY : problem_of(e)};
    } catch (...) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), {"fail_unexpected", {}}};
    }
  };
  std::mutex done_mu;
  auto run_one = [&](size_t i) {
    started[i] = 1;
    const auto start = std::chrono::steady_clock::now();
    run_job(i);
    if (!job_done) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard<std::mutex> lock(done_mu);
    job_done({i, outcome[i] ? &outcome[i]->problem : nullptr, ms});
  };

  if (threads <= 1 || total <= 1) {
    for (size_t i = 0; i < jobs.size() && !cancelled(); ++i) {
      if (progress) progress(static_cast<int>(i), total, jobs[i].src);
      run_one(i);
    }
  } else {
    // Jobs run side by side within a memory budget: a job whose decoder must
    // hold a whole large image waits until the other large decodes are done,
    // and gives its turn to the next job that fits meanwhile.
    //
    // The workers first learn every file's decoder memory from its header
    // (a fraction of a millisecond each), then take the files that need the
    // most first, the larger file first among equals: the batch does not end
    // on one long job while the other workers wait, and each large decoder
    // finds the memory a larger one freed. Beside a job that holds more than
    // half the budget, the smallest files run, so that two large pictures are
    // not held at once.
    constexpr std::uint64_t BUDGET = 96ull << 20;
    const int workers = std::min({threads, total, MAX_JOBS});
    std::vector<std::uint64_t> costs(jobs.size());
    std::vector<std::uintmax_t> bytes(jobs.size());
    std::atomic<size_t> probed{0};
    std::deque<size_t> pending(jobs.size());
    std::iota(pending.begin(), pending.end(), size_t{0});
    std::barrier ordered(workers, [&]() noexcept {
      std::stable_sort(pending.begin(), pending.end(), [&](size_t a, size_t b) {
        return costs[a] != costs[b] ? costs[a] > costs[b] : bytes[a] > bytes[b];
      });
    });
    std::mutex mu;
    std::condition_variable freed;
    std::uint64_t in_use = 0;
    std::multiset<std::uint64_t> running;
    int done = 0;
    const auto fits = [&](size_t i) { return in_use == 0 || in_use + costs[i] <= BUDGET; };
    auto worker = [&] {
      for (size_t i; (i = probed++) < jobs.size() && !cancelled();) {
        if (!jobs[i].refusal.empty()) continue;
        costs[i] = decode_memory(jobs[i].src);
        std::error_code ec;
        bytes[i] = fs::file_size(jobs[i].src, ec);
      }
      ordered.arrive_and_wait();
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        if (pending.empty() || cancelled()) return;
        const bool beside_large = !running.empty() && *running.rbegin() > BUDGET / 2;
        std::optional<size_t> at;
        for (size_t k = 0; k < pending.size() && !at; ++k) {
          const size_t from = beside_large ? pending.size() - 1 - k : k;
          if (fits(pending[from])) at = from;
        }
        if (!at) {
          freed.wait(lock);
          continue;
        }
        const size_t i = pending[*at];
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*at));
        const std::uint64_t cost = costs[i];
        in_use += cost;
        running.insert(cost);
        if (progress) progress(done, total, jobs[i].src);
        lock.unlock();
        run_one(i);
        lock.lock();
        in_use -= cost;
        running.erase(running.find(cost));
        ++done;
        if (progress) progress(done, total, "");
        freed.notify_all();
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < workers; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (!started[i]) {
      ++result.cancelled;
    } else if (outcome[i]) {
      result.failures.push_back(std::move(*outcome[i]));
    } else {
      ++result.ok;
      if (!notes[i].empty()) result.notes.push_back({fsutil::file_name(jobs[i].src), std::move(notes[i])});
    }
  }
  // The memory the batch kept for reuse goes back to the system.
  malloc_trim(0);
  if (progress) progress(result.ok + static_cast<int>(result.failures.size()), total, "");
  return result;
}

}  // namespace trellin::processing
