#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>
#include <vips/vips8>

#include "app/config/config.h"
#include "app/processing/setup.h"
#include "app/processing/variables.h"
#include "cli/cli.h"
#include "test_support.h"

namespace fs = std::filesystem;
using trellin::cli::run;

namespace {

// Sets environment variables (or, given nullptr, unsets them) for its life,
// and puts back what they were.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, const char*>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      set(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      set(it->first, it->second ? it->second->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const std::string& name, const char* value) {
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The locale variables the tool reads, none set.
const std::vector<std::pair<std::string, const char*>> NO_LOCALE = {
    {"LC_ALL", nullptr}, {"LC_MESSAGES", nullptr}, {"LANG", nullptr}};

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
      {in(), "-o", (tmp / "wm.png").string()},   // a file, not a folder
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
  // The help ends with the exit statuses, each with its meaning, and an example.
  const std::string help = out.str();
  const size_t statuses = help.find("\nExit status:\n");
  ASSERT_NE(statuses, std::string::npos) << help;
  size_t at = statuses;
  for (const char* status : {"\n  0   every file done", "\n  1   some files failed", "\n  2   a usage or set-up error",
                             "\n  3   an output file exists"}) {
    at = help.find(status, at);
    EXPECT_NE(at, std::string::npos) << status;
  }
  const size_t example = help.find("\n\nExample:\n  trellin-cli ", statuses);
  ASSERT_NE(example, std::string::npos) << help;
  EXPECT_EQ(help.find('\n', example + 12), help.size() - 1) << help;  // its one line ends the help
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
                 "quality=90", "--set", "wm_angle=-30", "--set", "suffix=_we/b", "--lang", "en"}),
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

// An output that would be its own source is never written, whatever
// --conflict says, also when the suffix cleans down to nothing.
TEST_F(Cli, NeverReplacesItsSource) {
  const std::string same = (tmp / "same").string();
  fs::create_directories(same);
  fs::copy_file(tmp / "in" / "a.png", tmp / "same" / "photo.png");
  const std::string before = test::read_text(tmp / "same" / "photo.png");
  for (const char* suffix : {"suffix=", "suffix=<>:\"/\\|?*"}) {
    for (const char* conflict : {"overwrite", "skip", "abort"}) {
      const int code = cli({same + "/photo.png", "-o", same, "--no-watermark", "--set", suffix, "--conflict", conflict,
                            "--lang", "en"});
      EXPECT_EQ(test::read_text(tmp / "same" / "photo.png"), before) << suffix << " " << conflict;
      if (std::string(conflict) == "overwrite") {
        EXPECT_EQ(code, trellin::cli::FAILED) << suffix;
        EXPECT_NE(out.str().find("photo.png: the output would replace its source"), std::string::npos) << out.str();
      }
    }
  }
  // Numbered, the output is a new file.
  EXPECT_EQ(cli({same + "/photo.png", "-o", same, "--no-watermark", "--set", "suffix=", "--conflict", "number"}), 0);
  EXPECT_TRUE(fs::exists(tmp / "same" / "photo_1.png"));
  EXPECT_EQ(test::read_text(tmp / "same" / "photo.png"), before);
}

// Every option with a value takes it as the next word or after "=", with
// the same outcome to the byte.
TEST_F(Cli, EveryOptionTakesItsValueBothWays) {
  test::write_text(tmp / "preset.json", R"({"out_format": "jpg", "wm_kind": "text", "wm_text": "P"})");
  const std::string a = in() + "/a.png";
  struct Case {
    std::string option, value;
    std::vector<std::string> rest;  // the other arguments
  };
  const std::vector<Case> cases = {
      {"--out", outdir(), {a, "--no-watermark"}},
      {"--preset", "プリセット1", {a, "-o", outdir(), "--no-watermark"}},
      {"--preset-file", (tmp / "preset.json").string(), {a, "-o", outdir()}},
      {"--set", "wm_size_pct=55", {a, "-o", outdir(), "-w", (tmp / "wm.png").string()}},
      {"--watermark", (tmp / "wm.png").string(), {a, "-o", outdir()}},
      {"--text", "T x", {a, "-o", outdir()}},
      {"--tile", "0", {a, "-o", outdir(), "-w", (tmp / "wm.png").string()}},
      {"--tile", "200", {a, "-o", outdir(), "-w", (tmp / "wm.png").string()}},
      {"--conflict", "number", {a, "-o", outdir(), "--no-watermark"}},
      {"--jobs", "2", {in(), "-o", outdir(), "--no-watermark"}},
      {"--memory-limit", "1K", {a, "-o", outdir(), "--no-watermark", "--lang", "en"}},
      {"--animation-limit", "2G", {a, "-o", outdir(), "--no-watermark"}},
      {"--preview", (tmp / "p.png").string(), {a, "-w", (tmp / "wm.png").string()}},
      {"--lang", "en", {a, "-o", outdir(), "--no-watermark"}},
  };
  struct Outcome {
    int code;
    std::string out, err;
    std::map<std::string, std::string> files;
  };
  auto outcome = [&](std::vector<std::string> args, bool earlier = false) {
    fs::remove_all(tmp / "out");
    fs::remove(tmp / "p.png");
    fs::create_directories(tmp / "out");
    if (earlier) test::write_text(tmp / "out" / "a_sukasi.png", "earlier");  // for --conflict
    Outcome o{cli(args), out.str(), err.str(), {}};
    for (auto& e : fs::directory_iterator(tmp / "out")) o.files[e.path().filename().string()] = test::read_text(e.path());
    if (fs::exists(tmp / "p.png")) o.files["preview"] = test::read_text(tmp / "p.png");
    return o;
  };
  for (const Case& c : cases) {
    std::vector<std::string> split = c.rest, joined = c.rest;
    split.insert(split.end(), {c.option, c.value});
    joined.push_back(c.option + "=" + c.value);
    const bool earlier = c.option == "--conflict";
    const Outcome x = outcome(split, earlier), y = outcome(joined, earlier);
    EXPECT_EQ(x.code, y.code) << c.option << " " << x.err << y.err;
    EXPECT_EQ(x.out, y.out) << c.option;
    EXPECT_EQ(x.err, y.err) << c.option;
    EXPECT_EQ(x.files, y.files) << c.option;
    EXPECT_NE(x.code, trellin::cli::USAGE) << c.option << " " << x.err;
    EXPECT_FALSE(x.files.empty() && x.out.empty()) << c.option;
  }
  // The gap is honoured: three gaps, three pictures.
  auto tiled = [&](std::vector<std::string> tile) {
    std::vector<std::string> args = {a, "-o", outdir(), "-w", (tmp / "wm.png").string(), "--set", "resize_px=400",
                                     "--set", "shrink_only=false", "--set", "wm_size_pct=10", "--conflict", "overwrite"};
    args.insert(args.end(), tile.begin(), tile.end());
    return outcome(args).files["a_sukasi.png"];
  };
  const std::string plain = tiled({"--tile"}), none = tiled({"--tile=0"}), wide = tiled({"--tile=200"});
  EXPECT_NE(plain, none);
  EXPECT_NE(plain, wide);
  EXPECT_NE(none, wide);
  EXPECT_EQ(wide, tiled({"--tile", "200"}));
  // Options without a value take none.
  for (const char* flag : {"--quiet=1", "--no-watermark=yes", "--help=x", "--version=2"}) {
    EXPECT_EQ(cli({a, "-o", outdir(), flag}), trellin::cli::USAGE) << flag;
    EXPECT_NE(err.str().find("takes no value"), std::string::npos) << flag << err.str();
  }
}

