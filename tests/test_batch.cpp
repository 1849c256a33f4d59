#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "app/fsutil.h"
#include "app/processing/batch.h"
#include "app/processing/processing.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;

namespace {

struct Asker {
  std::vector<ConflictAnswer> answers;
  std::vector<std::string> asked;
  ConflictAnswer operator()(const std::string& name) {
    asked.push_back(name);
    ConflictAnswer a = answers.empty() ? ConflictAnswer{} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return a;
  }
};

std::vector<std::string> names(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& j : p.jobs) out.push_back(fs::path(j.dst).filename().string());
  return out;
}

}  // namespace

TEST(Planning, InBatchClashesAreNumberedWithoutAsking) {
  test::TempDir out;
  Asker ask;
  Plan p = plan_jobs({"/in/a.png", "/in/a.jpg"}, out.path(), "_x", "png", std::ref(ask));
  EXPECT_EQ(names(p), (std::vector<std::string>{"a_x.png", "a_x_1.png"}));
  EXPECT_TRUE(ask.asked.empty());

  test::write_text(out / "a_x_1.png", "");
  p = plan_jobs({"/in/a.png", "/in/a.jpg"}, out.path(), "_x", "png", std::ref(ask));
  EXPECT_EQ(names(p), (std::vector<std::string>{"a_x.png", "a_x_2.png"}));
}

TEST(Planning, ConflictChoices) {
  test::TempDir out;
  for (const char* n : {"a_x.png", "b_x.png", "c_x.png"}) test::write_text(out / n, "old");
  const std::vector<std::string> three = {"/i/a.jpg", "/i/b.jpg", "/i/c.jpg"};

  // A sticky Skip: asked once, all three skipped.
  Asker skip{{{Conflict::Skip, true}}};
  Plan p = plan_jobs(three, out.path(), "_x", "png", std::ref(skip));
  EXPECT_EQ(skip.asked, (std::vector<std::string>{"a_x.png"}));
  EXPECT_TRUE(p.jobs.empty());
  EXPECT_EQ(p.skipped, 3);

  // Abort, even with "apply to all": nothing planned; the next plan asks again.
  Asker abort{{{Conflict::Abort, true}}};
  p = plan_jobs(three, out.path(), "_x", "png", std::ref(abort));
  EXPECT_TRUE(p.aborted);
  EXPECT_TRUE(p.jobs.empty());
  EXPECT_EQ(p.abort_name, "a_x.png");

  // Number, then Overwrite for one, Skip for one, each asked.
  Asker mixed{{{Conflict::Number, false}, {Conflict::Overwrite, false}, {Conflict::Skip, false}}};
  p = plan_jobs(three, out.path(), "_x", "png", std::ref(mixed));
  EXPECT_EQ(mixed.asked.size(), 3u);
  EXPECT_EQ(names(p), (std::vector<std::string>{"a_x_1.png", "b_x.png"}));
  EXPECT_EQ(p.skipped, 1);

  // A sticky Overwrite does not override the in-batch rule.
  Asker over{{{Conflict::Overwrite, true}}};
  p = plan_jobs({"/i/a.jpg", "/j/a.gif", "/i/b.jpg"}, out.path(), "_x", "png", std::ref(over));
  EXPECT_EQ(names(p), (std::vector<std::string>{"a_x.png", "a_x_1.png", "b_x.png"}));
  EXPECT_EQ(over.asked.size(), 1u);
}

