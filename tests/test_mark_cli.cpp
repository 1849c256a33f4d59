// The invisible mark in a batch and on the command line: each file's code
// from the template, codes that do not fit refused before anything is
// written, outputs unchanged with the mark off, every frame of an animation
// marked, and --check-mark's lines, report and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vips/vips8>

#include "app/config/config.h"
#include "app/config/preset.h"
#include "app/processing/batch.h"
#include "app/processing/invisible_mark.h"
#include "app/processing/mark_preset.h"
#include "cli/cli.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
namespace mark = trellin::processing::mark;

namespace {

// Kept as text, since it is passed as an argument on the command line.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Runs the command line inside the process and keeps what it printed. Each test starts with three
// textured JPEGs, p0 to p2, in the folder "in" under tmp.
class MarkCli : public test::AppDataFixture {
 protected:
  void SetUp() override {
    // The base has to go first, because tmp is used right after it.
    AppDataFixture::SetUp();
    fs::create_directories(tmp / "in");
    for (int i = 0; i < 3; ++i) {
      test::textured(900, 600, 11 + i).jpegsave((tmp / "in" / ("p" + std::to_string(i) + ".jpg")).c_str(),
                                                 vips::VImage::option()->set("Q", 95));
    }
  }
  // Both streams are emptied before each run, so out and err hold the last run only. Look at them
  // before calling again.
  int cli(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return trellin::cli::run(args, out, err, false);
  }
  std::string in(int i) const { return (tmp / "in" / ("p" + std::to_string(i) + ".jpg")).string(); }
  std::string dir(const char* name) const { return (tmp / name).string(); }
  // Holds only for runs with an empty suffix, as in kJpeg, where p0.jpg keeps its base name.
  std::string output(const char* folder, int i, const char* ext = ".jpg") const {
    return (tmp / folder / ("p" + std::to_string(i) + ext)).string();
  }
  // The lines of the last run's standard output, each split at its tabs.
  std::vector<std::vector<std::string>> lines() const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) {
      std::vector<std::string> cells;
      std::size_t from = 0;
      // Empty cells are kept: "a", tab, tab, "b" gives three cells. The check prints an empty code
      // for a file without a mark, and the later columns must not move up.
      for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        cells.push_back(line.substr(from, tab - from));
      cells.push_back(line.substr(from));
      rows.push_back(cells);
    }
    return rows;
  }
  std::ostringstream out, err;
};

// With the suffix empty and the watermark off, the outputs have predictable names and the
// invisible mark is the only thing that can be added to them.
const std::vector<std::string> kJpeg = {"--set", "out_format=jpg", "--set", "suffix=", "--no-watermark"};

// The second list goes behind the first, and the later of two --set for one field wins. The format
// test relies on this to replace out_format=jpg.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST_F(MarkCli, EachFileGetsItsCodeAndTheCheckReadsIt) {
  // The number in the template counts the files from 1 in the order given, padded to five digits,
  // so p0 gets AN00001 and p2 gets AN00003.
  ASSERT_EQ(cli(with(kJpeg, {"-o", dir("out"), "--mark", "AN{n:00000}", "--mark-key", kKey, in(0), in(1), in(2)})), 0)
      << err.str();
  ASSERT_EQ(cli({"--check-mark", "--mark-key", kKey, output("out", 0), output("out", 1), output("out", 2),
                 "--report", dir("report.json")}),
            trellin::cli::OK)
      << err.str();
  const auto rows = lines();
  ASSERT_EQ(rows.size(), 3u) << out.str();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(rows[i].size(), 4u) << out.str();
    EXPECT_EQ(rows[i][0], output("out", i));
    EXPECT_EQ(rows[i][1], "found");
    EXPECT_EQ(rows[i][2], "AN0000" + std::to_string(i + 1));
    // The columns are path, result, code and score.
    EXPECT_GT(std::stod(rows[i][3]), 6.0);
  }
  // The report lists the files in the order of the command line, so index 1 is the second one,
  // with AN00002.
  const auto report = nlohmann::json::parse(test::read_text(tmp / "report.json"));
  ASSERT_EQ(report["files"].size(), 3u);
  EXPECT_EQ(report["files"][1]["code"], "AN00002");
  EXPECT_EQ(report["files"][1]["found"], true);
  EXPECT_EQ(report["summary"]["found"], 3);
  EXPECT_EQ(report["summary"]["exit_status"], 0);

  // A source without the mark, and a wrong key: "none", status 1.
  EXPECT_EQ(cli({"--check-mark", "--mark-key", kKey, output("out", 0), in(1)}), trellin::cli::FAILED);
  // One file without a mark sets the exit status for the whole run, yet each file still gets its
  // line.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1][1], "none");
  EXPECT_EQ(lines()[1][2], "");
  std::string wrong = kKey;
  // The key ends in 0, so this changes just its last digit and leaves it well formed.
  wrong[31] = '1';
  EXPECT_EQ(cli({"--check-mark", "--mark-key", wrong, output("out", 0)}), trellin::cli::FAILED);
  EXPECT_EQ(lines()[0][1], "none");
  // A file that cannot be read is "none", its reason on standard error.
  test::write_text(tmp / "broken.jpg", "not a picture");
  // An unreadable file gives FAILED, a result for that file; a path that does not exist is a USAGE
  // error instead, as CheckUsageErrors shows.
  EXPECT_EQ(cli({"--check-mark", "--mark-key", kKey, dir("broken.jpg")}), trellin::cli::FAILED);
  EXPECT_EQ(lines()[0][1], "none");
  EXPECT_NE(err.str().find("broken.jpg"), std::string::npos);
}