// Wrong values on the command line are refused before any work, naming the
// field (or the gap) and what it takes.
// --meta, --author and --copyright reach the outputs; a format that cannot
// carry metadata is said once per batch.
TEST_F(Cli, MetadataOptions) {
  ASSERT_EQ(cli({in(), "-o", outdir(), "--meta", "rights", "--author", "Ann", "--copyright=(c) Ann", "--set",
                 "out_format=jpg"}),
            0)
      << err.str();
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open((tmp / "out" / "a_sukasi.jpg").string());
  img->readMetadata();
  EXPECT_EQ(img->exifData()["Exif.Image.Artist"].toString(), "Ann");
  EXPECT_EQ(img->exifData()["Exif.Image.Copyright"].toString(), "(c) Ann");
  EXPECT_EQ(err.str().find("cannot carry"), std::string::npos);
  for (const char* format : {"bmp", "gif"}) {
    ASSERT_EQ(cli({in(), "-o", outdir(), "--meta", "keep", "--conflict", "overwrite", "--set",
                   std::string("out_format=") + format}),
              0);
    const std::string said = err.str();
    const size_t first = said.find("files cannot carry metadata");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("files cannot carry", first + 1), std::string::npos) << said;  // once, not per file
  }
}

TEST_F(Cli, InvalidValuesAreRefused) {
  const std::string a = in() + "/a.png";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  auto file_with = [&](const std::string& name, const std::string& json) {
    test::write_text(tmp / name, json);
    return (tmp / name).string();
  };
  const std::vector<Case> cases = {
      {{"--set", "wm_text_color=red"}, "wm_text_color takes a colour as \"#RRGGBB\""},
      {{"--set", "wm_text_color=#F00"}, "wm_text_color"},
      {{"--set", "wm_text_color=#GGGGGG"}, "wm_text_color"},
      {{"--set", "wm_text_color=# FF FF F"}, "wm_text_color"},
      {{"--set", "wm_tile=1"}, "wm_tile takes true or false, not 1"},
      {{"--set", "wm_tile=\"true\""}, "wm_tile takes true or false"},
      {{"--set", "wm_tile_gap=-1"}, "wm_tile_gap takes a number from 0 to 500"},
      {{"--set", "wm_tile_gap=1e9"}, "wm_tile_gap"},
      {{"--set", "wm_tile_gap=NaN"}, "wm_tile_gap"},
      {{"--set", "wm_tile_gap=\"10\""}, "wm_tile_gap"},
      {{"--set", "wm_kind=\"TEXT\""}, "wm_kind takes one of image, text, not \"TEXT\""},
      {{"--set", "wm_kind=123"}, "wm_kind"},
      {{"--set", "wm_font=12"}, "wm_font"},
      {{"--set", "wm_text=[1]"}, "wm_text takes a text"},
      {{"--tile", "1e9"}, "invalid gap '1e9'"},
      {{"--tile", "-5"}, "invalid gap '-5'"},
      {{"--tile", "NaN"}, "invalid gap 'NaN'"},
      {{"--tile=-1"}, "invalid gap '-1'"},
      {{"--tile="}, "invalid gap ''"},
      {{"--tile=abc"}, "invalid gap 'abc'"},
      {{"--preset-file", file_with("c.json", R"({"wm_text_color": "#GGGGGG"})")}, "c.json: wm_text_color"},
      {{"--preset-file", file_with("t.json", R"({"wm_tile": "yes"})")}, "t.json: wm_tile takes true or false"},
      {{"--preset-file", file_with("g.json", R"({"wm_tile_gap": 501})")}, "wm_tile_gap"},
      {{"--preset-file", file_with("bad.json", "{\"name\": \"\xff\"}")}, "is not valid JSON"},
      {{"--meta", "all"}, "--meta takes strip, rights or keep, not 'all'"},
      {{"--set", "meta_mode=\"KEEP\""}, "meta_mode takes one of strip, rights, keep, not \"KEEP\""},
      {{"--set", "wm_anchor=zz"}, "--set wm_anchor takes one of tl, tc, tr, cl, cc, cr, bl, bc, br, auto, not zz"},
      {{"--set", "quality=500"}, "--set quality takes a whole number from 1 to 100, not 500"},
      {{"--set", "resize_mode=bogus"}, "--set resize_mode takes one of long, short, width, height, not bogus"},
      {{"--set", "out_format=jpeg2000"}, "--set out_format takes one of png, "},
      {{"--preset-file", file_with("a.json", R"({"wm_anchor": "zz", "quality": 80})")},
       "a.json: wm_anchor takes one of tl, tc, tr, cl, cc, cr, bl, bc, br, auto, not \"zz\""},
      {{"--preset-file", file_with("q.json", R"({"quality": 80.5})")}, "q.json: quality takes a whole number"},
      {{"--author", "\xff"}, "--author: meta_author: the text is not valid UTF-8"},
      {{"--copyright", std::string(1001, 'c')}, "at most 1000 bytes"},
      {{"--preset-file", file_with("m.json", R"({"meta_author": 7})")}, "m.json: meta_author takes a text"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {a, "-o", outdir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(cli(args), trellin::cli::USAGE) << c.args[0] << " " << c.args.back();
    EXPECT_NE(err.str().find(c.says), std::string::npos) << c.args.back() << ": " << err.str();
    EXPECT_EQ(err.str().find("input not found"), std::string::npos) << err.str();
  }
  EXPECT_TRUE(listing().empty());
}

// Every field refuses a value it cannot take, through --set and in a preset
// file, naming the field and what it takes; the table holds one bad value for
// each field the command line offers.
TEST_F(Cli, EveryFieldRefusesAWrongValue) {
  const std::map<std::string, std::string> bad = {
      {"name", "5"}, {"wm_file", "false"}, {"wm_anchor", "zz"}, {"wm_margin_x", "100001"},
      {"wm_margin_x_basis", "long"}, {"wm_margin_y", "\"10\""}, {"wm_margin_y_basis", "Height"},
      {"wm_size_pct", "0"}, {"wm_basis", "side"}, {"out_basis", "null"}, {"wm_angle", "270"},
      {"wm_opacity", "50.5"}, {"resize_enabled", "1"}, {"resize_mode", "bogus"}, {"resize_px", "0"},
      {"shrink_only", "yes"}, {"out_format", "jpeg2000"}, {"quality", "500"}, {"suffix", "[]"},
      {"wm_kind", "video"}, {"wm_text", "{}"}, {"wm_font", "12"}, {"wm_text_color", "white"},
      {"wm_tile", "on"}, {"wm_tile_gap", "501"}, {"wm_centre_margins", "0"}, {"meta_mode", "all"},
      {"meta_author", "7"}, {"meta_copyright", "true"}, {"name_template", "5"},
      {"wm_visible", "no"}, {"frame_enabled", "2"}, {"frame_mode", "around"}, {"frame_sides_pct", "26"},
      {"frame_bottom_pct", "-1"}, {"frame_color", "#FFF"}, {"frame_text", "[]"}, {"frame_font", "false"},
      {"frame_text_color", "black"},
      {"mark_enabled", "yes"},
      {"mark_text", "5"}, {"mark_key", "true"}, {"mark_strength", "11"}};
  for (const trellin::config::FieldSpec& f : trellin::config::preset_fields()) {
    if (!f.offered) continue;
    const auto it = bad.find(std::string(f.key));
    ASSERT_NE(it, bad.end()) << "no bad value for " << f.key;
    const std::string says = std::string(f.key) + " takes " + trellin::config::takes_text(f);
    EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "--set", it->first + "=" + it->second}), trellin::cli::USAGE)
        << it->first;
    EXPECT_NE(err.str().find("--set " + says + ", not " + it->second), std::string::npos) << err.str();
    // The same value in a preset file, where it is JSON (a word is a text).
    trellin::config::Json v;
    try {
      v = trellin::config::Json::parse(it->second);
    } catch (const std::exception&) {
      v = it->second;
    }
    test::write_text(tmp / "p.json", trellin::config::Json{{it->first, v}}.dump());
    EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "--preset-file", (tmp / "p.json").string()}), trellin::cli::USAGE);
    EXPECT_NE(err.str().find("p.json: " + says + ", not " + v.dump()), std::string::npos) << err.str();
  }
  EXPECT_TRUE(listing().empty());
}

