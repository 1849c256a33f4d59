// The watched folder, driven with real files in a temporary folder: each
// behaviour with inotify and with the look every poll interval that replaces
// it where inotify cannot watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/config/preset.h"
#include "app/processing/batch.h"
#include "app/processing/watch.h"
#include "app/i18n/i18n.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using Kind = WatchEvent::Kind;

namespace {

// A problem as the command-line tool words it.
std::string in_english(const trellin::Problem& problem) { return trellin::i18n::Translator("en").text(problem); }

// A small JPEG of one colour, as bytes.
std::string jpeg_bytes(int w, int h, double red) {
  // libvips allocates the buffer with GLib, so the bytes are copied into the string before
  // `g_free` gives the buffer back.
  void* buf = nullptr;
  size_t size = 0;
  test::solid(w, h, {red, 40, 90}).write_to_buffer(".jpg", &buf, &size);
  std::string bytes(static_cast<const char*>(buf), size);
  g_free(buf);
  return bytes;
}

// With the format fixed and the suffix empty, an output has the name of its source: `in/grow.jpg`
// gives `out/grow.jpg`. The tests look outputs up by that name.
trellin::config::Preset plain_preset() {
  trellin::config::Preset p = trellin::config::default_preset("watch");
  p.set(trellin::config::Field::out_format, "jpg");
  p.set(trellin::config::Field::suffix, "");
  return p;
}

// Writes `bytes` to `path` in `parts` writes of one open file, `pause` apart.
void write_in_chunks(const fs::path& path, const std::string& bytes, int parts, std::chrono::milliseconds pause) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // One more than the rounded-down share, so the loop never needs more than `parts` writes: 10
  // bytes in 3 parts give a step of 4 and writes of 4, 4 and 2. With one part the step exceeds the
  // size, so there is one write and no pause.
  const size_t step = bytes.size() / parts + 1;
  for (size_t at = 0; at < bytes.size(); at += step) {
    if (at) std::this_thread::sleep_for(pause);
    const size_t n = std::min(step, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

// A watch run on its own thread, with what it told; stopped and joined when it goes.
class Watching {
 public:
  // `p` may be the temporary of the default argument, which is gone once the constructor returns.
  // The watcher is therefore given the copy in `preset_`. The callback may run while the test's
  // thread reads `events_`, so it takes `mu_`.
  explicit Watching(WatchOptions o, const trellin::config::Preset& p = plain_preset())
      : preset_(p), watcher_(std::move(o), preset_, nullptr, [this](const WatchEvent& e) {
          std::lock_guard<std::mutex> lock(mu_);
          events_.push_back(e);
          heard_.notify_all();
        }) {
    // The thread starts in the body, when every member it uses has been built.
    thread_ = std::thread([this] {
      WatchEnd end = watcher_.run();
      // The lock is taken only after `run()` has returned: the callback locks the same mutex
      // during the run, and holding it here throughout would block the first event.
      std::lock_guard<std::mutex> lock(mu_);
      end_ = end;
      ended_ = true;
      heard_.notify_all();
    });
  }
  ~Watching() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor can follow an explicit stop. The join must come before the members go, as
  // destroying a joinable `std::thread` ends the program.
  void stop() {
    watcher_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until `enough` holds for what was told (a minute at most, a bound
  // for a broken watch, not a measure of speed).
  bool wait_for(const std::function<bool(const std::vector<WatchEvent>&)>& enough) {
    std::unique_lock<std::mutex> lock(mu_);
    // The end of the run also wakes the wait, so a watch that ended early fails the test at once
    // instead of after the full minute. `enough` is then asked again, still under the lock, to
    // tell a met condition from a mere end.
    return heard_.wait_for(lock, std::chrono::seconds(60), [&] { return enough(events_) || ended_; }) &&
           enough(events_);
  }
  // Waits until `source` has an event of `kind`.
  bool wait_for(Kind kind, const fs::path& source) {
    // The condition runs with `mu_` held, so it works on the list it is handed. Calling `events()`
    // from inside it would lock the mutex twice.
    return wait_for([&](const std::vector<WatchEvent>& es) { return count(es, kind, source) > 0; });
  }
  bool wait_for_end() {
    std::unique_lock<std::mutex> lock(mu_);
    return heard_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_; });
  }
  // Returns a copy, so a test can check one fixed list while the watch goes on adding to its own.
  std::vector<WatchEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Holds a default value until the run has returned, so ask after `wait_for_end()` or `stop()`.
  WatchEnd end() {
    std::lock_guard<std::mutex> lock(mu_);
    return end_;
  }
  // An empty `source` matches every file: `count(es, Kind::failed, "")` is the number of failures
  // of the whole watch.
  static int count(const std::vector<WatchEvent>& es, Kind kind, const fs::path& source) {
    return static_cast<int>(std::count_if(es.begin(), es.end(), [&](const WatchEvent& e) {
      return e.kind == kind && (source.empty() || e.source == source.string());
    }));
  }

 private:
  // The order of the members matters: `watcher_` is built from `preset_`, and its callback uses
  // the mutex, the condition and the list, so all of these are declared before it and destroyed
  // after it.
  trellin::config::Preset preset_;
  std::mutex mu_;
  std::condition_variable heard_;
  std::vector<WatchEvent> events_;
  WatchEnd end_;
  bool ended_ = false;
  Watcher watcher_;
  std::thread thread_;
};

// The two ways of hearing of files: inotify, and looking every poll interval.
class WatchTest : public ::testing::TestWithParam<bool> {
 protected:
  // Also creates the watched folder, but not the output folder. Looking every 0.2 s gives about
  // five looks within the settling time of 1 s.
  WatchOptions options(bool recursive = false) {
    WatchOptions o;
    o.folders = {(tmp / "in").string()};
    o.out_dir = (tmp / "out").string();
    o.recursive = recursive;
    o.settle_seconds = 1.0;
    o.poll_seconds = 0.2;
    o.poll_only = GetParam();
    fs::create_directories(tmp / "in");
    return o;
  }
  // The output a batch writes for `src`.
  std::string batch_output(const fs::path& src) {
    // A folder of its own keeps the batch's file out of the listings of `out`. The stem and preset
    // are those of the watch, so the two outputs can be compared byte for byte.
    const fs::path dst = tmp / "batch" / (src.stem().string() + ".jpg");
    fs::create_directories(dst.parent_path());
    const BatchResult r = run_jobs({{src.string(), dst.string()}}, plain_preset(), std::nullopt, nullptr);
    EXPECT_EQ(r.ok, 1);
    return test::read_text(dst);
  }
  // Belongs to the fixture, so it outlives a `Watching` local to the test body: the watch is
  // joined before its folders are removed.
  test::TempDir tmp;
};

INSTANTIATE_TEST_SUITE_P(Hearing, WatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "looking" : "inotify"; });

TEST_P(WatchTest, FileWrittenInChunksIsTakenOnceAfterItsLastWrite) {
  Watching w(options());
  const fs::path src = tmp / "in" / "grow.jpg";
  const std::string bytes = jpeg_bytes(400, 300, 200);
  // Pauses shorter than the settling time: a half-written file is never read.
  write_in_chunks(src, bytes, 4, std::chrono::milliseconds(300));
  ASSERT_TRUE(w.wait_for(Kind::done, src));
  // A later file as a barrier: by its turn every event of the first is heard.
  const fs::path later = tmp / "in" / "later.jpg";
  // Written in one piece, so the empty pause is never used.
  write_in_chunks(later, jpeg_bytes(20, 20, 10), 1, {});
  ASSERT_TRUE(w.wait_for(Kind::done, later));
  const std::vector<WatchEvent> es = w.events();
  EXPECT_EQ(Watching::count(es, Kind::done, src), 1);
  EXPECT_EQ(Watching::count(es, Kind::failed, ""), 0);
  EXPECT_EQ(Watching::count(es, Kind::skipped, ""), 0);
  // Equal bytes show that the whole picture was read, not a part of it that happened to decode.
  EXPECT_EQ(test::read_text(tmp / "out" / "grow.jpg"), batch_output(src));
}

TEST_P(WatchTest, TemporaryNameRenamedIntoPlaceIsTakenOnlyUnderItsFinalName) {
  Watching w(options());
  const std::string bytes = jpeg_bytes(64, 48, 120);
  // A copying tool's hidden temporary name, and an editor's of another type.
  struct Case {
    std::string temporary, final_name;
  };
  for (const Case& c : {Case{".photo.jpg.Xy12Ab", "photo.jpg"}, Case{"edit.jpg.part", "edit.jpg"}}) {
    write_in_chunks(tmp / "in" / c.temporary, bytes, 3, std::chrono::milliseconds(100));
    // Nothing is written under the final name; the rename is the only sign that the file has
    // arrived.
    fs::rename(tmp / "in" / c.temporary, tmp / "in" / c.final_name);
    ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / c.final_name)) << c.final_name;
  }
  const std::vector<WatchEvent> es = w.events();
  for (const WatchEvent& e : es) {
    if (e.kind != Kind::said) EXPECT_EQ(e.kind, Kind::done) << e.source << ": " << in_english(e.problem);
  }
  // One watch serves both cases, so the total is one output for each final name and none for a
  // temporary one.
  EXPECT_EQ(Watching::count(es, Kind::done, ""), 2);
  std::vector<std::string> outputs;
  for (const auto& e : fs::directory_iterator(tmp / "out")) outputs.push_back(e.path().filename().string());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"edit.jpg", "photo.jpg"}));
}

