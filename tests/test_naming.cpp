// Output names from templates, each file's own format ("keep"), and the
// inputs a folder gives.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>
#include <sys/stat.h>
#include <utime.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vips/vips8>

#include "app/config/preset.h"
#include "app/processing/batch.h"
#include "app/processing/inputs.h"
#include "app/processing/naming.h"
#include "app/processing/processing.h"
#include "app/processing/variables.h"
#include "fixtures.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::processing;
using trellin::config::default_preset;
using trellin::config::Preset;

namespace {

Preset with_template(const std::string& tpl, const std::string& suffix = "_sukasi") {
  Preset s = default_preset("Web 1200");
  s.set("name_template", tpl);
  s.set("suffix", suffix);
  return s;
}

std::string name_of(const Preset& s, const std::string& src, std::size_t n = 1, const std::string& fmt = "png") {
  return OutputNamer(s).name(src, output_format_for(src, fmt), n);
}

// Sets a file's modification time to noon of a day, in local time.
// Every file below `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The default template gives the names build_output_name gives (the names
// of every earlier release), whatever the source's name holds.
TEST(Naming, DefaultTemplateGivesTodaysNames) {
  const Preset s = default_preset("p");
  ASSERT_EQ(s.text("name_template"), "{file}{suffix}");
  for (const char* src : {"/x/IMG_0001.JPG", "holiday.beach.jpeg", "/a/.hidden", "README", "/d/7.png",
                          "/d/a\nb.png", "/d/\xff\xfe.png", "/d/{file}.png", "/d/back\\slash.png", "/d/a:b?.png"}) {
    for (const char* fmt : {"png", "jpg", "tiff"}) {
      EXPECT_EQ(name_of(s, src, 3, fmt), build_output_name(src, "_sukasi", fmt)) << src;
    }
  }
  // Only "/" separates folders: a backslash is part of the name.
  EXPECT_EQ(build_output_name("/d/back\\slash.png", "_s", "png"), "back\\slash_s.png");
}

TEST(Naming, EachVariable) {
  test::TempDir dir;
  setup();
  const fs::path src = dir / "IMG_0042.png";
  test::solid(40, 30, {10, 20, 30}).pngsave(src.c_str());
  test::set_modified(src, 2021, 3, 4);
  const fs::path turned = dir / "turned.jpg";  // EXIF orientation 6: the output is upright
  test::solid(40, 30, {10, 20, 30}).jpegsave(turned.c_str(), vips::VImage::option()->set("strip", true));
  {
    auto img = Exiv2::ImageFactory::open(turned.string());
    img->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Orientation"] = static_cast<std::uint16_t>(6);
    exif["Exif.Photo.DateTimeOriginal"] = "2019:07:08 09:10:11";
    img->setExifData(exif);
    img->writeMetadata();
  }
  test::set_modified(turned, 2022, 1, 2);
  struct Case {
    std::string tpl;
    fs::path src;
    std::string want;
    std::size_t n = 7;
  };
  const std::vector<Case> cases = {
      {"{file}", src, "IMG_0042.png"},
      {"{suffix}", src, "_sukasi.png"},
      {"{file}-{n}", src, "IMG_0042-7.png"},
      {"{n:000}_{file}", src, "007_IMG_0042.png"},
      {"{n:000}", src, "1234.png", 1234},  // no shorter than the number
      {"{n:00000}", src, "00042.png", 42},
      {"{date}", src, today_iso() + ".png"},
      {"{taken}", src, "2021-03-04.png"},     // no EXIF: the modification date
      {"{taken}", turned, "2019-07-08.jpg"},  // EXIF DateTimeOriginal
      {"{width}x{height}", src, "40x30.png"},
      {"{width}x{height}", turned, "30x40.jpg"},
      {"{preset}", src, "Web 1200.png"},
      {"{format}", src, "png.png"},
      {"{format}", turned, "jpg.jpg"},
      {"{file}{nope}", src, "IMG_0042{nope}.png"},  // unknown: as typed
      {"{{file}}", src, "{file}.png"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_of(with_template(c.tpl), c.src.string(), c.n, "keep"), c.want) << c.tpl << " " << c.src;
  }
  // The output size follows the preset's resize.
  Preset small = with_template("{width}x{height}");
  small.set("resize_px", 20);
  small.set("shrink_only", true);
  EXPECT_EQ(name_of(small, src.string()), "20x15.png");
}

// Everything but the source's own name is cleaned as the suffix is; a name
// that comes out empty is the source's name.
TEST(Naming, CleaningAndTheEmptyName) {
  struct Case {
    std::string tpl, suffix, src, want;
  };
  const std::vector<Case> cases = {
      {"a:b/c\\d|e?f*g<h>i\"{file}", "_s", "/p/x.png", "abcdefghix.png"},
      {"{file}\t\n{suffix}", "_s", "/p/x.png", "x_s.png"},
      {"{file}{suffix}", "_a/b", "/p/x.png", "x_ab.png"},   // a stored suffix is cleaned too
      {"{file}", "", "/p/a\\b:c.png", "a\\b:c.png"},         // the source's name is kept whole
      {"{file}", "", "/p/two\nlines.png", "two\nlines.png"},
      {"{file}_{suffix}", "", "/p/\xff\xfe.png", "\xff\xfe_.png"},
      {"", "_s", "/p/x.png", "x.png"},
      {"///", "_s", "/p/x.png", "x.png"},
      {"{suffix}", "", "/p/x.png", "x.png"},
      {"{file:000}", "", "/p/7.png", "007.png"},  // a name of digits pads like {n}
      {"{file:000}", "", "/p/x7.png", "x7.png"},
      {"\x1f{file}\x1f", "", "/p/x.png", "x.png"},
      {"..", "_s", "/p/x.png", "x.png"},  // dots alone are no name
      {".", "_s", "/p/x.png", "x.png"},
      {"..{suffix}", "", "/p/x.png", "x.png"},
      {"..{file}", "", "/p/x.png", "..x.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(with_template(c.tpl, c.suffix), c.src), c.want) << c.tpl;
  // The preset's name is cleaned as well.
  Preset s = with_template("{preset}");
  s.set("name", "a/b: c");
  EXPECT_EQ(name_of(s, "/p/x.png"), "ab c.png");
  // A template that is not text is the default.
  s.set("name_template", 5);
  EXPECT_EQ(name_of(s, "/p/x.png"), "x_sukasi.png");
}

// A template that gives every file one name: the batch numbers them, as
// it does two sources of one name.
TEST(Naming, OneNameForAllIsNumbered) {
  test::TempDir out;
  Preset s = with_template("{preset}");
  s.set("name", "shoot");
  std::vector<Input> inputs = {{"/i/a.png"}, {"/i/b.png"}, {"/i/c.png"}};
  Plan p = plan_jobs(inputs, out.path(), s, [](const std::string&) { return ConflictAnswer{}; });
  std::vector<std::string> names;
  for (const Job& j : p.jobs) names.push_back(fs::path(j.dst).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"shoot.png", "shoot_1.png", "shoot_2.png"}));
}

// Thousands of sources of one name, with numbered names already in the
// output folder: each gets the next number nobody has, in order, as when the
// numbers were searched from 1 for each (the planner resumes where it was).
TEST(Naming, ManySourcesOfOneNameKeepTheirNumbers) {
  test::TempDir out;
  for (const char* f : {"a.png", "a_2.png", "a_5.png", "a_9999.png"}) test::write_text(out / f, "x");
  const std::vector<Input> inputs(12000, Input{"/i/a.png"});
  for (Conflict choice : {Conflict::Number, Conflict::Overwrite}) {
    Plan p = plan_jobs(inputs, out.path(), with_template("{file}", ""),
                       [&](const std::string&) { return ConflictAnswer{choice, true}; });
    ASSERT_EQ(p.jobs.size(), inputs.size());
    // Overwriting: the first keeps its name, then 1, 2, 3...; numbering:
    // every number but those of the files there.
    std::vector<std::string> want;
    if (choice == Conflict::Overwrite) want.push_back("a.png");
    for (unsigned n = 1; want.size() < inputs.size(); ++n) {
      if (choice == Conflict::Number && (n == 2 || n == 5 || n == 9999)) continue;
      want.push_back("a_" + std::to_string(n) + ".png");
    }
    std::vector<std::string> names;
    for (const Job& j : p.jobs) names.push_back(fs::path(j.dst).filename().string());
    EXPECT_EQ(names, want);
  }
  // A name of dots only is the source's, numbered before its extension.
  Plan dots = plan_jobs({{"/i/x.png"}, {"/j/x.png"}}, out.path(), with_template(".."),
                        [](const std::string&) { return ConflictAnswer{}; });
  ASSERT_EQ(dots.jobs.size(), 2u);
  EXPECT_EQ(fs::path(dots.jobs[0].dst).filename(), "x.png");
  EXPECT_EQ(fs::path(dots.jobs[1].dst).filename(), "x_1.png");
}

// "keep": each source in its own format where one is written, PNG
// otherwise; known by the content, the name aside.
TEST(KeepFormat, EachSourceFormat) {
  test::TempDir dir;
  setup();
  const fs::path seed = dir / "seed.png";
  test::solid(24, 16, {200, 100, 50, 255}).pngsave(seed.c_str());
  Preset keep = default_preset("k");
  keep.set("out_format", "keep");
  for (const OutputFormat& f : output_formats()) {
    // A source of this format, written by the format's own writer.
    Preset to = default_preset("w");
    to.set("out_format", std::string(f.key));
    const fs::path src = dir / ("src_" + std::string(f.key) + std::string(f.extension));
    process_file(seed.string(), src.string(), to, nullptr);
    EXPECT_EQ(&output_format_for(src.string(), "keep"), &f) << f.key;
    const fs::path out = dir / ("out_" + std::string(f.key) + std::string(f.extension));
    process_file(src.string(), out.string(), keep, nullptr);
    const InputFormat* written = input_format_of_file(out.string());
    ASSERT_NE(written, nullptr) << f.key;
    EXPECT_EQ(written->id, f.input) << f.key;
    // Known by the content: a misnamed file keeps what it is.
    const fs::path misnamed = dir / ("misnamed_" + std::string(f.key) + ".dat.png");
    fs::copy_file(src, misnamed);
    EXPECT_EQ(output_format_for(misnamed.string(), "keep").key, f.key);
  }
  // Formats that are read but not written become PNG.
  const fs::path pnm = dir / "grey.pgm";
  test::solid(8, 8, {90}).ppmsave(pnm.c_str());
  EXPECT_EQ(output_format_for(pnm.string(), "keep").key, "png");
  const fs::path dds = dir / "x.dds";
  test::write_text(dds, "not a picture");  // unreadable: by its name, then PNG
  EXPECT_EQ(output_format_for(dds.string(), "keep").key, "png");
  EXPECT_EQ(output_format_for((dir / "gone.jpg").string(), "keep").key, "jpg");
  // A HEIF picture that is not AVIF (its brand says HEIC) is not one we write.
  std::string heic("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24);
  EXPECT_EQ(same_format_as(*input_format_of_loader("VipsForeignLoadHeifFile"), heic).key, "png");
  std::string avif("\0\0\0\x1c" "ftypavif\0\0\0\0avifmif1miaf", 28);
  EXPECT_EQ(same_format_as(*input_format_of_loader("VipsForeignLoadHeifFile"), avif).key, "avif");
  EXPECT_THROW(output_format_for(seed.string(), "jpeg"), std::runtime_error);
}

// Animations stay animations where their format animates.
TEST(KeepFormat, Animations) {
  test::TempDir dir;
  setup();
  const fs::path gif = dir / "anim.gif";
  fixtures::gif(gif.string(), 12, 10, {{1, 10}, {2, 10}, {3, 10}}, 0);
  Preset keep = default_preset("k");
  keep.set("out_format", "keep");
  const fs::path out_gif = dir / "out.gif";
  process_file(gif.string(), out_gif.string(), keep, nullptr);
  EXPECT_EQ(vips::VImage::new_from_file(out_gif.c_str()).get_int("n-pages"), 3);

  Preset to_webp = default_preset("w");
  to_webp.set("out_format", "webp");
  const fs::path webp = dir / "anim.webp", out_webp = dir / "out.webp";
  process_file(gif.string(), webp.string(), to_webp, nullptr);
  process_file(webp.string(), out_webp.string(), keep, nullptr);
  EXPECT_EQ(output_format_for(webp.string(), "keep").key, "webp");
  EXPECT_EQ(vips::VImage::new_from_file(out_webp.c_str()).get_int("n-pages"), 3);
}

// A tree of three levels with a hidden folder, a hidden file, a link back
// to its top and a link to a file: the images at every depth, each folder's
// files before its subfolders, each with its folder below the top.
TEST(Inputs, TreeOrderHiddenAndLinks) {
  test::TempDir dir;
  const fs::path top = dir / "photos";
  for (const char* f : {"b.png", "a.jpg", "2026/z.png", "2026/trip/c.png", "2026/trip/B.png", "2026/.e.png",
                        ".hidden/d.png", "2026/notes.txt", "empty/.keep.png", "Z/y.gif"}) {
    test::write_text(top / f, "x");
  }
  test::write_text(dir / "elsewhere" / "f.png", "x");
  fs::create_directory_symlink(top, top / "2026" / "loop");
  fs::create_directory_symlink(dir / "elsewhere", top / "out_link");
  fs::create_symlink(dir / "elsewhere" / "f.png", top / "linked.png");
  std::vector<std::pair<std::string, std::string>> got;
  const std::size_t n = images_in_folder(top.string(), {true}, [&](Input in) {
    got.push_back({fs::path(in.path).lexically_relative(top).string(), in.folder});
  });
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a.jpg", ""},          {"b.png", ""},        {"linked.png", ""}, {"2026/z.png", "2026"},
      {"2026/trip/B.png", "2026/trip"}, {"2026/trip/c.png", "2026/trip"}, {"Z/y.gif", "Z"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(n, want.size());
  // One level: the folder's own files, hidden ones too, all in the output folder itself.
  got.clear();
  images_in_folder(top.string(), {false}, [&](Input in) { got.push_back({fs::path(in.path).lexically_relative(top).string(), in.folder}); });
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a.jpg", ""}, {"b.png", ""}, {"linked.png", ""}}));
  EXPECT_EQ(images_in_folder((top / "empty").string(), {true}, [](Input) {}), 0u);
  EXPECT_EQ(images_in_folder((dir / "missing").string(), {true}, [](Input) {}), 0u);
}


// A tree deeper than a path may name: the walk goes down without using up
// the call stack, finds what can be opened, and names the folder it cannot
// read instead of leaving it out without a word. The output folder below the
// top is never searched.
TEST(Inputs, DeepTreesAndUnreadableFoldersAreNamed) {
  test::TempDir dir;
  const fs::path top = dir / "photos";
  test::DeepChain chain(top, {3, 35, 45}, "a.png", "x");
  test::write_text(top / "out" / "a_sukasi.png", "x");
  test::write_text(top / "out" / "deeper" / "b_sukasi.png", "x");
  std::vector<std::string> found;
  std::vector<FolderProblem> problems;
  FolderSearch search{true, (top / "out").string(), [&](const FolderProblem& p) { problems.push_back(p); }};
  images_in_folder(top.string(), search, [&](Input in) { found.push_back(in.folder); });
  // Depth 3 and 35 are found (the second below a path of 3,500 bytes);
  // depth 45 lies below a folder whose path is too long to open.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(std::count(found[0].begin(), found[0].end(), '/'), 2);
  EXPECT_EQ(std::count(found[1].begin(), found[1].end(), '/'), 34);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_GT(problems[0].path.size(), std::size_t{PATH_MAX} - 2);
  EXPECT_EQ(problems[0].reason, std::strerror(ENAMETOOLONG));
  // A folder given that cannot be read is named too.
  problems.clear();
  EXPECT_EQ(images_in_folder((dir / "missing").string(), search, [](Input) {}), 0u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, (dir / "missing").string());
  // Without the output folder left out, its files come as any others.
  search.leave_out.clear();
  found.clear();
  images_in_folder(top.string(), search, [&](Input in) { found.push_back(in.folder); });
  EXPECT_EQ(std::count(found.begin(), found.end(), "out"), 1);
  EXPECT_EQ(std::count(found.begin(), found.end(), "out/deeper"), 1);
}

// A file found by searching a folder that holds the output folder, and lying
// in it, is one of the run's own outputs; one given by itself, or the output
// folder searched as such, is not.
TEST(Inputs, OwnOutputFolder) {
  test::TempDir dir;
  const std::string top = (dir / "photos").string();
  for (const char* f : {"out/a_sukasi.png", "out/deep/b_sukasi.png", "sub/c.png"}) test::write_text(dir / "photos" / f, "x");
  const std::string out = top + "/out";
  EXPECT_TRUE(in_own_output_folder({out + "/a_sukasi.png", "out"}, out));
  EXPECT_TRUE(in_own_output_folder({out + "/deep/b_sukasi.png", "out/deep"}, out));
  EXPECT_TRUE(in_own_output_folder({out + "/a_sukasi.png", "out"}, top + "/./out/"));
  EXPECT_FALSE(in_own_output_folder({top + "/sub/c.png", "sub"}, out));
  EXPECT_FALSE(in_own_output_folder({out + "/a_sukasi.png", ""}, out));        // given by itself
  EXPECT_FALSE(in_own_output_folder({out + "/deep/b_sukasi.png", "deep"}, out));  // the output folder searched
  EXPECT_FALSE(in_own_output_folder({top + "/sub/c.png", "sub"}, ""));
}