// --help lists every field --set takes with what it takes, and --list-fields
// (for the shell completion) each with the values it lists.
TEST_F(Cli, ListsTheFields) {
  ASSERT_EQ(cli({"--help"}), 0);
  const std::string help = out.str();
  EXPECT_NE(help.find("  wm_anchor          one of tl, tc, tr, cl, cc, cr, bl, bc, br, auto\n"), std::string::npos) << help;
  EXPECT_NE(help.find("  quality            a whole number from 1 to 100\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("--list-fields"), std::string::npos);  // hidden
  for (const trellin::processing::TemplateVariable& v : trellin::processing::template_variables()) {
    EXPECT_NE(help.find("\n  {" + std::string(v.name) + "} "), std::string::npos) << v.name;
  }
  EXPECT_NE(help.find("\n  {taken}      date taken (else modified)\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n  {author}     the author (text only)\n"), std::string::npos) << help;
  ASSERT_EQ(cli({"--list-fields"}), 0);
  std::istringstream lines(out.str());
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('\t')));
  std::vector<std::string> offered;
  for (const trellin::config::FieldSpec& f : trellin::config::preset_fields()) {
    if (!f.offered) continue;
    offered.emplace_back(f.key);
    EXPECT_NE(help.find("\n  " + std::string(f.key) + " "), std::string::npos) << f.key;
  }
  EXPECT_EQ(names, offered);
  EXPECT_NE(out.str().find("\nmeta_mode\tstrip rights keep\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\nwm_tile\ttrue false\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\nquality\n"), std::string::npos) << out.str();
}

// A stored preset keeps its rule (a value it cannot use reads as the
// default), and the run names each value it replaced; a font fontconfig does
// not know is named with the one used instead.
TEST_F(Cli, StoredPresetsWarnOfReplacedValues) {
  trellin::config::Config store = trellin::config::Config::load();
  trellin::config::Preset& p = store.presets.front();
  p.set("wm_kind", "text");
  p.set("wm_text", "W");
  p.set("wm_text_color", "#GGGGGG");
  p.set("wm_tile", 1);
  p.set("wm_tile_gap", -3);
  p.set("wm_font", "No Such Family 42");
  p.set("wm_anchor", "zz");
  p.set("quality", 500);
  p.set("resize_mode", "bogus");
  store.save();
  ASSERT_EQ(cli({in() + "/a.png", "-o", outdir()}), 0) << err.str();
  for (const char* says : {"wm_anchor takes one of tl, tc, tr, cl, cc, cr, bl, bc, br, auto, not \"zz\"; the default \"br\" is used",
                           "quality takes a whole number from 1 to 100, not 500; the default 85 is used",
                           "resize_mode takes one of long, short, width, height, not \"bogus\"; the default \"long\" is used"}) {
    EXPECT_NE(err.str().find(says), std::string::npos) << says << "\n" << err.str();
  }
  for (const char* says : {"wm_text_color takes a colour as \"#RRGGBB\" (hexadecimal), not \"#GGGGGG\"; the default "
                           "\"#FFFFFF\" is used",
                           "wm_tile takes true or false, not 1; the default false is used",
                           "wm_tile_gap takes a number from 0 to 500 (percent of the watermark), not -3; the default "
                           "50.0 is used",
                           "the font 'No Such Family 42' is not installed; 'Noto Sans CJK JP' is used"}) {
    EXPECT_NE(err.str().find(says), std::string::npos) << says << "\n" << err.str();
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"a_sukasi.png"}));
}

// A name shared by two presets picks neither: the ids are listed.
TEST_F(Cli, AnAmbiguousPresetNameIsRefused) {
  trellin::config::Config store = trellin::config::Config::load();
  store.add_preset(nullptr, "Twin");
  store.add_preset(nullptr, "Twin");
  store.save();
  EXPECT_EQ(cli({in(), "-o", outdir(), "-p", "Twin"}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("2 presets are named 'Twin'"), std::string::npos) << err.str();
  for (const auto& q : store.presets) {
    if (q.name() == "Twin") EXPECT_NE(err.str().find(q.id()), std::string::npos);
  }
  EXPECT_TRUE(listing().empty());
  // By its id, either one runs.
  EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "-p", store.presets.back().id(), "--no-watermark"}), 0);
}

// Texts the tool cannot use are refused in words; none of them speaks of an image.
TEST_F(Cli, TextsThatCannotBeUsed) {
  std::string many_lines;
  for (int i = 0; i < 101; ++i) many_lines += "x\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf\xc3", "--text: the text is not valid UTF-8"},
      {"\xff\xfe", "--text: the text is not valid UTF-8"},
      {std::string(2001, 'x'), "--text: the text is too long: at most 2000 characters (it has 2001)"},
      {many_lines, "--text: the text has too many lines: at most 100 (it has 102)"},
  };
  for (const auto& [text, says] : cases) {
    EXPECT_EQ(cli({in(), "-o", outdir(), "--text", text}), trellin::cli::USAGE);
    EXPECT_NE(err.str().find(says), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("image"), std::string::npos) << err.str();
    EXPECT_EQ(err.str().find("json"), std::string::npos) << err.str();
  }
  // The same through --set, and from a stored preset when it is drawn.
  EXPECT_EQ(cli({in(), "-o", outdir(), "--set", "wm_kind=\"text\"", "--set", "wm_text=" + std::string(2001, 'y')}),
            trellin::cli::USAGE);
  EXPECT_NE(err.str().find("wm_text: the text is too long: at most 2000 characters"), std::string::npos) << err.str();
  trellin::config::Config store = trellin::config::Config::load();
  store.presets.front().set("wm_kind", "text");
  store.presets.front().set("wm_text", std::string(3000, 'z'));
  store.save();
  EXPECT_EQ(cli({in(), "-o", outdir()}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("the watermark text cannot be used: the text is too long: at most 2000 characters"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("image"), std::string::npos) << err.str();
  // The longest text allowed is drawn.
  EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "--text", std::string(2000, 'w')}), 0) << err.str();
  EXPECT_TRUE(listing().size() == 1u);
}