TEST_P(WatchTest, HiddenFoldersAndTheOutputFolderInsideAreNeverTaken) {
  WatchOptions o = options(true);
  // The output folder lies inside a tree watched with its subfolders, so each output would come
  // back as a new source if it were not left out.
  o.out_dir = (tmp / "in" / "out").string();
  const std::string bytes = jpeg_bytes(32, 32, 60);
  // There before the start, and arriving after it.
  test::write_text(tmp / "in" / ".cache" / "before.jpg", bytes);
  test::write_text(tmp / "in" / "out" / "before.jpg", bytes);
  Watching w(o);
  test::write_text(tmp / "in" / ".cache" / "after.jpg", bytes);
  test::write_text(tmp / "in" / "out" / "after.jpg", bytes);
  // A folder made after the start is watched with its files.
  fs::create_directories(tmp / "in" / "new" / "deeper");
  test::write_text(tmp / "in" / "new" / "deeper" / "a.jpg", bytes);
  ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "new" / "deeper" / "a.jpg"));
  // Written after all the others as a barrier: files wrongly taken from `.cache` or `out` should
  // have been heard of by the time this one is done.
  test::write_text(tmp / "in" / "last.jpg", bytes);
  ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "last.jpg"));
  const std::vector<WatchEvent> es = w.events();
  EXPECT_EQ(Watching::count(es, Kind::done, ""), 2);
  EXPECT_EQ(Watching::count(es, Kind::failed, "") + Watching::count(es, Kind::skipped, ""), 0);
  // The output keeps the path below the watched folder: `in/new/deeper/a.jpg` becomes
  // `in/out/new/deeper/a.jpg`. By the same rule, files taken from `out` or `.cache` would have
  // left `out/out` or `out/.cache`.
  EXPECT_TRUE(fs::exists(tmp / "in" / "out" / "new" / "deeper" / "a.jpg"));
  EXPECT_FALSE(fs::exists(tmp / "in" / "out" / "out"));
  EXPECT_FALSE(fs::exists(tmp / "in" / "out" / ".cache"));
}