// An output that is one of the batch's sources is never written, whatever
// the answer to the clash: by the same path, through a linked folder, as a
// hard link, or as another source of the batch.
TEST(Planning, AnOutputNeverReplacesASource) {
  test::TempDir dir;
  for (const char* n : {"a.png", "b.png", "b_s.png", "c.png"}) test::write_text(dir / n, std::string("src ") + n);
  fs::create_directory_symlink(dir.path(), dir / "link");
  fs::create_hard_link(dir / "c.png", dir / "c_s.png");
  auto overwrite_all = [](const std::string&) { return ConflictAnswer{Conflict::Overwrite, true}; };
  struct Case {
    std::vector<std::string> sources;
    std::string out_dir, suffix;
    std::vector<std::string> refusals;  // a part of each job's refusal, "" for none
  };
  const std::string d = dir.path().string();
  const std::vector<Case> cases = {
      {{d + "/a.png"}, d, "", {"would replace its source"}},
      {{d + "/a.png"}, d + "/link", "", {"would replace its source"}},
      {{d + "/link/a.png"}, d + "/./", "", {"would replace its source"}},
      {{d + "/b.png", d + "/b_s.png"}, d, "_s", {"would replace another source of this batch (b_s.png)", ""}},
      {{d + "/c.png"}, d, "_s", {"would replace its source"}},
      {{d + "/a.png"}, d, "_s", {""}},
  };
  for (const Case& c : cases) {
    Plan p = plan_jobs(c.sources, c.out_dir, c.suffix, "png", overwrite_all);
    ASSERT_EQ(p.jobs.size(), c.refusals.size()) << c.sources[0];
    for (size_t i = 0; i < p.jobs.size(); ++i) {
      if (c.refusals[i].empty()) {
        EXPECT_TRUE(p.jobs[i].refusal.empty()) << c.sources[i];
      } else {
        EXPECT_NE(test::english(p.jobs[i].refusal).find(c.refusals[i]), std::string::npos)
            << c.sources[i] << ": " << test::english(p.jobs[i].refusal);
      }
    }
  }
  // Numbered instead: a new file, which may be written.
  Plan numbered = plan_jobs({d + "/a.png"}, d, "", "png",
                            [](const std::string&) { return ConflictAnswer{Conflict::Number, true}; });
  EXPECT_EQ(names(numbered), (std::vector<std::string>{"a_1.png"}));
  EXPECT_TRUE(numbered.jobs[0].refusal.empty());

  // Run: every refused job fails with its reason, and the sources keep their bytes.
  Plan p = plan_jobs({d + "/a.png", d + "/b.png", d + "/b_s.png"}, d, "_s", "png", overwrite_all);
  BatchResult r = run_jobs(p.jobs, trellin::config::default_preset("p"), std::nullopt, nullptr);
  ASSERT_EQ(r.failures.size(), 3u);
  EXPECT_EQ(test::english(r.failures[0].problem).find("replace"), std::string::npos);  // a.png went to a_s.png
  EXPECT_NE(test::english(r.failures[1].problem).find("would replace another source"), std::string::npos);
  for (const char* n : {"a.png", "b.png", "b_s.png", "c.png"}) {
    EXPECT_EQ(test::read_text(dir / n), std::string("src ") + n);
  }
}

// A name longer than the file system allows fails before its source is read
// (the source here is no image at all).
TEST(Planning, OverlongNamesFailBeforeDecoding) {
  test::TempDir dir;
  const std::string stem(250, 'n');
  test::write_text(dir / (stem + ".png"), "not an image");
  Plan p = plan_jobs({(dir / (stem + ".png")).string()}, dir.path().string(), "_sukasi", "png",
                     [](const std::string&) { return ConflictAnswer{Conflict::Overwrite, true}; });
  ASSERT_EQ(p.jobs.size(), 1u);
  BatchResult r = run_jobs(p.jobs, trellin::config::default_preset("p"), std::nullopt, nullptr);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(test::english(r.failures[0].problem), "the output name is too long (261 bytes; a name may have at most 255)");

  // 255 bytes exactly still run.
  Plan fits = plan_jobs({(dir / (stem + ".png")).string()}, dir.path().string(), "_", "png",
                        [](const std::string&) { return ConflictAnswer{Conflict::Overwrite, true}; });
  EXPECT_TRUE(fits.jobs[0].refusal.empty());
}

