#include "app/processing/watch.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "app/fsutil.h"
#include "app/processing/formats.h"
#include "app/processing/naming.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace trellin::processing {

namespace {

std::string normal_path(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return (ec ? fs::absolute(p, ec) : r).lexically_normal().string();
}

// The size and modification time of a file: what changes while it is written.
struct Stamp {
  off_t size = -1;
  struct timespec mtime = {0, 0};
  bool operator==(const Stamp& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// The stamp of a regular file (through a link), or none (size -1).
Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {st.st_size, st.st_mtim};
}

// A file system whose files other machines write: inotify hears nothing of them.
bool remote_file_system(const std::string& dir) {
  struct statfs sf {};
  if (::statfs(dir.c_str(), &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x564C:      // NCP
    case 0x7461636f:  // OCFS2
    case 0x65735546:  // FUSE (sshfs and the like)
      return true;
    default:
      return false;
  }
}

bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

constexpr uint32_t DIR_EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The poll interval as said to the user: "2", "0.5".
std::string poll_interval_text(const WatchOptions& o) {
  char every[32];
  std::snprintf(every, sizeof every, "%g", o.poll_seconds);
  return every;
}

}  // namespace

Problem watch_problem(const WatchOptions& o, const config::Preset& s) {
  if (o.folders.empty()) return {"watch_no_folder", {}};
  const std::string out = normal_path(o.out_dir);
  for (const std::string& f : o.folders) {
    std::error_code ec;
    if (!fs::is_directory(f, ec)) return {"watch_not_folder", {{"path", f}}};
    if (normal_path(f) == out) return {"watch_output_watched", {{"path", f}}};
  }
  if (o.settle_seconds < 0 || o.poll_seconds <= 0) return {"watch_times", {}};
  // The place in a batch means nothing in a watch that goes on across restarts.
  if (name_template_of(s).find("{n") != std::string::npos) {
    return {"watch_numbered", {{"variable", "{n}"}}};
  }
  return {};
}

struct Watcher::State {
  WatchOptions o;
  config::Preset preset;
  const Image* wm;
  std::function<void(const WatchEvent&)> hear;
  OutputNamer namer;
  std::string format;
  std::string out;  // the output folder, absolute and normal
  std::vector<std::string> roots;  // the watched folders, absolute and normal

  int wake = -1;     // eventfd: stop() and signal handlers
  int notify = -1;   // inotify, or -1 while looking instead
  std::atomic<bool> stopping{false};
  std::size_t count = 0;  // files named so far

  struct Dir {
    std::size_t root;
    std::string path;    // absolute
    std::string folder;  // below its root: the outputs' folder below the output folder
  };
  std::unordered_map<int, Dir> dirs;           // by watch descriptor
  std::unordered_map<std::string, int> by_path;  // watch descriptor by folder path

  // A file seen arriving, waiting for its writer to be done.
  struct Pending {
    Input input;
    Stamp stamp;
    Clock::time_point since;  // when its stamp was last seen to change
    bool closed = false;      // closed after writing, or moved in, with no write since
    bool at_start = false;    // found when the watch began: an existing output means done
    bool fresh = true;        // its stamp not looked at twice yet
  };
  std::unordered_map<std::string, Pending> pending;
  // When looking instead of inotify: the stamps of the last look.
  std::unordered_map<std::string, Stamp> seen;
  Clock::time_point next_look;
  Problem problem;      // what ends the watch
  std::string gone;     // the watched folder that disappeared
  int already = 0;      // files found done when the watch began
  bool look_as_start = false;  // the next look takes an existing output as done (after falling back)

  State(WatchOptions opts, const config::Preset& s, const Image* w, std::function<void(const WatchEvent&)> h)
      : o(std::move(opts)), preset(s), wm(w), hear(std::move(h)), namer(s),
        format(s.text_or(config::Field::out_format, "")) {}