TEST_P(WatchTest, FileRemovedBeforeItsTurnIsSkippedWithANote) {
  WatchOptions o = options();
  o.settle_seconds = 5;  // long enough for it to be seen and removed before it settles
  Watching w(o);
  const fs::path src = tmp / "in" / "gone.jpg";
  // Written, still open (so not done), then removed.
  const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "\xff\xd8\xff", 3), 3);
  // Looking, it must be seen before it goes: a few looks.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The name goes while the descriptor is still open, so the file is never closed under a name
  // that could be processed.
  fs::remove(src);
  ::close(fd);
  ASSERT_TRUE(w.wait_for(Kind::skipped, src));
  const std::vector<WatchEvent> es = w.events();
  EXPECT_EQ(es.back().problem.key, "watch_removed");
  EXPECT_EQ(Watching::count(es, Kind::done, "") + Watching::count(es, Kind::failed, ""), 0);
}

TEST_P(WatchTest, RestartDoesNotRedoFinishedFilesAndRemovesInterruptedWrites) {
  const std::string bytes = jpeg_bytes(48, 32, 30);
  test::write_text(tmp / "in" / "a.jpg", bytes);
  // Declared outside the block, whose end stops and joins the first watch, so that the second can
  // be checked against it.
  fs::file_time_type a_written;
  {
    Watching w(options());
    ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "a.jpg"));
    test::write_text(tmp / "in" / "b.jpg", bytes);
    ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "b.jpg"));
    a_written = fs::last_write_time(tmp / "out" / "a.jpg");
  }
  // While it was not running: a write cut short, and a new file.
  test::write_text(tmp / "out" / ".c.jpg.0123456789ab.tmp", "half");
  test::write_text(tmp / "in" / "c.jpg", bytes);
  Watching w(options());
  ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "c.jpg"));
  // The summary and the output of `c.jpg` are awaited separately, so the test does not depend on
  // which is told first.
  ASSERT_TRUE(w.wait_for([](const std::vector<WatchEvent>& es) {
    return std::any_of(es.begin(), es.end(), [](const WatchEvent& e) { return e.kind == Kind::said; });
  }));
  const std::vector<WatchEvent> es = w.events();
  EXPECT_EQ(Watching::count(es, Kind::done, ""), 1);
  // `a.jpg` and `b.jpg` are not reported one by one; they are the "2 files" of the single summary
  // checked below.
  EXPECT_EQ(Watching::count(es, Kind::skipped, ""), 0);
  const auto said = std::find_if(es.begin(), es.end(), [](const WatchEvent& e) { return e.kind == Kind::said; });
  ASSERT_NE(said, es.end());
  EXPECT_EQ(in_english(said->problem), "2 files had their outputs already");
  // An unchanged time shows that the output was left alone, not written again with the same bytes.
  EXPECT_EQ(fs::last_write_time(tmp / "out" / "a.jpg"), a_written);
  EXPECT_FALSE(fs::exists(tmp / "out" / ".c.jpg.0123456789ab.tmp"));
}