// Every blank text is no watermark alike: the same note, the same bytes as a
// run without one.
TEST_F(Cli, BlankTextsAreNoWatermark) {
  ASSERT_EQ(cli({in() + "/a.png", "-o", outdir(), "--no-watermark"}), 0);
  const std::string plain = test::read_text(tmp / "out" / "a_sukasi.png");
  std::string note;
  for (const std::string text : {"", " ", "\n\n\t", "\u00a0", "\u200b", "\u3000", " \u200d\ufeff\u2060\n\u00a0 "}) {
    ASSERT_EQ(cli({in() + "/a.png", "-o", outdir(), "--text", text, "--conflict", "overwrite"}), 0) << err.str();
    if (note.empty()) note = err.str();
    EXPECT_EQ(err.str(), note);
    EXPECT_NE(note.find("no watermark"), std::string::npos);
    EXPECT_EQ(test::read_text(tmp / "out" / "a_sukasi.png"), plain);
  }
}

// Overwriting, two inputs of one name get the same two names on every run.
TEST_F(Cli, RerunsKeepTheirNames) {
  fs::create_directories(tmp / "in2");
  fs::copy_file(tmp / "in" / "B.png", tmp / "in2" / "B.png");
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(cli({in() + "/B.png", (tmp / "in2" / "B.png").string(), "-o", outdir(), "--no-watermark", "--conflict",
                   "overwrite"}),
              0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"B_sukasi.png", "B_sukasi_1.png"})) << run;
  }
}

// Out of memory is said in words: the tool run with its address space capped
// below what enlarging needs (the memory limit raised past it) names the
// file and the reason; the same cap lets an ordinary run through.
TEST_F(Cli, OutOfMemorySaysSo) {
  const std::string run = "ulimit -v 1000000; APPDATA='" + tmp.path().string() + "' '" TRELLIN_CLI_PATH "' '" + in() +
                          "/a.png' -o '" + outdir() + "' --no-watermark --conflict overwrite -q --lang en " +
                          "--set out_format=tiff --memory-limit 64G > '" + (tmp / "said.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(run.c_str()), 0) << test::read_text(tmp / "said.txt");
  const int code = std::system((run + " --set resize_px=12000 --set shrink_only=false").c_str());
  EXPECT_EQ(WEXITSTATUS(code), trellin::cli::FAILED);
  EXPECT_EQ(test::read_text(tmp / "said.txt"),
            "trellin-cli: a.png: not enough memory for this image\n"
            "trellin-cli: Succeeded: 0 / Failed: 1 / Skipped: 0\n");
}

// The image library's modules are loaded once a format needs them: a run of
// the tool on HEIC, JPEG XL and TGA files (read through them) writes AVIF and
// JPEG XL (written through them), and a run from JPEG to JPEG never loads
// them (the system's loader, asked to name the files it opens, names none).
TEST_F(Cli, TheLibrarysModulesComeWhenAFormatNeedsThem) {
  trellin::processing::load_library_modules();
  const auto picture = [](int w, int h) {
    return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{200, 120, 40})
        .cast(VIPS_FORMAT_UCHAR);
  };
  fs::create_directories(tmp / "mod");
  picture(16, 12).heifsave((tmp / "mod" / "h.heic").c_str(),
                           vips::VImage::option()->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC));
  picture(14, 12).jxlsave((tmp / "mod" / "x.jxl").c_str());
  picture(12, 12).magicksave((tmp / "mod" / "t.tga").c_str(), vips::VImage::option()->set("format", "tga"));
  const auto run = [&](const std::string& inputs, const std::string& format) {
    // The library started in this process sets its home in the environment.
    const std::string line = "env -u VIPSHOME APPDATA='" + tmp.path().string() + "' LD_DEBUG=files '" TRELLIN_CLI_PATH
                             "' " + inputs + " -o '" + outdir() + "' --no-watermark --conflict overwrite -q" +
                             " --set out_format=" + format + " > '" + (tmp / "said.txt").string() + "' 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << test::read_text(tmp / "said.txt");
    return test::read_text(tmp / "said.txt");
  };
  const std::string mod = "'" + (tmp / "mod").string() + "'";
  for (const std::string format : {"avif", "jxl"}) {
    SCOPED_TRACE(format);
    EXPECT_NE(run(mod, format).find("vips-heif.so"), std::string::npos);
    for (const auto& [name, width] : std::vector<std::pair<std::string, int>>{{"h", 16}, {"x", 14}, {"t", 12}}) {
      const fs::path out = tmp / "out" / (name + "_sukasi." + format);
      ASSERT_TRUE(fs::exists(out)) << out;
      const vips::VImage img = vips::VImage::new_from_file(out.c_str());
      EXPECT_EQ(img.width(), width) << out;
      EXPECT_EQ(img.height(), 12) << out;
    }
  }
  const std::string said = run("'" + in() + "/b.jpg'", "jpg");
  EXPECT_TRUE(fs::exists(tmp / "out" / "b_sukasi.jpg"));
  EXPECT_EQ(said.find("vips-modules"), std::string::npos) << said.substr(said.find("vips-modules"), 300);
}

namespace {

// Every file below `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void png(const fs::path& p, int w = 12, int h = 8) {
  fs::create_directories(p.parent_path());
  (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + std::vector<double>{90, 60, 30})
      .cast(VIPS_FORMAT_UCHAR)
      .pngsave(p.c_str());
}

}  // namespace

// -r: a tree of three levels with a hidden folder and a link back to its top
// comes out as the same tree, and nothing else; files given one by one go to
// the output folder itself; a missing output folder is made with its parents.
TEST_F(Cli, RecursiveMirrorsTheTree) {
  const fs::path top = tmp / "photos";
  for (const char* f : {"a.png", "2026/b.png", "2026/trip/c.png", ".hidden/d.png", "2026/.e.png"}) png(top / f);
  test::write_text(top / "2026" / "notes.txt", "x");
  fs::create_directories(top / "empty");
  fs::create_directory_symlink(top, top / "2026" / "trip" / "loop");
  const std::string dest = (tmp / "new" / "deep" / "out").string();
  ASSERT_EQ(cli({top.string(), in() + "/a.png", "-r", "-o", dest, "--no-watermark", "--lang", "en"}), 0) << err.str();
  EXPECT_EQ(tree(dest), (std::vector<std::string>{"2026/b_sukasi.png", "2026/trip/c_sukasi.png", "a_sukasi.png",
                                                 "a_sukasi_1.png"}));
  EXPECT_EQ(out.str(), "Succeeded: 4 / Failed: 0 / Skipped: 0\n");
  // Without -r: the top level only, as before.
  ASSERT_EQ(cli({top.string(), "-o", outdir(), "--no-watermark"}), 0);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a_sukasi.png"}));
}

