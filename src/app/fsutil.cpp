#include "app/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>

#include <QUuid>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace trellin::fsutil {

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& p) {
  int e = errno;
  throw std::system_error(e, std::generic_category(), what + " " + p.string());
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void write_all(int fd, const char* data, size_t size, const fs::path& p) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", p);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void close_checked(Fd& f, const fs::path& p) {
  int fd = f.release();
  if (::close(fd) != 0) throw_errno("cannot write", p);
}

}  // namespace

fs::path temp_sibling(const fs::path& target) {
  std::string tag = QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
  // "." + name + "." + tag + ".tmp" within the 255 bytes a file name may
  // have: a long name is cut (at a character boundary) to make room.
  std::string name = target.filename().string();
  constexpr size_t MAX_NAME = 255, EXTRA = 1 + 1 + 12 + 4;
  if (name.size() > MAX_NAME - EXTRA) {
    size_t cut = MAX_NAME - EXTRA;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return target.parent_path() / ("." + name + "." + tag + ".tmp");
}

std::string with_reason(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

Failed failed_with_reason(std::string key, std::vector<MessageArg> args) {
  return Failed({std::move(key), std::move(args), std::strerror(errno)});
}

namespace {

// The temporary files under way, for the signal handler: fixed slots, each
// free (0), being filled or emptied (1), or holding a path (2). The handler
// only reads slots that hold a path, and only calls unlink() and nanosleep().
// The states stand apart from the paths, so that a scan touches one page.
std::atomic<int> temp_states[MAX_TEMPS_UNDER_WAY];
char temp_paths[MAX_TEMPS_UNDER_WAY][PATH_MAX];
// Set by the handler before it removes anything: from then on no temporary
// file is created, and one created meanwhile is removed by its creator.
std::atomic<bool> ending{false};

// Records `tmp` as under way; false when it cannot be (no free slot, a path
// too long), and then it must not be created.
bool record_temp(const fs::path& tmp) {
  const std::string& p = tmp.native();
  if (p.size() >= PATH_MAX) return false;
  for (int i = 0; i < MAX_TEMPS_UNDER_WAY; ++i) {
    int expected = 0;
    if (temp_states[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(temp_paths[i], p.c_str(), p.size() + 1);
      temp_states[i].store(2);
      return true;
    }
  }
  return false;
}

void unlink_temporaries() {
  for (int i = 0; i < MAX_TEMPS_UNDER_WAY; ++i) {
    if (temp_states[i].load() == 2) ::unlink(temp_paths[i]);
  }
}

void on_signal(int sig) {
  ending.store(true);
  unlink_temporaries();
  // A thread that was between recording its file and creating it has had
  // time to create it by now: that file goes too.
  const struct timespec pause = {0, 5'000'000};
  ::nanosleep(&pause, nullptr);
  unlink_temporaries();
  // Ended as the signal ends a process that does not catch it.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void forget_temp(const fs::path& tmp) {
  for (int i = 0; i < MAX_TEMPS_UNDER_WAY; ++i) {
    int expected = 2;
    if (temp_states[i].load() == 2 && std::strcmp(temp_paths[i], tmp.c_str()) == 0 &&
        temp_states[i].compare_exchange_strong(expected, 1)) {
      temp_states[i].store(0);
      return;
    }
  }
}

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void catch_signals(void (*handler)(int)) {
  for (int sig : ENDING_SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = handler == on_signal ? SA_RESETHAND : 0;
    ::sigaction(sig, &act, nullptr);
  }
}

std::atomic<bool> stop_flag{false};
std::atomic<int> stop_sig{0};

std::atomic<int> wake_fd{-1};

void on_stop_signal(int sig) {
  stop_sig.store(sig);
  stop_flag.store(true);
  if (const int fd = wake_fd.load(); fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
  // The next one ends the process at once.
  catch_signals(on_signal);
}

}  // namespace

void remove_temporaries_on_signals() { catch_signals(on_signal); }

void stop_on_signals() { catch_signals(on_stop_signal); }

const std::atomic<bool>& stop_requested() { return stop_flag; }

void wake_on_stop(int fd) { wake_fd.store(fd); }

int stop_signal() { return stop_sig.load(); }

void end_by_signal(int sig) {
  on_signal(sig);
  std::_Exit(128 + sig);  // not reached: the signal ends the process
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? fs::absolute(p, ec) : r).lexically_normal();
  };
  if (normal(a) == normal(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void create_temp(const fs::path& tmp) {
  // Recorded before it exists, so that a signal at any moment finds it.
  if (!record_temp(tmp)) {
    errno = tmp.native().size() >= PATH_MAX ? ENAMETOOLONG : EBUSY;
    throw failed_with_reason("fail_create_output");
  }
  if (ending.load()) {
    forget_temp(tmp);
    errno = EINTR;
    throw failed_with_reason("fail_create_output");
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    forget_temp(tmp);
    errno = e;
    throw failed_with_reason("fail_create_output");
  }
  ::close(fd);
  if (ending.load()) {
    ::unlink(tmp.c_str());
    errno = EINTR;
    throw failed_with_reason("fail_create_output");
  }
}

std::string without_path(std::string message, const fs::path& tmp, const fs::path& target) {
  // The first line says what failed; libraries add their details below it.
  if (size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  const std::string from = tmp.string(), to = target.filename().string();
  for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
    message.replace(at, from.size(), to);
  }
  return message;
}

Problem without_path(Problem problem, const fs::path& tmp, const fs::path& target) {
  for (MessageArg& arg : problem.args) arg.value = without_path(arg.value, tmp, target);
  if (!problem.detail.empty()) problem.detail = without_path(problem.detail, tmp, target);
  return problem;
}

std::string file_name(std::string_view path) {
  size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void write_file(const fs::path& path, std::string_view data) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f.fd < 0) throw_errno("cannot create", path);
  write_all(f.fd, data.data(), data.size(), path);
  if (::fsync(f.fd) != 0) throw_errno("cannot write", path);
  close_checked(f, path);
}

void write_atomic(const fs::path& target, std::string_view data, std::string_view tmp_suffix) {
  fs::path tmp = tmp_suffix.empty() ? temp_sibling(target)
                                    : fs::path(target.string() + std::string(tmp_suffix));
  try {
    write_file(tmp, data);
    // The file keeps its permissions (a read-only settings file stays so).
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && ::chmod(tmp.c_str(), st.st_mode & 07777) != 0) {
      throw_errno("cannot set permissions of", tmp);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace", target);
  } catch (...) {
    if (tmp_suffix.empty()) ::unlink(tmp.c_str());
    throw;
  }
  sync_dir(target.parent_path());
}

void copy_file_with_times(const fs::path& src, const fs::path& dst) {
  Fd in;
  in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_errno("cannot open", src);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) throw_errno("cannot read", src);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw_errno("not a regular file:", src);
  }
  Fd out;
  out.fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) throw_errno("cannot create", dst);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", src);
    }
    if (n == 0) break;
    write_all(out.fd, buf, static_cast<size_t>(n), dst);
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) throw_errno("cannot set permissions of", dst);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) throw_errno("cannot set times of", dst);
  if (::fsync(out.fd) != 0) throw_errno("cannot write", dst);
  close_checked(out, dst);
}

std::string read_file(const fs::path& path) {
  Fd in;
  in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_errno("cannot open", path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string last_component(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  // Some character other than a dot must stand before the last dot.
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

}  // namespace trellin::fsutil