TEST_P(WatchTest, FileWrittenAgainAfterItsOutputFollowsTheConflictRule) {
  struct Case {
    Conflict conflict;
    Kind kind;
    std::vector<std::string> outputs;
  };
  for (const Case& c : {Case{Conflict::Skip, Kind::skipped, {"x.jpg"}}, Case{Conflict::Abort, Kind::skipped, {"x.jpg"}},
                        Case{Conflict::Overwrite, Kind::done, {"x.jpg"}},
                        Case{Conflict::Number, Kind::done, {"x.jpg", "x_1.jpg"}}}) {
    // Each rule starts with empty folders. This comes before `options()`, which makes `in` again.
    fs::remove_all(tmp / "in");
    fs::remove_all(tmp / "out");
    WatchOptions o = options();
    o.conflict = c.conflict;
    Watching w(o);
    const fs::path src = tmp / "in" / "x.jpg";
    test::write_text(src, jpeg_bytes(40, 40, 10));
    ASSERT_TRUE(w.wait_for(Kind::done, src));
    // Another shade of red than the first time, so that the old and the new output differ and an
    // overwrite can be told from a file left alone.
    test::write_text(src, jpeg_bytes(40, 40, 250));
    ASSERT_TRUE(w.wait_for([&](const std::vector<WatchEvent>& es) {
      // The first output already counts as one `done`, so a rule that writes again needs two,
      // while a skip needs only its first event.
      return Watching::count(es, c.kind, src) == (c.kind == Kind::done ? 2 : 1);
    })) << static_cast<int>(c.conflict);
    // Stopped before the folder is listed, so that nothing is written during the listing and the
    // last event stays the last.
    w.stop();
    std::vector<std::string> outputs;
    for (const auto& e : fs::directory_iterator(tmp / "out")) outputs.push_back(e.path().filename().string());
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, c.outputs);
    if (c.kind == Kind::skipped) {
      EXPECT_EQ(w.events().back().problem.key, "watch_output_exists");
    }
    if (c.conflict == Conflict::Overwrite) EXPECT_EQ(test::read_text(tmp / "out" / "x.jpg"), batch_output(src));
  }
}

TEST_P(WatchTest, AFolderThatDisappearsEndsTheWatchAndIsNamed) {
  Watching w(options());
  test::write_text(tmp / "in" / "a.jpg", jpeg_bytes(16, 16, 1));
  // Waiting for an output makes sure the watch is running before its folder is taken away.
  ASSERT_TRUE(w.wait_for(Kind::done, tmp / "in" / "a.jpg"));
  fs::remove_all(tmp / "in");
  ASSERT_TRUE(w.wait_for_end());
  // `stop()` has not been called yet, so the run ended by itself and must not say it was stopped.
  EXPECT_FALSE(w.end().stopped);
  EXPECT_EQ(in_english(w.end().problem), "the folder " + (tmp / "in").string() + " has disappeared");
  EXPECT_EQ(w.end().folder, (tmp / "in").string());
}

TEST(Watch, ProblemsThatStopItBeforeItStarts) {
  test::TempDir tmp;
  fs::create_directories(tmp / "in");
  test::write_text(tmp / "file.jpg", "x");
  trellin::config::Preset numbered = plain_preset();
  numbered.set(trellin::config::Field::name_template, "{file}-{n:000}");
  struct Case {
    std::vector<std::string> folders;
    std::string out;
    const trellin::config::Preset* preset;
    std::string problem;
  };
  const trellin::config::Preset plain = plain_preset();
  const std::string in = (tmp / "in").string(), out = (tmp / "out").string();
  // The first case has no problem and an empty text, although `out` does not exist yet. The output
  // folder given as `in` with a slash at its end is still recognised as the watched one, and is
  // named without the slash.
  for (const Case& c : {Case{{in}, out, &plain, ""}, Case{{}, out, &plain, "no folder to watch"},
                        Case{{(tmp / "file.jpg").string()}, out, &plain, "not a folder: " + (tmp / "file.jpg").string()},
                        Case{{in}, in + "/", &plain, "the output folder is a watched folder: " + in},
                        Case{{in}, out, &numbered, "a watch cannot number its outputs by their place ({n} in the name template)"}}) {
    WatchOptions o;
    o.folders = c.folders;
    o.out_dir = c.out;
    EXPECT_EQ(in_english(watch_problem(o, *c.preset)), c.problem);
  }
}

}  // namespace