TEST_F(MarkCli, TheCheckTakesThePresetsKey) {
  // Without a settings file the preset's key would be new on each run: refused.
  EXPECT_EQ(cli(with(kJpeg, {"-o", dir("out"), "--mark", "OWN KEY", in(0)})), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("--mark-key"), std::string::npos) << err.str();
  EXPECT_EQ(cli({"--check-mark", in(0)}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("--mark-key"), std::string::npos) << err.str();
  // The stored preset's own key, made when the preset was.
  trellin::config::Config::load().save();
  // The same arguments were refused above; only the saved settings make the difference, so the
  // save must stay between the two runs.
  ASSERT_EQ(cli(with(kJpeg, {"-o", dir("out"), "--mark", "OWN KEY", in(0)})), 0) << err.str();
  // No key is given, so the mark can be read only if both runs took the same stored one.
  ASSERT_EQ(cli({"--check-mark", output("out", 0)}), trellin::cli::OK) << err.str();
  EXPECT_EQ(lines()[0][2], "OWN KEY");
}

TEST_F(MarkCli, CheckUsageErrors) {
  // The first four are faults of a check: no file, a malformed key, an output folder that a check
  // has no use for, and a missing file. The others are faults of a marking run: lowercase text,
  // nine characters where eight are allowed, and a malformed key.
  const std::vector<std::vector<std::string>> cases = {
      {"--check-mark"},
      {"--check-mark", "--mark-key", "12345", in(0)},
      {"--check-mark", "--mark-key", kKey, in(0), "-o", dir("out")},
      {"--check-mark", "--mark-key", kKey, dir("missing.jpg")},
      {"--mark", "lower", in(0), "-o", dir("out")},
      {"--mark", "NINECHARS", in(0), "-o", dir("out")},
      {"--mark-key", "zz", in(0), "-o", dir("out")},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(cli(args), trellin::cli::USAGE) << joined;
    EXPECT_FALSE(err.str().empty()) << joined;
    EXPECT_TRUE(out.str().empty()) << joined;
  }
  // Several cases name this folder with -o, so its absence shows that they were refused before
  // anything was created.
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

TEST_F(MarkCli, ACodeThatDoesNotFitIsRefusedNamingTheFile) {
  // {file} gives "p0": a lowercase letter, which no code holds.
  EXPECT_EQ(cli(with(kJpeg, {"-o", dir("out"), "--mark", "LONG{file}", "--mark-key", kKey, in(0)})),
            trellin::cli::FAILED);
  // The template itself is acceptable and fails only once a file's name is filled in, so this is a
  // failed file, reported on standard output, and not a usage error.
  EXPECT_NE(out.str().find("p0.jpg"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("the invisible mark's code"), std::string::npos) << out.str();
  EXPECT_FALSE(fs::exists(output("out", 0)));
  // "AB" and seven digits make nine characters, one more than a code may have.
  EXPECT_EQ(cli(with(kJpeg, {"-o", dir("out"), "--mark", "AB{n:0000000}", "--mark-key", kKey, in(0), in(1)})),
            trellin::cli::FAILED);
  EXPECT_NE(out.str().find("longer than 8 characters"), std::string::npos) << out.str();
  EXPECT_FALSE(fs::exists(output("out", 1)));
}

TEST_F(MarkCli, WithTheMarkOffEveryOutputKeepsItsBytes) {
  for (const char* format : {"jpg", "png", "webp"}) {
    const std::string ext = std::string(".") + format;
    // Each format has its own extension, so the three rounds can share the folders without
    // overwriting each other's outputs.
    ASSERT_EQ(cli(with(kJpeg, {"-o", dir("plain"), "--set", std::string("out_format=") + format, in(0)})), 0);
    // The mark's other fields set, the mark off.
    ASSERT_EQ(cli(with(kJpeg, {"-o", dir("off"), "--set", std::string("out_format=") + format, "--set",
                               "mark_text=ABC", "--mark-key", kKey, "--set", "mark_strength=10", in(0)})),
              0);
    // Comparing bytes and not pixels also shows up a needless second encoding or a change in the
    // metadata.
    EXPECT_EQ(test::read_text(output("plain", 0, ext.c_str())), test::read_text(output("off", 0, ext.c_str())))
        << format;
    // The counterpart: with the mark on the bytes must differ, or the equality above would prove
    // nothing.
    ASSERT_EQ(cli(with(kJpeg, {"-o", dir("on"), "--set", std::string("out_format=") + format, "--mark", "ABC",
                               "--mark-key", kKey, in(0)})),
              0);
    EXPECT_NE(test::read_text(output("plain", 0, ext.c_str())), test::read_text(output("on", 0, ext.c_str())))
        << format;
  }
}

TEST_F(MarkCli, EveryFrameOfAnAnimationCarriesTheMark) {
  // Three frames of different texture, as an animated WebP.
  std::vector<vips::VImage> frames;
  // The seeds differ, so no frame can pass by repeating another one's pixels. The added band is a
  // fully opaque alpha.
  for (int i = 0; i < 3; ++i) frames.push_back(test::textured(600, 400, 30 + i).bandjoin_const({255}));
  // One across stacks the frames into a strip of 600x1200. The copy gives an image of its own on
  // which metadata may be set.
  vips::VImage strip = vips::VImage::arrayjoin(frames, vips::VImage::option()->set("across", 1)).copy();
  // A page height of 400 is what makes the strip count as three frames; without it, it would be
  // saved as one tall picture.
  strip.set("page-height", 400);
  strip.set("delay", std::vector<int>{100, 100, 100});
  strip.webpsave((tmp / "in" / "anim.webp").c_str(), vips::VImage::option()->set("lossless", true));
  ASSERT_EQ(cli({"-o", dir("out"), "--set", "out_format=webp", "--set", "quality=90", "--no-watermark", "--mark",
                 "ANIM-1", "--mark-key", kKey, (tmp / "in" / "anim.webp").string()}),
            0)
      << err.str() << out.str();
  std::string written;
  // The suffix is not emptied in this run, so the output's name is taken from the folder, which
  // holds that single file.
  for (const auto& e : fs::directory_iterator(tmp / "out")) written = e.path().string();
  for (int page = 0; page < 3; ++page) {
    // The page option loads one frame alone, so a mark in the first frame cannot stand in for the
    // others.
    vips::VImage frame = vips::VImage::new_from_file(written.c_str(), vips::VImage::option()->set("page", page));
    const std::string png = (tmp / ("frame" + std::to_string(page) + ".png")).string();
    // PNG is lossless, so the check sees exactly the pixels that were decoded from the animation.
    frame.pngsave(png.c_str());
    ASSERT_EQ(cli({"--check-mark", "--mark-key", kKey, png}), trellin::cli::OK) << page << " " << out.str();
    EXPECT_EQ(lines()[0][2], "ANIM-1") << page;
  }
}

TEST(MarkBatch, ThePlanGivesEachFileItsCode) {
  trellin::config::Preset s = trellin::config::default_preset("x");
  s.set("mark_enabled", true);
  s.set("mark_text", "{n:000}-{file}");
  // Planning works on names only: neither the sources nor the output folder exist. The callback
  // answers a name conflict with overwriting, so nothing waits for a user.
  trellin::processing::Planner planner("/tmp/out-not-made", s, [](const std::string&) {
    return trellin::processing::ConflictAnswer{trellin::processing::Conflict::Overwrite, true};
  });
  for (const char* src : {"/x/A.jpg", "/x/B7.png", "/x/TOO-LONG.jpg"}) planner.add({src});
  const auto& jobs = planner.finish();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].mark_code, "001-A");
  EXPECT_EQ(jobs[1].mark_code, "002-B7");
  EXPECT_TRUE(jobs[0].refusal.empty());
  // "003-TOO-LONG" has 12 characters. The job stays in the plan with its code and the reason for
  // its refusal, and the jobs before it are not affected.
  EXPECT_EQ(jobs[2].mark_code, "003-TOO-LONG");
  EXPECT_EQ(jobs[2].refusal.key, "fail_mark_code_long");
  // The variables of a mark's code are the registry's: {preset} stands in a
  // code, {date} (10 characters, never a code) stays as typed.
  s.set("mark_text", "{preset}{date}");
  // mark_code_for only fills the template in and does not judge the result: this one has a
  // lowercase letter and braces, which no code may contain.
  EXPECT_EQ(trellin::processing::mark_code_for(s, "/x/A.jpg", 1), "x{date}");
  // With the mark off nothing is filled in or refused.
  s.set("mark_enabled", false);
  trellin::processing::Planner off("/tmp/out-not-made", s, [](const std::string&) {
    return trellin::processing::ConflictAnswer{trellin::processing::Conflict::Overwrite, true};
  });
  off.add({"/x/TOO-LONG.jpg"});
  // finish is called twice on this planner, so a repeated call must give the same plan and not add
  // to it.
  EXPECT_EQ(off.finish()[0].mark_code, "");
  EXPECT_TRUE(off.finish()[0].refusal.empty());
}