// A folder with no image says so; with nothing at all to do the run is a
// usage error, and no output folder is made.
TEST_F(Cli, FoldersWithoutImages) {
  fs::create_directories(tmp / "empty" / "sub");
  test::write_text(tmp / "empty" / "sub" / "notes.txt", "x");
  const std::string never = (tmp / "never").string();
  EXPECT_EQ(cli({(tmp / "empty").string(), "-r", "-o", never}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("no image in the folder " + (tmp / "empty").string() + "\n"), std::string::npos) << err.str();
  EXPECT_FALSE(fs::exists(never));
  EXPECT_EQ(cli({(tmp / "empty").string(), in() + "/a.png", "-o", outdir(), "--no-watermark"}), 0);
  EXPECT_NE(err.str().find("no image in the folder"), std::string::npos);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a_sukasi.png"}));
}

// --from reads inputs one a line (or NUL-separated with -0), from a file or
// from standard input, after those of the command line; a line naming no file
// stops the run before anything is written.
TEST_F(Cli, InputsFromAList) {
  test::write_text(tmp / "list.txt", in() + "/a.png\n\n" + in() + "/b.jpg\n");
  ASSERT_EQ(cli({"--from", (tmp / "list.txt").string(), in() + "/B.png", "-o", outdir(), "--no-watermark"}), 0)
      << err.str();
  EXPECT_EQ(listing(), (std::vector<std::string>{"B_sukasi.png", "a_sukasi.png", "b_sukasi.png"}));

  fs::remove_all(tmp / "out");
  png(tmp / "in" / "odd\nname.png");
  std::istringstream nul(in() + "/odd\nname.png" + std::string(1, '\0') + in() + "/a.png" + std::string(1, '\0'));
  out.str("");
  err.str("");
  ASSERT_EQ(run({"--from", "-", "-0", "-o", outdir(), "--no-watermark"}, nul, out, err, false), 0) << err.str();
  EXPECT_EQ(listing(), (std::vector<std::string>{"a_sukasi.png", "odd\nname_sukasi.png"}));

  fs::remove_all(tmp / "out");
  std::istringstream missing(in() + "/a.png\n" + in() + "/gone.png\n");
  out.str("");
  err.str("");
  EXPECT_EQ(run({"--from", "-", "-o", outdir(), "--no-watermark"}, missing, out, err, false), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("input not found: " + in() + "/gone.png"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "out"));
  EXPECT_EQ(cli({"-0", in(), "-o", outdir()}), trellin::cli::USAGE);
  EXPECT_EQ(cli({"--from", (tmp / "no_list").string(), "-o", outdir()}), trellin::cli::USAGE);
}

// --report: one object per file and a summary, in the schema of the README;
// a rerun that fails part-way still leaves a whole report.
TEST_F(Cli, ReportOfARun) {
  test::write_text(tmp / "in" / "broken.png", "not an image");
  test::write_text(tmp / "out" / "b_sukasi.png", "kept");
  const fs::path report = tmp / "report.json";
  ASSERT_EQ(cli({in(), "-o", outdir(), "--no-watermark", "--conflict", "skip", "--report", report.string(), "-j", "2"}),
            trellin::cli::FAILED);
  const auto doc = nlohmann::json::parse(test::read_text(report));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.size(), 2u);
  std::map<std::string, std::string> status;
  for (const auto& f : doc.at("files")) {
    EXPECT_EQ(f.size(), 5u);
    EXPECT_TRUE(f.at("source").is_string());
    EXPECT_TRUE(f.at("output").is_string() || f.at("output").is_null());
    EXPECT_EQ(f.at("output").is_string(), f.at("status") == "done");
    EXPECT_TRUE(f.at("message").is_string());
    EXPECT_TRUE(f.at("milliseconds").is_number());
    EXPECT_GE(f.at("milliseconds").get<double>(), 0.0);
    status[fs::path(f.at("source").get<std::string>()).filename().string()] = f.at("status");
    if (f.at("status") == "done") EXPECT_TRUE(fs::exists(f.at("output").get<std::string>()));
  }
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"B.png", "done"}, {"a.png", "done"}, {"b.jpg", "skipped"}, {"broken.png", "failed"}}));
  EXPECT_EQ(doc.at("summary"), nlohmann::json::parse(R"({"done": 2, "failed": 1, "skipped": 1, "cancelled": 0,
                                                          "exit_status": 1, "error": null})"));
  EXPECT_EQ(tree(tmp.path() / "out").size(), 3u);
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp");  // none left

  // Ended by a clash (the default, abort): the report names the clash, and
  // what was planned before it is cancelled. Files skipped or failed while
  // planning come before those that were planned.
  png(tmp / "in2" / "n.png");
  EXPECT_EQ(cli({(tmp / "in2" / "n.png").string(), in() + "/b.jpg", "-o", outdir(), "--no-watermark", "--report",
                 report.string()}),
            trellin::cli::ABORTED);
  const auto aborted = nlohmann::json::parse(test::read_text(report));
  EXPECT_EQ(aborted.at("files").size(), 2u);
  EXPECT_EQ(aborted.at("files")[0].at("status"), "failed");  // settled while planning, so first
  EXPECT_EQ(aborted.at("files")[1].at("status"), "cancelled");
  EXPECT_EQ(aborted.at("summary").at("exit_status"), trellin::cli::ABORTED);
  EXPECT_EQ(aborted.at("summary").at("error"), "the output file exists");

  // A list that names a missing file part-way: a usage error, reported.
  std::istringstream list(in() + "/a.png\n" + in() + "/gone.png\n");
  out.str("");
  err.str("");
  EXPECT_EQ(run({"--from", "-", "-o", outdir(), "--conflict", "overwrite", "--report", report.string()}, list, out, err,
                false),
            trellin::cli::USAGE);
  const auto failed = nlohmann::json::parse(test::read_text(report));
  EXPECT_EQ(failed.at("files").size(), 1u);
  EXPECT_EQ(failed.at("files")[0].at("status"), "cancelled");
  EXPECT_EQ(failed.at("summary").at("exit_status"), trellin::cli::USAGE);
  EXPECT_NE(failed.at("summary").at("error").get<std::string>().find("gone.png"), std::string::npos);
}

// --conflict skip decides before a source is read: a source that cannot be
// decoded, whose output exists, is skipped rather than failed.
TEST_F(Cli, SkipDecidesBeforeDecoding) {
  test::write_text(tmp / "in" / "broken.png", "not an image");
  test::write_text(tmp / "out" / "broken_sukasi.png", "earlier");
  EXPECT_EQ(cli({in() + "/broken.png", "-o", outdir(), "--conflict", "skip", "--lang", "en"}), 0);
  EXPECT_EQ(out.str(), "Succeeded: 0 / Failed: 0 / Skipped: 1\n");
}

