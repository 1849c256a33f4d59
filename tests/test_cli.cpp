#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vips/vips8>

#include "app/config/config.h"
#include "cli/cli.h"
#include "test_support.h"

namespace fs = std::filesystem;
using trellin::cli::run;

namespace {

class Cli : public test::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "out");
    auto img = [](int w, int h) {
      return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{90, 60, 30})
          .cast(VIPS_FORMAT_UCHAR);
    };
    img(40, 30).pngsave((tmp / "in" / "a.png").c_str());
    img(30, 40).jpegsave((tmp / "in" / "b.jpg").c_str());
    img(20, 20).pngsave((tmp / "in" / "B.png").c_str());
    test::write_text(tmp / "in" / "notes.txt", "ignored");
    (vips::VImage::black(10, 4, vips::VImage::option()->set("bands", 4)) + std::vector<double>{255, 255, 255, 200})
        .cast(VIPS_FORMAT_UCHAR)
        .pngsave((tmp / "wm.png").c_str());
  }

  int cli(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return run(args, out, err, false);
  }
  std::string in() const { return (tmp / "in").string(); }
  std::string outdir() const { return (tmp / "out").string(); }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(tmp.path() / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::ostringstream out, err;
};

}  // namespace

TEST_F(Cli, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {in()},                                     // no output folder
      {in(), "-o", (tmp / "missing").string()},  // missing folder
      {in(), "-o", outdir(), "--bogus"},
      {in(), "-o", outdir(), "-p", "No such preset"},
      {in(), "-o", outdir(), "--set", "colour=red"},
      {in(), "-o", outdir(), "--set", "quality"},
      {in(), "-o", outdir(), "--set", "out_format=jpeg2000"},
      {in(), "-o", outdir(), "-j", "0"},
      {in(), "-o", outdir(), "--conflict", "ask"},
      {in(), "-o", outdir(), "--lang", "de"},
      {in(), "-o", outdir(), "-w", (tmp / "in" / "notes.txt").string()},
      {in(), "-o", outdir(), "-w", (tmp / "wm.png").string(), "--no-watermark"},
      {(tmp / "nothing_here").string(), "-o", outdir()},
      {"-o", outdir()},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (auto& a : args) joined += a + " ";
    EXPECT_EQ(cli(args), trellin::cli::USAGE) << joined;
    EXPECT_FALSE(err.str().empty()) << joined;
  }
  EXPECT_TRUE(listing().empty());
  EXPECT_FALSE(fs::exists(appdata() / "config.json"));  // never writes the settings file

  EXPECT_EQ(cli({"-p", "No such preset", in(), "-o", outdir()}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("プリセット1"), std::string::npos);  // lists the preset names
  EXPECT_EQ(cli({"--help"}), 0);
  EXPECT_NE(out.str().find("--conflict"), std::string::npos);
  EXPECT_EQ(cli({"--version"}), 0);
  EXPECT_EQ(out.str(), std::string("trellin-cli ") + TRELLIN_VERSION + "\n");
}

// The preset names for the shell completion: those -p accepts, one a line,
// read without writing the settings file.
TEST_F(Cli, ListsPresetNames) {
  EXPECT_EQ(cli({"--list-presets"}), 0);
  EXPECT_EQ(out.str(), "プリセット1\n");  // the default when there is no settings file
  EXPECT_FALSE(fs::exists(appdata() / "config.json"));

  trellin::config::Config store = trellin::config::Config::load();
  store.add_preset(nullptr, "Web 1200");
  store.add_preset(nullptr, "say \"hi\" \\ 透かし");
  store.save();
  const auto written = fs::last_write_time(appdata() / "config.json");
  EXPECT_EQ(cli({"--list-presets", "--lang", "en"}), 0);
  EXPECT_EQ(out.str(), "プリセット1\nWeb 1200\nsay \"hi\" \\ 透かし\n");
  EXPECT_EQ(fs::last_write_time(appdata() / "config.json"), written);
}

TEST_F(Cli, RunsAFolderWithSetsAndAWatermark) {
  EXPECT_EQ(cli({in(), "-o", outdir(), "-w", (tmp / "wm.png").string(), "--set", "out_format=jpg", "--set",
                 "quality=90", "--set", "wm_angle=-30", "--set", "suffix=_we/b", "--lang", "en", "-q"}),
            0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"B_web.jpg", "a_web.jpg", "b_web.jpg"}));
  EXPECT_EQ(out.str(), "Succeeded: 3 / Failed: 0 / Skipped: 0\n");
  EXPECT_TRUE(err.str().empty()) << err.str();

  // --set takes JSON, or text when the value is not JSON.
  EXPECT_EQ(cli({(tmp / "in" / "a.png").string(), "-o", outdir(), "--no-watermark", "--set", "resize_px=20",
                 "--set", "resize_mode=\"width\"", "--set", "suffix=x", "--set", "shrink_only=false"}),
            0);
  vips::VImage small = vips::VImage::new_from_file((tmp / "out" / "ax.png").c_str());
  EXPECT_EQ(small.width(), 20);
  EXPECT_EQ(small.height(), 15);
}