  std::chrono::nanoseconds settle() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o.settle_seconds));
  }
  std::chrono::nanoseconds poll() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(o.poll_seconds));
  }

  void say(Problem what) { hear({WatchEvent::Kind::said, "", "", std::move(what), 0}); }

  // From now on the watch looks every poll interval instead of listening.
  // `why` names the folder inotify could not watch; its detail says why.
  void fall_back(Problem why) {
    if (notify < 0) return;
    ::close(notify);
    notify = -1;
    dirs.clear();
    by_path.clear();
    look_as_start = true;  // what the watch heard of so far is in `pending`; what has an output is done
    why.args.emplace_back("every", poll_interval_text(o));
    say(std::move(why));
  }

  void watch_dir(std::size_t root, const std::string& path, const std::string& folder) {
    if (notify < 0) return;
    if (remote_file_system(path)) {
      fall_back({"watch_polling", {{"path", path}}, "a file system that other machines write"});
      return;
    }
    const int wd = ::inotify_add_watch(notify, path.c_str(), DIR_EVENTS | (folder.empty() ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return;  // gone already
      const bool limit = errno == ENOSPC;
      fall_back({"watch_polling", {{"path", path}},
                 std::string(std::strerror(errno)) + (limit ? "; raise fs.inotify.max_user_watches" : "")});
      return;
    }
    dirs[wd] = {root, path, folder};
    by_path[path] = wd;
  }

  // Notes the file `path` as arriving (an event, or found by a look).
  void note(const std::string& path, const Input& input, bool closed, bool at_start) {
    const Stamp now_stamp = stamp_of(path);
    if (now_stamp.size < 0) return;
    auto [it, added] = pending.try_emplace(path);
    Pending& p = it->second;
    if (added) {
      p = {input, now_stamp, Clock::now(), closed, at_start, true};
      return;
    }
    if (!(p.stamp == now_stamp)) {
      p.stamp = now_stamp;
      p.since = Clock::now();
      p.fresh = false;
    }
    p.closed = closed;
    if (!at_start) p.at_start = false;
  }

  // The folders and image files below `dir` (the folder `folder` below root
  // `root`): the folders watched (every depth when recursive, hidden ones and
  // the output folder left out), the files noted, or only those new or
  // changed since the last look when `look` is given (which is filled).
  void scan(std::size_t root, const std::string& dir, const std::string& folder, bool at_start,
            std::unordered_map<std::string, Stamp>* look) {
    std::vector<std::pair<std::string, std::string>> todo = {{dir, folder}};
    while (!todo.empty()) {
      auto [here, below] = std::move(todo.back());
      todo.pop_back();
      watch_dir(root, here, below);
      DIR* d = ::opendir(here.c_str());
      if (!d) continue;
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (hidden(name)) continue;  // ".", "..", hidden files and folders, copying tools' temporary names
        const std::string path = here + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          if (o.recursive && normal_path(path) != out) todo.push_back({path, below.empty() ? name : below + "/" + name});
          continue;
        }
        if (!is_supported_input(path)) continue;
        const Input input{path, below};
        if (!look) {
          note(path, input, false, at_start);
          continue;
        }
        const Stamp s = stamp_of(path);
        if (s.size < 0) continue;
        auto known = seen.find(path);
        if (known == seen.end() || !(known->second == s)) note(path, input, false, at_start);
        (*look)[path] = s;
      }
      ::closedir(d);
    }
  }

  // Looks at every watched folder (at the start, and every poll interval when
  // inotify cannot watch).
  void look_all(bool at_start) {
    std::unordered_map<std::string, Stamp> look;
    for (std::size_t r = 0; r < roots.size(); ++r) scan(r, roots[r], "", at_start, notify < 0 ? &look : nullptr);
    if (notify < 0) seen.swap(look);
    next_look = Clock::now() + poll();
  }

  void disappeared(const std::string& folder) {
    gone = folder;
    problem = {"watch_disappeared", {{"path", folder}}};
  }

  void forget_dir(const std::string& path) {
    auto it = by_path.find(path);
    if (it == by_path.end()) return;
    ::inotify_rm_watch(notify, it->second);
    dirs.erase(it->second);
    by_path.erase(it);
  }

  void removed(const std::string& path) {
    if (pending.erase(path)) {
      hear({WatchEvent::Kind::skipped, path, "", {"watch_removed", {}}, 0});
    }
  }

  void read_events() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(notify, buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          look_all(true);  // events were lost: what has an output is done
          continue;
        }
        auto d = dirs.find(ev->wd);
        if (d == dirs.end()) continue;
        const Dir dir = d->second;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          if (dir.folder.empty() && problem.empty()) disappeared(dir.path);
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          by_path.erase(dir.path);
          dirs.erase(d);
          continue;
        }
        if (!ev->len) continue;
        const std::string name = ev->name;
        if (hidden(name)) continue;
        const std::string path = dir.path + "/" + name;
        if (ev->mask & IN_ISDIR) {
          if (ev->mask & IN_MOVED_FROM) forget_dir(path);
          if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && o.recursive && normal_path(path) != out) {
            scan(dir.root, path, dir.folder.empty() ? name : dir.folder + "/" + name, false, nullptr);
          }
          continue;
        }
        if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          removed(path);
          continue;
        }
        if (!is_supported_input(path)) continue;
        note(path, {path, dir.folder}, (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0, false);
      }
    }
  }

  // Takes the files whose writers are done out of `pending`.
  std::vector<std::pair<std::string, Pending>> take_ready(Clock::time_point now) {
    std::vector<std::pair<std::string, Pending>> ready;
    const auto wall = std::chrono::system_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      Pending& p = it->second;
      bool take = false;
      if (p.closed || now - p.since >= settle() || p.fresh) {
        const Stamp s = stamp_of(it->first);
        if (s.size < 0) {
          hear({WatchEvent::Kind::skipped, it->first, "", {"watch_removed", {}}, 0});
          it = pending.erase(it);
          continue;
        }
        if (!(s == p.stamp)) {
          p = {p.input, s, now, false, p.at_start, false};
        } else if (s.size == 0 && !p.closed) {
          // Nothing written yet: its first write brings it back.
          it = pending.erase(it);
          continue;
        } else if (p.closed) {
          take = true;
        } else if (p.fresh) {
          // First seen now: taken at once when it has not changed for the settling time.
          const auto mtime = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(s.mtime.tv_sec) + std::chrono::nanoseconds(s.mtime.tv_nsec)));
          take = wall - mtime >= settle();
          p.fresh = false;
        } else {
          take = now - p.since >= settle();
        }
      }
      if (take) {
        ready.emplace_back(it->first, std::move(p));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return ready;
  }

  // How long run() may sleep: until the first pending file settles, the next
  // look, or for ever.
  int sleep_ms(Clock::time_point now) const {
    Clock::time_point until = Clock::time_point::max();
    for (const auto& [path, p] : pending) until = std::min(until, p.closed || p.fresh ? now : p.since + settle());
    if (notify < 0) until = std::min(until, next_look);
    if (until == Clock::time_point::max()) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
  }

  // Plans and runs the files that are ready, with the batch's run_jobs.
  void run_ready(std::vector<std::pair<std::string, Pending>> ready, const std::atomic<bool>* stop_flag) {
    std::vector<Job> jobs;
    std::set<std::string> planned;  // the outputs of this round
    for (auto& [src, p] : ready) {
      const std::string dir = (fs::path(out) / p.input.folder).string();
      const OutputFormat& out_format = output_format_for(src, format);
      std::string name = namer.name(src, out_format, ++count);
      std::string dst = (fs::path(dir) / name).string();
      std::error_code ec;
      if (planned.count(dst) || fs::exists(fs::symlink_status(dst, ec))) {
        if (p.at_start) {
          ++already;  // done before the watch began
          continue;
        }
        if (o.conflict == Conflict::Number) {
          std::set<std::string> taken;
          for (const std::string& d : planned) {
            if (fs::path(d).parent_path() == fs::path(dir)) taken.insert(fsutil::file_name(d));
          }
          name = numbered_variant(dir, name, taken);
          dst = (fs::path(dir) / name).string();
        } else if (o.conflict != Conflict::Overwrite) {
          hear({WatchEvent::Kind::skipped, src, "", {"watch_output_exists", {{"path", dst}}}, 0});
          continue;
        }
      }
      Problem refused;
      if (fsutil::same_file(dst, src)) refused = {"fail_replace_source", {}};
      if (name.size() > MAX_NAME_BYTES) refused = {"fail_name_too_long", {{"bytes", name.size()}, {"most", MAX_NAME_BYTES}}};
      planned.insert(dst);
      jobs.push_back({src, dst, &out_format, refused, !p.input.folder.empty()});
    }
    if (jobs.empty()) return;
    run_jobs(jobs, preset, wm, nullptr, o.threads, &stopping, [&](const JobDone& d) {
      const Job& job = jobs[d.index];
      if (d.failure) {
        hear({WatchEvent::Kind::failed, job.src, "", *d.failure, d.milliseconds});
      } else {
        hear({WatchEvent::Kind::done, job.src, job.dst, {}, d.milliseconds});
      }
      // A stop asked while jobs run: no further job starts.
      if (stop_flag && stop_flag->load()) stopping.store(true);
    });
  }

  // Removes the temporary files of an interrupted write from the output folder
  // (and its subfolders when recursive), whatever their age.
  void remove_interrupted_writes() {
    std::vector<std::string> todo = {out};
    while (!todo.empty()) {
      const std::string here = std::move(todo.back());
      todo.pop_back();
      remove_stale_temporaries(here, std::chrono::seconds(0));
      if (!o.recursive) continue;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(here, ec)) {
        std::error_code ec2;
        if (!hidden(e.path().filename().string()) && e.is_directory(ec2) && !e.is_symlink(ec2)) {
          todo.push_back(e.path().string());
        }
      }
    }
  }
};