// Name templates and "keep" from the command line; a template that is not
// text is refused naming the field.
TEST_F(Cli, TemplatesAndKeptFormats) {
  ASSERT_EQ(cli({in(), "-o", outdir(), "--no-watermark", "--set", "out_format=keep", "--set",
                 "name_template={n:000}-{file}.{format}"}),
            0)
      << err.str();
  EXPECT_EQ(listing(), (std::vector<std::string>{"001-B.png.png", "002-a.png.png", "003-b.jpg.jpg"}));
  EXPECT_EQ(cli({in(), "-o", outdir(), "--set", "name_template=5"}), trellin::cli::USAGE);
  EXPECT_NE(err.str().find("name_template takes a text"), std::string::npos) << err.str();
}

// A list of a million lines is read as it goes: the run's peak memory is
// that of a list of a thousand (every line names a file whose output is
// there, so nothing is decoded).
TEST_F(Cli, AMillionLineListInBoundedMemory) {
  png(tmp / "in" / "p.png");
  test::write_text(tmp / "out" / "p_sukasi.png", "earlier");
  const std::string line = (tmp / "in" / "p.png").string() + "\n";
  auto peak_kib = [&](std::size_t lines) {
    {
      std::ofstream list(tmp / "list.txt", std::ios::binary);
      for (std::size_t i = 0; i < lines; ++i) list << line;
    }
    const pid_t pid = fork();
    if (pid == 0) {
      std::freopen((tmp / "list.txt").c_str(), "rb", stdin);
      std::freopen("/dev/null", "w", stdout);
      ::execl(TRELLIN_CLI_PATH, "trellin-cli", "--from", "-", "-o", (tmp / "out").c_str(), "--no-watermark",
              "--conflict", "skip", "-q", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << lines;
    return usage.ru_maxrss;
  };
  const long small = peak_kib(1000), large = peak_kib(1000000);
  // A list held whole would take some 60 MB more (a million paths).
  EXPECT_LT(large, small + 16 * 1024) << small << " KiB for 1000 lines, " << large << " KiB for a million";
}

// A report never takes the place of a file of its run: an input (by its
// path, another spelling of it, or a link to it) or a planned output is
// refused before anything is read, and that file stays as it was.
TEST_F(Cli, TheReportNeverReplacesAFileOfTheRun) {
  fs::create_symlink(tmp / "in" / "a.png", tmp / "link.png");
  const std::string a_bytes = test::read_text(tmp / "in" / "a.png");
  const std::vector<std::vector<std::string>> cases = {
      {in() + "/a.png", "--report", in() + "/a.png"},
      {in(), "--report", in() + "/../in/a.png"},
      {in(), "--report", (tmp / "link.png").string()},
      {in(), "--report", outdir() + "/b_sukasi.png"},
      {"--from", "-", "--report", in() + "/B.png"},
  };
  for (std::vector<std::string> args : cases) {
    args.insert(args.end(), {"-o", outdir(), "--no-watermark"});
    std::istringstream list(in() + "/B.png\n");
    out.str("");
    err.str("");
    EXPECT_EQ(run(args, list, out, err, false), trellin::cli::USAGE) << args[2];
    EXPECT_NE(err.str().find("the report"), std::string::npos) << err.str();
    EXPECT_TRUE(listing().empty()) << args[2];
    EXPECT_EQ(test::read_text(tmp / "in" / "a.png"), a_bytes);
    EXPECT_TRUE(fs::is_regular_file(tmp / "in" / "B.png"));
  }
  for (const auto& e : fs::directory_iterator(tmp / "in")) EXPECT_NE(e.path().extension(), ".tmp");
}

// With -r and the output folder inside the input folder, a second run takes
// the same sources, not the outputs of the first. A folder that cannot be
// read (here: below a path too long to open) is named, fails the run and has
// its own entry in the report.
TEST_F(Cli, OwnOutputsAndUnreadableFolders) {
  const std::string inner = in() + "/out";
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(cli({"-r", in(), "-o", inner, "--no-watermark", "--conflict", "overwrite"}), 0) << err.str();
  }
  EXPECT_EQ(tree(tmp / "in" / "out"), (std::vector<std::string>{"B_sukasi.png", "a_sukasi.png", "b_sukasi.png"}));

  test::DeepChain chain(tmp / "in" / "deep", {2, 45}, "c.png", test::read_text(tmp / "in" / "a.png"));
  const fs::path report = tmp / "report.json";
  EXPECT_EQ(cli({"-r", in(), "-o", inner, "--no-watermark", "--conflict", "overwrite", "--report", report.string(),
                 "--lang", "en"}),
            trellin::cli::FAILED);
  EXPECT_NE(err.str().find("cannot read the folder " + in() + "/deep/dddd"), std::string::npos) << err.str();
  EXPECT_NE(out.str().find("Folders that could not be read: 1"), std::string::npos) << out.str();
  const auto doc = nlohmann::json::parse(test::read_text(report));
  EXPECT_EQ(doc.at("summary").at("done"), 4);  // the three and the shallow one of the chain
  EXPECT_EQ(doc.at("summary").at("failed"), 1);
  EXPECT_EQ(doc.at("summary").at("exit_status"), trellin::cli::FAILED);
  const auto& first = doc.at("files")[0];
  EXPECT_EQ(first.at("status"), "failed");
  EXPECT_EQ(first.at("source").get<std::string>().rfind(in() + "/deep/dddd", 0), 0u);
  EXPECT_NE(first.at("message").get<std::string>().find("cannot read the folder"), std::string::npos);
}

// SIGINT or SIGTERM during a run: the files under way are finished, the rest
// are cancelled, the report says which signal stopped the run and is put in
// place, no temporary file stays, and the process still ends by the signal.
TEST_F(Cli, ASignalFinishesTheReport) {
  fs::create_directories(tmp / "many");
  const vips::VImage big = vips::VImage::gaussnoise(1600, 1200).cast(VIPS_FORMAT_UCHAR);
  big.pngsave((tmp / "many" / "100.png").c_str());
  for (int i = 1; i < 24; ++i) fs::copy_file(tmp / "many" / "100.png", tmp / "many" / (std::to_string(100 + i) + ".png"));
  for (int sig : {SIGINT, SIGTERM}) {
    fs::remove_all(tmp / "out");
    const fs::path report = tmp / "report.json";
    fs::remove(report);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(TRELLIN_CLI_PATH, "trellin-cli", (tmp / "many").c_str(), "-o", (tmp / "out").c_str(), "-j", "1",
              "--report", report.c_str(), "-q", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Stopped once the first output is there.
    for (int i = 0; i < 6000 && !(fs::exists(tmp / "out") && !fs::is_empty(tmp / "out")); ++i) ::usleep(5000);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    ASSERT_TRUE(fs::exists(report)) << sig;
    const auto doc = nlohmann::json::parse(test::read_text(report));
    const auto& summary = doc.at("summary");
    EXPECT_EQ(summary.at("error"), "stopped by " + std::string(sig == SIGINT ? "SIGINT" : "SIGTERM"));
    EXPECT_EQ(summary.at("exit_status"), 128 + sig);
    EXPECT_GE(summary.at("done").get<int>(), 1);
    EXPECT_GE(summary.at("cancelled").get<int>(), 1);
    EXPECT_EQ(summary.at("done").get<int>() + summary.at("cancelled").get<int>(), 24);
    int written = 0;
    for (const auto& e : fs::directory_iterator(tmp / "out")) {
      EXPECT_NE(e.path().extension(), ".tmp");
      ++written;
    }
    EXPECT_EQ(written, summary.at("done").get<int>());
    for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().extension(), ".tmp");
  }
}

// The language of the summary: --lang; else the one of the settings file,
// when there is one the window could read; else the locale's, from the first
// of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
TEST_F(Cli, LanguageOfTheSummary) {
  const std::string japanese = "成功: 1 件 / 失敗: 0 件 / スキップ: 0 件\n";
  const std::string english = "Succeeded: 1 / Failed: 0 / Skipped: 0\n";
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // the settings file's text, when there is one
    const char *lc_all, *lc_messages, *lang;
    std::vector<std::string> options;
    const std::string& says;
  };
  const std::vector<Case> cases = {
      {"no settings, English locale", {}, nullptr, nullptr, "en_US.UTF-8", {}, english},
      {"no settings, Japanese locale", {}, nullptr, nullptr, "ja_JP.UTF-8", {}, japanese},
      {"no settings, ja alone", {}, nullptr, nullptr, "ja", {}, japanese},
      {"no settings, C", {}, nullptr, nullptr, "C", {}, english},
      {"no settings, C.UTF-8", {}, nullptr, nullptr, "C.UTF-8", {}, english},
      {"no settings, POSIX", {}, nullptr, nullptr, "POSIX", {}, english},
      {"no settings, no locale at all", {}, nullptr, nullptr, nullptr, {}, english},
      {"no settings, another language", {}, nullptr, nullptr, "fr_FR.UTF-8", {}, english},
      {"LC_ALL before LANG", {}, "ja_JP.UTF-8", nullptr, "en_US.UTF-8", {}, japanese},
      {"LC_ALL before LC_MESSAGES", {}, "C", "ja_JP.UTF-8", "ja_JP.UTF-8", {}, english},
      {"LC_MESSAGES before LANG", {}, nullptr, "ja_JP.UTF-8", "en_US.UTF-8", {}, japanese},
      {"an empty LC_ALL is not set", {}, "", nullptr, "ja_JP.UTF-8", {}, japanese},
      {"stored Japanese, English locale", R"({"language": "ja"})", nullptr, nullptr, "en_US.UTF-8", {}, japanese},
      {"stored English, Japanese locale", R"({"language": "en"})", "ja_JP.UTF-8", nullptr, nullptr, {}, english},
      {"a file the window ignores whole", "{ not json", nullptr, nullptr, "en_US.UTF-8", {}, english},
      {"--lang before the stored language", R"({"language": "ja"})", nullptr, nullptr, "ja_JP.UTF-8", {"--lang", "en"},
       english},
      {"--lang before the locale", {}, nullptr, nullptr, "C", {"--lang", "ja"}, japanese},
  };
  for (const Case& c : cases) {
    ScopedEnv env({{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}});
    fs::remove(appdata() / "config.json");
    if (c.settings) test::write_text(appdata() / "config.json", *c.settings);
    std::vector<std::string> args = {in() + "/a.png", "-o", outdir(), "--no-watermark", "--conflict", "overwrite"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(cli(args), 0) << c.what << ": " << err.str();
    EXPECT_EQ(out.str(), c.says) << c.what;
    if (c.settings) EXPECT_EQ(test::read_text(appdata() / "config.json"), *c.settings) << c.what;  // never written
  }
}

// -q: nothing on standard output and no progress bar; a run with failures
// names them on standard error, its summary last. Notes stay on standard error.
TEST_F(Cli, QuietSaysOnlyWhatWentWrong) {
  const std::vector<std::string> base = {in(), "-o", outdir(), "--no-watermark", "--lang", "en", "--conflict",
                                         "overwrite"};
  auto with = [&](std::vector<std::string> extra) {
    auto a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  out.str("");
  err.str("");
  EXPECT_EQ(run(with({"-q"}), out, err, true), 0);  // a terminal, yet no progress bar
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(listing().size(), 3u);
  EXPECT_EQ(cli(with({"--quiet", "--conflict", "skip"})), 0);  // all skipped is a success too
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");

  test::write_text(tmp / "in" / "broken.png", "not an image");
  EXPECT_EQ(cli(with({"-q"})), trellin::cli::FAILED);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "trellin-cli: broken.png: not a supported image, or a damaged one\n"
            "trellin-cli: Succeeded: 3 / Failed: 1 / Skipped: 0\n");
  // Without -q, the summary and the failures on standard output, as ever.
  EXPECT_EQ(cli(base), trellin::cli::FAILED);
  EXPECT_EQ(out.str(), "Succeeded: 3 / Failed: 1 / Skipped: 0\nbroken.png: not a supported image, or a damaged one\n");
  EXPECT_EQ(err.str(), "");

  // A note of a successful run is still said.
  EXPECT_EQ(cli({in() + "/a.png", "-o", outdir(), "--meta", "keep", "--set", "out_format=bmp", "--no-watermark",
                 "--conflict", "overwrite", "-q"}),
            0);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("files cannot carry metadata"), std::string::npos) << err.str();
}