TEST_F(Cli, ConflictPolicies) {
  const std::vector<std::string> base = {in(), "-o", outdir(), "--no-watermark", "--lang", "en"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  ASSERT_EQ(cli(base), 0);
  test::write_text(tmp / "out" / "a_sukasi.png", "mine");

  EXPECT_EQ(cli(base), trellin::cli::ABORTED);  // the default: abort, write nothing
  EXPECT_NE(err.str().find("B_sukasi.png"), std::string::npos);
  EXPECT_EQ(listing().size(), 3u);
  EXPECT_EQ(test::read_text(tmp / "out" / "a_sukasi.png"), "mine");

  EXPECT_EQ(cli(with({"--conflict", "skip"})), 0);
  EXPECT_EQ(out.str(), "Succeeded: 0 / Failed: 0 / Skipped: 3\n");
  EXPECT_EQ(test::read_text(tmp / "out" / "a_sukasi.png"), "mine");

  EXPECT_EQ(cli(with({"--conflict", "number"})), 0);
  EXPECT_EQ(listing().size(), 6u);
  EXPECT_TRUE(fs::exists(tmp / "out" / "a_sukasi_1.png"));

  EXPECT_EQ(cli(with({"--conflict", "overwrite"})), 0);
  EXPECT_NE(test::read_text(tmp / "out" / "a_sukasi.png"), "mine");
  EXPECT_EQ(listing().size(), 6u);
}

TEST_F(Cli, FailuresAndJobCountsAndPreview) {
  test::write_text(tmp / "in" / "broken.png", "not an image");
  EXPECT_EQ(cli({in(), "-o", outdir(), "--no-watermark", "--lang", "en", "-j", "1"}), trellin::cli::FAILED);
  EXPECT_NE(out.str().find("Failed: 1"), std::string::npos);
  EXPECT_NE(out.str().find("\nbroken.png: "), std::string::npos);

  // The same bytes whatever the number of jobs.
  std::string one = test::read_text(tmp / "out" / "a_sukasi.png");
  fs::remove_all(tmp / "out");
  fs::create_directories(tmp / "out");
  EXPECT_EQ(cli({in(), "-o", outdir(), "--no-watermark", "-j", "3"}), trellin::cli::FAILED);
  EXPECT_EQ(test::read_text(tmp / "out" / "a_sukasi.png"), one);

  // The preview of the first input, flattened for jpg; nothing processed.
  fs::remove_all(tmp / "out");
  fs::create_directories(tmp / "out");
  EXPECT_EQ(cli({in(), "--preview", (tmp / "p.png").string(), "-w", (tmp / "wm.png").string(), "--set",
                 "out_format=jpg"}),
            0);
  vips::VImage p = vips::VImage::new_from_file((tmp / "p.png").c_str());
  EXPECT_EQ(p.width(), 20);  // B.png comes first in code-point order
  EXPECT_FALSE(p.has_alpha());
  EXPECT_TRUE(listing().empty());
}

// --text and --tile set the new fields; a watermark image that exists but
// cannot be decoded stops the run before any work.
TEST_F(Cli, TextTileAndUndecodableWatermark) {
  ASSERT_EQ(cli({in() + "/a.png", "-o", outdir(), "--text", "© 2026", "--tile", "30", "--set", "out_format=png",
                 "--set", "wm_text_color=#FF0000", "--set", "wm_size_pct=40"}),
            0)
      << err.str();
  vips::VImage out = vips::VImage::new_from_file((tmp / "out" / "a_sukasi.png").c_str()).copy_memory();
  EXPECT_GT((out.extract_band(0) - out.extract_band(1)).max(), 150);  // red ink somewhere
  EXPECT_EQ(err.str().find("no watermark"), std::string::npos);

  // An empty text is no watermark, and the run says so once.
  EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "--text", "", "--conflict", "overwrite"}), 0);
  EXPECT_NE(err.str().find("no watermark"), std::string::npos);

  EXPECT_EQ(cli({in(), "-o", outdir(), "--tile", "900"}), 2);
  EXPECT_EQ(cli({in(), "-o", outdir(), "--text", "x", "-w", (tmp / "wm.png").string()}), 2);

  // A watermark cut short: exit 2, nothing written.
  fs::remove_all(tmp / "out");
  fs::create_directories(tmp / "out");
  vips::VImage noise = vips::VImage::gaussnoise(200, 200).cast(VIPS_FORMAT_UCHAR);
  noise.pngsave((tmp / "cut.png").c_str());
  const std::string whole = test::read_text(tmp / "cut.png");
  test::write_text(tmp / "cut.png", whole.substr(0, whole.size() / 2));
  EXPECT_EQ(cli({in(), "-o", outdir(), "-w", (tmp / "cut.png").string()}), 2);
  EXPECT_NE(err.str().find("cut.png"), std::string::npos);
  EXPECT_TRUE(listing().empty());
}

// A suffix with a NUL (or another control character) from --set cannot cut
// the output names short: every input keeps its own output.
TEST_F(Cli, ControlCharactersLeaveTheSuffix) {
  ASSERT_EQ(cli({in(), "-o", outdir(), "--no-watermark", "--set", "suffix=\"_w\\u0000x\\ty\""}), 0) << err.str();
  EXPECT_EQ(listing(), (std::vector<std::string>{"B_wxy.png", "a_wxy.png", "b_wxy.png"}));
}