// With "Same as source" a job is written in the format its name was planned
// for: the source's content is looked at once, when the batch is planned.
TEST(Planning, TheFormatIsDecidedWhenPlanned) {
  test::TempDir dir;
  const fs::path src = dir / "a.png";
  test::solid(8, 6, {10, 20, 30}).pngsave(src.c_str());
  trellin::config::Preset s = trellin::config::default_preset("p");
  s.set("out_format", "keep");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  Plan p = plan_jobs({Input{src.string()}}, out.string(), s,
                     [](const std::string&) { return ConflictAnswer{Conflict::Overwrite, true}; });
  ASSERT_EQ(p.jobs.size(), 1u);
  ASSERT_NE(p.jobs[0].format, nullptr);
  EXPECT_EQ(p.jobs[0].format->key, "png");
  EXPECT_EQ(fs::path(p.jobs[0].dst).filename(), "a_sukasi.png");
  // The source turns into a JPEG between planning and running: the job still
  // writes the PNG its name says.
  test::solid(8, 6, {10, 20, 30}).jpegsave(src.c_str());
  BatchResult r = run_jobs(p.jobs, s, std::nullopt, nullptr);
  ASSERT_EQ(r.ok, 1) << (r.failures.empty() ? "" : test::english(r.failures[0].problem));
  EXPECT_EQ(test::read_text(p.jobs[0].dst).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Overwriting, a batch with two sources of one name writes the same two
// names on every run, whatever numbered files an earlier run left.
TEST(Planning, OverwritingKeepsTheNumberingOfTheBatch) {
  test::TempDir out;
  const std::vector<std::string> two = {"/i/b.png", "/j/b.png", "/k/b.gif"};
  const std::vector<std::string> expected = {"b_x.png", "b_x_1.png", "b_x_2.png"};
  for (int run = 0; run < 3; ++run) {
    Plan p = plan_jobs(two, out.path(), "_x", "png",
                       [](const std::string&) { return ConflictAnswer{Conflict::Overwrite, true}; });
    EXPECT_EQ(names(p), expected) << run;
    for (const auto& n : expected) test::write_text(out / n, "written");
  }
  // Numbering instead: new names past those that exist.
  Plan numbered = plan_jobs(two, out.path(), "_x", "png",
                            [](const std::string&) { return ConflictAnswer{Conflict::Number, true}; });
  EXPECT_EQ(names(numbered), (std::vector<std::string>{"b_x_3.png", "b_x_4.png", "b_x_5.png"}));
}

TEST(Batch, ProgressAndFailures) {
  test::TempDir dir;
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) {
    test::write_text(dir / ("bad" + std::to_string(i) + ".png"), "not an image");
    jobs.push_back({(dir / ("bad" + std::to_string(i) + ".png")).string(), (dir / ("o" + std::to_string(i))).string()});
  }
  std::vector<std::pair<int, int>> seen;
  BatchResult r = run_jobs(jobs, trellin::config::default_preset("p"), std::string("/nowhere/wm.png"),
                           [&](int d, int t, const std::string&) { seen.push_back({d, t}); });
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(r.ok, 0);
  ASSERT_EQ(r.failures.size(), 3u);
  EXPECT_EQ(r.failures[0].name, "bad0.png");
  EXPECT_FALSE(r.failures[0].problem.empty());
}

// Cancelling: no job starts after the flag is set, the job under way
// finishes, and every job not started is counted as cancelled.
TEST(Batch, CancelStopsNewJobsAndCountsTheRest) {
  test::TempDir dir;
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) {
    test::write_text(dir / ("bad" + std::to_string(i) + ".png"), "not an image");
    jobs.push_back({(dir / ("bad" + std::to_string(i) + ".png")).string(), (dir / ("o" + std::to_string(i))).string()});
  }
  for (int threads : {1, 2}) {
    std::atomic<bool> cancel{false};
    int started = 0;
    BatchResult r = run_jobs(
        jobs, trellin::config::default_preset("p"), std::nullopt,
        [&](int, int, const std::string& current) {
          if (!current.empty() && ++started == 2) cancel = true;  // set as the second job starts
        },
        threads, &cancel);
    EXPECT_EQ(static_cast<int>(r.failures.size()) + r.cancelled, 5) << threads;
    EXPECT_GE(r.cancelled, 5 - 2 - (threads - 1)) << threads;
    EXPECT_GE(r.failures.size(), 2u) << threads;
  }
  std::atomic<bool> cancelled_before{true};
  BatchResult none = run_jobs(jobs, trellin::config::default_preset("p"), std::nullopt, nullptr, 2, &cancelled_before);
  EXPECT_EQ(none.cancelled, 5);
  EXPECT_TRUE(none.failures.empty());
}

// Side by side, the files whose decoders hold the most go first, so that a
// list ending on its largest files does not end on one long job; two that
// each hold more than half the jobs' memory (progressive JPEGs of 9 MP) never
// run at once, the small files running beside each.
TEST(Batch, LargeDecodersGoFirstAndOneAtATime) {
  setup();
  test::TempDir dir;
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i) {
    const fs::path src = dir / ("small" + std::to_string(i) + ".jpg");
    test::solid(64, 48, {20, 40, 60}).jpegsave(src.c_str());
    jobs.push_back({src.string(), (dir / ("o_small" + std::to_string(i) + ".jpg")).string()});
  }
  for (int i = 0; i < 2; ++i) {
    const fs::path src = dir / ("large" + std::to_string(i) + ".jpg");
    test::solid(3000, 3000, {200, 100, 50}).jpegsave(src.c_str(), vips::VImage::option()->set("interlace", true));
    jobs.push_back({src.string(), (dir / ("o_large" + std::to_string(i) + ".jpg")).string()});
  }
  std::mutex mu;
  std::vector<std::string> started;
  int large_running = 0, most_large_running = 0;
  const auto large = [](const std::string& src) { return src.find("large") != std::string::npos; };
  BatchResult r = run_jobs(
      jobs, trellin::config::default_preset("p"), std::nullopt,
      [&](int, int, const std::string& current) {
        if (current.empty()) return;
        std::lock_guard<std::mutex> lock(mu);
        started.push_back(current);
        if (large(current)) most_large_running = std::max(most_large_running, ++large_running);
      },
      2, nullptr,
      [&](const JobDone& d) {
        std::lock_guard<std::mutex> lock(mu);
        if (large(jobs[d.index].src)) --large_running;
      });
  EXPECT_EQ(r.ok, 8);
  ASSERT_EQ(started.size(), 8u);
  EXPECT_TRUE(large(started[0])) << started[0];
  EXPECT_FALSE(large(started[1])) << started[1];
  EXPECT_EQ(most_large_running, 1);
}