// Short options combine in one word, and one with a value takes the rest of
// the word or the next one, with the same outcome as the options apart; "--"
// ends the options.
TEST_F(Cli, ShortOptionsCombine) {
  png(tmp / "in" / "sub" / "c.png");
  const std::string wm = (tmp / "wm.png").string();
  test::write_text(tmp / "list0", in() + "/a.png" + std::string(1, '\0') + in() + "/b.jpg" + std::string(1, '\0'));
  const std::string list = (tmp / "list0").string();
  struct Outcome {
    int code;
    std::string out, err;
    std::map<std::string, std::string> files;
  };
  auto outcome = [&](std::vector<std::string> args) {
    fs::remove_all(tmp / "out");
    args.insert(args.end(), {"--lang", "en"});
    Outcome o{cli(args), out.str(), err.str(), {}};
    if (fs::exists(tmp / "out")) {
      for (const std::string& f : tree(tmp / "out")) o.files[f] = test::read_text(tmp / "out" / f);
    }
    return o;
  };
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"-qr", in(), "-o", outdir(), "--no-watermark"}, {"-q", "-r", in(), "-o", outdir(), "--no-watermark"}},
      {{"-rq", in(), "-o", outdir(), "--no-watermark"}, {"-r", "-q", in(), "-o", outdir(), "--no-watermark"}},
      {{"-j2", in(), "-o", outdir(), "--no-watermark"}, {"-j", "2", in(), "-o", outdir(), "--no-watermark"}},
      {{"-rqj2", in(), "-o", outdir(), "--no-watermark"},
       {"-r", "-q", "-j", "2", in(), "-o", outdir(), "--no-watermark"}},
      {{in(), "-o" + outdir(), "--no-watermark"}, {in(), "-o", outdir(), "--no-watermark"}},
      {{in(), "-rqo", outdir(), "--no-watermark"}, {in(), "-r", "-q", "-o", outdir(), "--no-watermark"}},
      {{in(), "-qo" + outdir(), "--no-watermark"}, {in(), "-q", "-o", outdir(), "--no-watermark"}},
      {{in(), "-o", outdir(), "-w" + wm}, {in(), "-o", outdir(), "-w", wm}},
      {{in(), "-o", outdir(), "-pプリセット1"}, {in(), "-o", outdir(), "-p", "プリセット1"}},
      {{"--from", list, "-0q", "-o", outdir()}, {"--from", list, "-0", "-q", "-o", outdir()}},
      {{"--from", list, "-q0", "-o", outdir()}, {"--from", list, "-q", "-0", "-o", outdir()}},
  };
  for (const auto& [joined, apart] : cases) {
    std::string said;
    for (const std::string& word : joined) said += word + " ";
    const Outcome x = outcome(joined), y = outcome(apart);
    EXPECT_EQ(x.code, 0) << said << x.err;
    EXPECT_EQ(x.code, y.code) << said;
    EXPECT_EQ(x.out, y.out) << said;
    EXPECT_EQ(x.err, y.err) << said;
    EXPECT_EQ(x.files, y.files) << said;
    EXPECT_FALSE(x.files.empty()) << said;
  }
  // Each letter counts: -r reaches the subfolder, -q silences the summary.
  const Outcome both = outcome({"-qr", in(), "-o", outdir(), "--no-watermark"});
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.files.count("sub/c_sukasi.png"), 1u);
  EXPECT_EQ(cli({"-qh"}), 0);
  EXPECT_NE(out.str().find("Exit status:"), std::string::npos);

  // "--" ends the options: a file whose name starts with "-" is an input,
  // and so is every word after it.
  struct InDir {
    fs::path saved = fs::current_path();
    explicit InDir(const fs::path& dir) { fs::current_path(dir); }
    ~InDir() { fs::current_path(saved); }
  };
  {
    InDir here(tmp / "in");
    fs::copy_file("a.png", "-q.png");
    EXPECT_EQ(cli({"-o", outdir(), "--no-watermark", "--", "-q.png"}), 0) << err.str();
    EXPECT_TRUE(fs::exists(tmp / "out" / "-q_sukasi.png"));
    EXPECT_FALSE(out.str().empty());  // the summary: -q.png is no option
  }

  fs::remove_all(tmp / "out");
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Refused> refused = {
      {{"-qx", in(), "-o", outdir()}, "unknown option -x"},
      {{"-q-", in(), "-o", outdir()}, "unknown option '-' in -q-"},
      {{in(), "-o", outdir(), "-qj"}, "option -j needs a value"},
      {{in(), "-o", outdir(), "-qj0"}, "--jobs takes a whole number from 1 to 512, not '0'"},
      {{in(), "-o", outdir(), "-j513"}, "--jobs takes a whole number from 1 to 512, not '513'"},
      {{in(), "-o", outdir(), "--no-watermark", "--", "-q"}, "input not found: -q"},
      {{in(), "--", "-o", outdir()}, "the output folder (-o DIR) is required"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(cli(r.args), trellin::cli::USAGE) << r.says;
    EXPECT_NE(err.str().find(r.says), std::string::npos) << r.says << ": " << err.str();
  }
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// --watch: the words it refuses, each with its reason.
TEST_F(Cli, WatchUsageErrors) {
  const std::string file = (tmp / "wm.png").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{in(), "-o", outdir(), "--settle", "1"}, "--settle and --poll go with --watch"},
      {{in(), "-o", outdir(), "--poll=2"}, "--settle and --poll go with --watch"},
      {{"--watch", in(), "-o", outdir(), "--settle", "-1"}, "--settle takes seconds from 0 to 3600, not '-1'"},
      {{"--watch", in(), "-o", outdir(), "--poll", "0"}, "--poll takes seconds from 0.1 to 3600, not '0'"},
      {{"--watch", in(), "-o", outdir(), "--poll", "2s"}, "--poll takes seconds from 0.1 to 3600, not '2s'"},
      {{"--watch", "--from", "-", "-o", outdir()}, "--watch takes its folders as INPUTs, without --from or --preview"},
      {{"--watch", file, "-o", outdir()}, "not a folder: " + file},
      {{"--watch", in(), "-o", in()}, "the output folder is a watched folder: " + in()},
      {{"--watch=yes", in(), "-o", outdir()}, "option --watch takes no value"},
  };
  for (const auto& [args, reason] : cases) {
    EXPECT_EQ(cli(args), trellin::cli::USAGE) << reason;
    const std::string said = err.str().substr(0, err.str().size() - 1);
    EXPECT_EQ(said.substr(said.rfind('\n') + 1), "trellin-cli: " + reason);
  }
  EXPECT_TRUE(listing().empty());
}

