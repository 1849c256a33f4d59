#include "app/processing/batch.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "app/fsutil.h"
#include "app/processing/processing.h"

namespace fs = std::filesystem;

namespace trellin::processing {

namespace {

// The files of a batch's sources, to know an output that would replace one:
// by path, and by device and inode (a link to a source is the source).
class SourceFiles {
 public:
  explicit SourceFiles(const std::vector<std::string>& sources) {
    for (const std::string& src : sources) {
      paths_.insert(normal(src));
      struct stat st {};
      if (::stat(src.c_str(), &st) == 0) ids_.insert({st.st_dev, st.st_ino});
    }
  }
  bool contains(const std::string& path) const {
    if (paths_.count(normal(path))) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && ids_.count({st.st_dev, st.st_ino});
  }
  // True when the two paths name one file.
  static bool same(const std::string& a, const std::string& b) {
    if (normal(a) == normal(b)) return true;
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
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

// The first numbered variant of `name` not planned in this batch.
std::string first_unplanned(const std::string& name, const std::set<std::string>& taken) {
  const std::string ext = fsutil::extension_of(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (unsigned long long n = 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    if (!taken.count(candidate)) return candidate;
  }
}

// Why the job writing `dst` (named `name`) for `src` must not run; "" when it may.
std::string refusal(const SourceFiles& sources, const std::string& src, const std::string& dst,
                    const std::string& name) {
  if (sources.contains(dst)) {
    return sources.same(dst, src) ? "the output would replace its source"
                                  : "the output would replace another source of this batch (" + name + ")";
  }
  if (name.size() > MAX_NAME_BYTES) {
    return "the output name is too long (" + std::to_string(name.size()) + " bytes; a name may have at most " +
           std::to_string(MAX_NAME_BYTES) + ")";
  }
  return "";
}

}  // namespace

std::vector<std::string> sources_in_the_way(const std::vector<std::string>& sources, const std::string& out_dir,
                                            const std::string& suffix, const std::string& fmt) {
  const SourceFiles source_files(sources);
  std::vector<std::string> out;
  for (const std::string& src : sources) {
    if (source_files.contains((fs::path(out_dir) / build_output_name(src, suffix, fmt)).string())) out.push_back(src);
  }
  return out;
}

Plan plan_jobs(const std::vector<std::string>& sources, const std::string& out_dir, const std::string& suffix,
               const std::string& fmt, const std::function<ConflictAnswer(const std::string&)>& ask) {
  Plan plan;
  const SourceFiles source_files(sources);
  std::set<std::string> taken;
  std::optional<Conflict> sticky;
  auto exists = [&](const std::string& name) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(fs::path(out_dir) / name, ec));
  };
  for (const std::string& src : sources) {
    std::string name = build_output_name(src, suffix, fmt);
    if (taken.count(name)) {
      // Overwriting: the numbering of this batch, whatever an earlier run left.
      const std::string next = first_unplanned(name, taken);
      name = sticky == Conflict::Overwrite || !exists(next) ? next : numbered_variant(out_dir, name, taken);
    } else if (exists(name)) {
      Conflict choice;
      if (sticky) {
        choice = *sticky;
      } else {
        ConflictAnswer answer = ask(name);
        choice = answer.choice;
        if (answer.apply_all && choice != Conflict::Abort) sticky = choice;
      }
      if (choice == Conflict::Abort) {
        plan.jobs.clear();
        plan.aborted = true;
        plan.abort_name = name;
        return plan;
      }
      if (choice == Conflict::Skip) {
        ++plan.skipped;
        continue;
      }
      if (choice == Conflict::Number) name = numbered_variant(out_dir, name, taken);
    }
    taken.insert(name);
    const std::string dst = (fs::path(out_dir) / name).string();
    plan.jobs.push_back({src, dst, refusal(source_files, src, dst, name)});
  }
  return plan;
}

int default_job_count() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const std::optional<std::string>& wm_path,
                     const std::function<void(int, int, const std::string&)>& progress, int threads,
                     const std::atomic<bool>* cancel) {
  Image wm;
  try {
    wm = load_watermark(s, wm_path);
  } catch (const std::exception&) {
    wm = Image();  // a watermark that cannot be read: the batch runs without one
  }
  return run_jobs(jobs, s, wm.empty() ? nullptr : &wm, progress, threads, cancel);
}

void remove_stale_temporaries(const std::string& dir) {
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    // Our own naming: "." + name + "." + 12 hexadecimal digits + ".tmp".
    if (name.size() < 19 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string tag = name.substr(name.size() - 17, 13);
    if (tag[0] != '.' || tag.find_first_not_of("0123456789abcdef", 1) != std::string::npos) continue;
    std::error_code ec2;
    if (e.is_regular_file(ec2) && e.last_write_time(ec2) < day_ago) fs::remove(e.path(), ec2);
  }
}

namespace {
constexpr const char* NO_MEMORY = "not enough memory for this image";
}  // namespace

BatchResult run_jobs(const std::vector<Job>& jobs, const config::Preset& s, const Image* wm_src,
                     const std::function<void(int, int, const std::string&)>& progress, int threads,
                     const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel && cancel->load(); };
  // Temporary files that a killed batch left behind go once they are a day old.
  std::set<std::string> dirs;
  for (const Job& j : jobs) dirs.insert(fs::path(j.dst).parent_path().string());
  for (const std::string& d : dirs) remove_stale_temporaries(d);
  const int total = static_cast<int>(jobs.size());

  BatchResult result;
  std::vector<std::optional<Failure>> outcome(jobs.size());
  std::vector<std::string> notes(jobs.size());
  std::vector<char> started(jobs.size(), 0);
  auto run_one = [&](size_t i) {
    started[i] = 1;
    if (!jobs[i].refusal.empty()) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), jobs[i].refusal};
      return;
    }
    try {
      process_file(jobs[i].src, jobs[i].dst, s, wm_src, &notes[i]);
    } catch (const std::bad_alloc&) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), NO_MEMORY};
    } catch (const std::exception& e) {
      // The image library's own words for it are said as ours.
      const bool no_memory = std::string_view(e.what()).find("out of memory") != std::string_view::npos;
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), no_memory ? NO_MEMORY : e.what()};
    } catch (...) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), "unexpected error"};
    }
  };

  if (threads <= 1 || total <= 1) {
    for (size_t i = 0; i < jobs.size() && !cancelled(); ++i) {
      if (progress) progress(static_cast<int>(i), total, jobs[i].src);
      run_one(i);
    }
  } else {
    // Jobs run side by side within a memory budget: a job whose decoder must
    // hold a whole large image waits until the other large decodes are done.
    constexpr std::uint64_t BUDGET = 96ull << 20;
    std::mutex mu;
    std::condition_variable freed;
    std::uint64_t in_use = 0;
    size_t next = 0;
    int done = 0;
    auto worker = [&] {
      for (;;) {
        size_t i;
        std::uint64_t cost;
        {
          std::unique_lock<std::mutex> lock(mu);
          if (next >= jobs.size() || cancelled()) return;
          i = next++;
          lock.unlock();
          cost = decode_memory(jobs[i].src);
          lock.lock();
          freed.wait(lock, [&] { return in_use == 0 || in_use + cost <= BUDGET || cancelled(); });
          if (cancelled()) return;
          in_use += cost;
          if (progress) progress(done, total, jobs[i].src);
        }
        run_one(i);
        std::lock_guard<std::mutex> lock(mu);
        in_use -= cost;
        ++done;
        if (progress) progress(done, total, "");
        freed.notify_all();
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < std::min(threads, total); ++t) pool.emplace_back(worker);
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