// A failure names the file as the system does: "\" is part of a name here.
TEST(Batch, FailureNamesKeepBackslashes) {
  test::TempDir dir;
  test::write_text(dir / "we\\ird.png", "not an image");
  BatchResult r = run_jobs({{(dir / "we\\ird.png").string(), (dir / "o.png").string()}},
                           trellin::config::default_preset("p"), std::nullopt, nullptr);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].name, "we\\ird.png");
}

// Every output format of the table.
std::vector<std::string> output_format_keys_list() {
  std::vector<std::string> keys;
  for (const OutputFormat& f : output_formats()) keys.emplace_back(f.key);
  return keys;
}

// A write that fails says why, and never names the temporary file.
TEST(Batch, WriteFailuresGiveTheReason) {
  test::TempDir dir;
  setup();
  const std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  save_png(Image::from_rgba(4, 4, px.data()), (dir / "a.png").string());
  for (const std::string& fmt : output_format_keys_list()) {
    trellin::config::Preset s = trellin::config::default_preset("p");
    s.set("out_format", fmt);
    BatchResult r = run_jobs({{(dir / "a.png").string(), (dir / "missing" / "a_out.x").string()}}, s, std::nullopt,
                             nullptr);
    ASSERT_EQ(r.failures.size(), 1u) << fmt;
    EXPECT_EQ(r.failures[0].problem.key, "fail_create_output") << fmt;  // a code, worded where it is shown
    EXPECT_EQ(test::english(r.failures[0].problem), "cannot create the output file (No such file or directory)") << fmt;
  }
}

// A write that fails part-way (the disk full) fails the job for every
// encoder, wherever it happens, and leaves neither the output nor a
// temporary file: the file-size limit makes the system refuse writes past a
// given size, as a full disk does.
TEST(Batch, WriteFailuresAnywhereFailTheJobAndLeaveNothing) {
  setup();
  test::TempDir dir;
  std::vector<std::uint8_t> px(300 * 200 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  save_png(Image::from_rgba(300, 200, px.data()), (dir / "noise.png").string());
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit unlimited {};
  getrlimit(RLIMIT_FSIZE, &unlimited);
  for (const std::string& fmt : output_format_keys_list()) {
    trellin::config::Preset s = trellin::config::default_preset("p");
    s.set("out_format", fmt);
    s.set("resize_enabled", false);
    const fs::path out = dir / ("out." + fmt);
    process_file((dir / "noise.png").string(), out.string(), s, nullptr);
    const auto whole = fs::file_size(out);
    fs::remove(out);
    for (double at : {0.0, 0.001, 0.1, 0.3, 0.5, 0.7, 0.9, 0.999}) {
      struct rlimit cap = unlimited;
      cap.rlim_cur = static_cast<rlim_t>(whole * at);
      setrlimit(RLIMIT_FSIZE, &cap);
      bool failed = false;
      try {
        process_file((dir / "noise.png").string(), out.string(), s, nullptr);
      } catch (const std::exception&) {
        failed = true;
      }
      setrlimit(RLIMIT_FSIZE, &unlimited);
      EXPECT_TRUE(failed) << fmt << " cut at " << cap.rlim_cur << " of " << whole;
      EXPECT_FALSE(fs::exists(out)) << fmt << " cut at " << cap.rlim_cur;
      for (auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().filename().string().front(), '.') << fmt << " left " << e.path();
      }
    }
  }
}

// One write failing in the middle, the later ones succeeding (as when a disk
// fills and space comes back): every encoder that writes through the system's
// write() must notice. The test binary stands in for write() and fails the
// N-th call from the moment it is armed.
namespace {
std::atomic<int> fail_write_at{0};
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
  if (fail_write_at.load() > 0 && fail_write_at.fetch_sub(1) == 1) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buf, n);
}

