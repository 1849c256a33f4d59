#include "app/processing/batch.h"

#include <malloc.h>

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

Plan plan_jobs(const std::vector<std::string>& sources, const std::string& out_dir, const std::string& suffix,
               const std::string& fmt, const std::function<ConflictAnswer(const std::string&)>& ask) {
  Plan plan;
  std::set<std::string> taken;
  std::optional<Conflict> sticky;
  for (const std::string& src : sources) {
    std::string name = build_output_name(src, suffix, fmt);
    if (taken.count(name)) {
      name = numbered_variant(out_dir, name, taken);
    } else {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(fs::path(out_dir) / name, ec))) {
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
    }
    taken.insert(name);
    plan.jobs.push_back({src, (fs::path(out_dir) / name).string()});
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
  std::vector<char> started(jobs.size(), 0);
  auto run_one = [&](size_t i) {
    started[i] = 1;
    try {
      process_file(jobs[i].src, jobs[i].dst, s, wm_src);
    } catch (const std::exception& e) {
      outcome[i] = Failure{fsutil::file_name(jobs[i].src), e.what()};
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
    }
  }
  // The memory the batch kept for reuse goes back to the system.
  malloc_trim(0);
  if (progress) progress(result.ok + static_cast<int>(result.failures.size()), total, "");
  return result;
}

}  // namespace trellin::processing