Watcher::Watcher(WatchOptions o, const config::Preset& s, const Image* wm, std::function<void(const WatchEvent&)> hear)
    : st_(new State(std::move(o), s, wm, std::move(hear))) {
  st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st_->wake < 0) throw std::runtime_error(fsutil::with_reason("cannot start the watch"));
}

Watcher::~Watcher() {
  if (st_->notify >= 0) ::close(st_->notify);
  ::close(st_->wake);
}

void Watcher::stop() {
  st_->stopping.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(st_->wake, &one, sizeof one);
}

int Watcher::wake_fd() const { return st_->wake; }

WatchEnd Watcher::run(const std::atomic<bool>* stop_flag) {
  State& st = *st_;
  if (Problem why = watch_problem(st.o, st.preset); !why.empty()) throw Failed(std::move(why));
  st.out = normal_path(st.o.out_dir);
  std::error_code ec;
  fs::create_directories(st.out, ec);
  if (!fs::is_directory(st.out, ec)) throw Failed({"watch_cannot_create_output", {{"path", st.o.out_dir}}, ec.message()});
  st.roots.clear();
  for (const std::string& f : st.o.folders) st.roots.push_back(normal_path(f));
  st.remove_interrupted_writes();

  if (!st.o.poll_only) {
    st.notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st.notify < 0) {
      st.say({"watch_polling_all", {{"every", poll_interval_text(st.o)}}, std::strerror(errno)});
    }
  }
  // Watches first, then the look: a file that arrives in between is heard of twice, never missed.
  st.look_all(true);

  auto stop_asked = [&] { return st.stopping.load() || (stop_flag && stop_flag->load()); };
  bool told_already = false;
  while (!stop_asked() && st.problem.empty()) {
    const auto now = Clock::now();
    if (st.notify < 0 && now >= st.next_look) {
      st.look_all(std::exchange(st.look_as_start, false));
      for (const std::string& r : st.roots) {
        std::error_code ec2;
        if (!fs::is_directory(r, ec2) && st.problem.empty()) st.disappeared(r);
      }
      if (!st.problem.empty()) break;
    }
    auto ready = st.take_ready(Clock::now());
    if (!ready.empty()) {
      if (stop_flag && stop_flag->load()) st.stopping.store(true);
      st.run_ready(std::move(ready), stop_flag);
      continue;
    }
    // Once every file found at the start has had its turn: how many were done before.
    if (!told_already && std::none_of(st.pending.begin(), st.pending.end(),
                                      [](const auto& p) { return p.second.at_start; })) {
      told_already = true;
      if (st.already == 1) st.say({"watch_already_one", {}});
      if (st.already > 1) st.say({"watch_already", {{"n", st.already}}});
    }
    struct pollfd fds[2] = {{st.wake, POLLIN, 0}, {st.notify, POLLIN, 0}};
    const int n = ::poll(fds, st.notify >= 0 ? 2 : 1, st.sleep_ms(Clock::now()));
    if (n < 0 && errno != EINTR) throw fsutil::failed_with_reason("watch_cannot_wait");
    if (n > 0 && (fds[0].revents & POLLIN)) {
      uint64_t v;
      [[maybe_unused]] const ssize_t r = ::read(st.wake, &v, sizeof v);
    }
    if (st.notify >= 0 && n > 0 && (fds[1].revents & POLLIN)) st.read_events();
  }
  return {st.problem.empty(), st.problem, st.gone};
}

}  // namespace trellin::processing