TEST(Batch, OneFailedWriteAnywhereFailsTheJob) {
  setup();
  test::TempDir dir;
  std::vector<std::uint8_t> px(300 * 200 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  save_png(Image::from_rgba(300, 200, px.data()), (dir / "noise.png").string());
  for (const std::string& fmt : output_format_keys_list()) {
    trellin::config::Preset s = trellin::config::default_preset("p");
    s.set("out_format", fmt);
    s.set("resize_enabled", false);
    const fs::path out = dir / ("out." + fmt);
    for (int n = 1; n <= 20; ++n) {
      fail_write_at = n;
      bool failed = false;
      try {
        process_file((dir / "noise.png").string(), out.string(), s, nullptr);
      } catch (const std::exception&) {
        failed = true;
      }
      const bool reached = fail_write_at.load() <= 0;  // the armed write happened
      fail_write_at = 0;
      if (reached) {
        EXPECT_TRUE(failed) << fmt << " write " << n;
        EXPECT_FALSE(fs::exists(out)) << fmt << " write " << n;
      } else {
        EXPECT_FALSE(failed) << fmt << " write " << n;
      }
      fs::remove(out);
      for (auto& e : fs::directory_iterator(dir.path())) {
        EXPECT_NE(e.path().filename().string().front(), '.') << fmt << " left " << e.path();
      }
    }
  }
}

// Every name the file system takes works, up to its 255 bytes: the temporary
// name beside it is cut to fit.
TEST(Batch, LongestOutputNamesWork) {
  setup();
  test::TempDir dir;
  const std::vector<std::uint8_t> px(8 * 8 * 4, 90);
  for (size_t len : {238u, 250u, 255u}) {
    // A multi-byte character near the cut: the temporary name stays valid UTF-8.
    std::string name = std::string(len - 4 - 3 - 11, 'a') + "写";  // then "_sukasi.png"
    name.resize(len - 11, 'b');
    const fs::path src = dir / (name.substr(0, 20) + ".png");
    save_png(Image::from_rgba(8, 8, px.data()), src.string());
    const fs::path dst = dir / (name + "_sukasi.png");
    ASSERT_EQ(dst.filename().string().size(), len);
    trellin::config::Preset s = trellin::config::default_preset("p");
    BatchResult r = run_jobs({{src.string(), dst.string()}}, s, std::nullopt, nullptr);
    EXPECT_EQ(r.ok, 1) << len << (r.failures.empty() ? "" : test::english(r.failures[0].problem));
    EXPECT_TRUE(fs::exists(dst)) << len;
  }
}

// A batch removes the temporary files of our naming that a killed batch left
// more than a day ago, and nothing else.
TEST(Batch, StaleTemporariesAreRemoved) {
  test::TempDir dir;
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  for (const char* name : {".a.png.0123456789ab.tmp", ".b.jpg.fedcba987654.tmp", ".new.png.0123456789ab.tmp",
                           ".other.tmp", ".x.png.0123456789AB.tmp", "keep.png.0123456789ab.tmp"}) {
    test::write_text(dir / name, "x");
    if (std::string(name) != ".new.png.0123456789ab.tmp") fs::last_write_time(dir / name, old);
  }
  remove_stale_temporaries(dir.path().string());
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".new.png.0123456789ab.tmp", ".other.tmp", ".x.png.0123456789AB.tmp",
                                            "keep.png.0123456789ab.tmp"}));
}

// A run ended by SIGINT, SIGTERM or SIGHUP removes the temporary files under
// way and still ends by that signal; files written before stay. The child
// process is stopped by the signal in the middle of a write.
TEST(Batch, SignalsRemoveTheTemporariesUnderWay) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    test::TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      trellin::fsutil::remove_temporaries_on_signals();
      trellin::fsutil::write_via_temp(dir / "done.png", [](const fs::path& tmp) { test::write_text(tmp, "done"); });
      trellin::fsutil::write_via_temp(dir / "first.png", [&](const fs::path&) {
        trellin::fsutil::write_via_temp(dir / "second.png", [&](const fs::path&) { ::raise(sig); });
      });
      _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << sig;
    if (WIFSIGNALED(status)) EXPECT_EQ(WTERMSIG(status), sig);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"done.png"})) << sig;
  }
}

// As many temporary files as a batch can have under way at once (one per
// job at the most jobs, and the report) are all removed by a signal.
TEST(Batch, SignalsRemoveEveryTemporaryOfTheMostJobs) {
  test::TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    trellin::fsutil::remove_temporaries_on_signals();
    for (int i = 0; i <= trellin::processing::MAX_JOBS; ++i) {
      trellin::fsutil::create_temp(dir / ("." + std::to_string(i) + ".tmp"));
    }
    ::raise(SIGTERM);
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}
