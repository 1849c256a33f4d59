#include <gtest/gtest.h>

#include <filesystem>

#include "app/processing/batch.h"
#include "app/processing/processing.h"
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
  EXPECT_FALSE(r.failures[0].message.empty());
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

// A failure names the file as the system does: "\" is part of a name here.
TEST(Batch, FailureNamesKeepBackslashes) {
  test::TempDir dir;
  test::write_text(dir / "we\\ird.png", "not an image");
  BatchResult r = run_jobs({{(dir / "we\\ird.png").string(), (dir / "o.png").string()}},
                           trellin::config::default_preset("p"), std::nullopt, nullptr);
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].name, "we\\ird.png");
}

// A write that fails says why, and never names the temporary file.
TEST(Batch, WriteFailuresGiveTheReason) {
  test::TempDir dir;
  setup();
  const std::vector<std::uint8_t> px(4 * 4 * 4, 200);
  save_png(Image::from_rgba(4, 4, px.data()), (dir / "a.png").string());
  for (const char* fmt : {"png", "jpg", "bmp", "webp", "gif", "tiff"}) {
    trellin::config::Preset s = trellin::config::default_preset("p");
    s.set("out_format", fmt);
    BatchResult r = run_jobs({{(dir / "a.png").string(), (dir / "missing" / "a_out.x").string()}}, s, std::nullopt,
                             nullptr);
    ASSERT_EQ(r.failures.size(), 1u) << fmt;
    EXPECT_EQ(r.failures[0].message, "cannot create the output file (No such file or directory)") << fmt;
  }
}