// --watch does the files without an output first, then each that arrives,
// one line and one report line each, until SIGTERM ends it by that signal;
// started again, it does only what is new.
TEST_F(Cli, WatchDoesWhatIsThereThenWhatArrivesUntilASignal) {
  const fs::path report = tmp / "watch.jsonl";
  fs::copy_file(tmp / "in" / "b.jpg", tmp / "out" / "b.png");  // b's output is there: b is done
  auto start = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::execl(TRELLIN_CLI_PATH, "trellin-cli", "--watch", in().c_str(), "-o", outdir().c_str(), "--no-watermark",
              "--set", "suffix=", "--set", "out_format=png", "--report", report.c_str(), "--lang", "en",
              static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  auto lines = [&] {
    std::vector<nlohmann::json> entries;
    std::istringstream text(test::read_text(report));
    for (std::string line; std::getline(text, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  };
  auto wait_for_lines = [&](std::size_t n) {
    for (int i = 0; i < 6000 && lines().size() < n; ++i) ::usleep(10000);
    return lines().size();
  };
  auto stop = [&](pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  };
  pid_t pid = start();
  ASSERT_GE(pid, 0);
  ASSERT_EQ(wait_for_lines(2), 2u);  // a.png and B.png, not b.jpg
  fs::copy_file(tmp / "in" / "a.png", tmp / "in" / "c.png");
  ASSERT_EQ(wait_for_lines(3), 3u);
  stop(pid);
  std::vector<std::string> sources;
  for (const auto& e : lines()) {
    EXPECT_EQ(e.at("status"), "done");
    EXPECT_EQ(e.size(), 5u) << e.dump();  // source, output, status, message, milliseconds
    sources.push_back(fs::path(e.at("source").get<std::string>()).filename().string());
  }
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"B.png", "a.png", "c.png"}));

  pid = start();
  fs::copy_file(tmp / "in" / "a.png", tmp / "in" / "d.png");
  ASSERT_EQ(wait_for_lines(4), 4u);
  stop(pid);
  EXPECT_EQ(lines().back().at("source"), (tmp / "in" / "d.png").string());
  EXPECT_EQ(listing(), (std::vector<std::string>{"B.png", "a.png", "b.png", "c.png", "d.png"}));
}
