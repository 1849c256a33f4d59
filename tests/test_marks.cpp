// Several marks in one preset: the record (wm_layers), drawing them in order,
// their private images in the store and the backup archive, and a preset
// file that names images beside it.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "app/app.h"
#include "app/config/config.h"
#include "app/config/marks.h"
#include "app/i18n/i18n.h"
#include "app/processing/processing.h"
#include "cli/cli.h"
#include "image_support.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace trellin::config;
using trellin::processing::Image;
using trellin::processing::load_marks;
using trellin::processing::Marks;
using trellin::processing::process_file;
using test::reread;
using test::solid;

namespace {

// The pixels of an image file as read back (bands as stored).
std::vector<std::uint8_t> pixels_of(const std::string& path) {
  vips::VImage img = reread(path);
  size_t size = 0;
  auto* px = static_cast<std::uint8_t*>(img.write_to_memory(&size));
  std::vector<std::uint8_t> out(px, px + size);
  g_free(px);
  return out;
}

// One pixel of an image file, its bands as stored.
std::vector<double> pixel_at(const std::string& path, int x, int y) { return reread(path).getpoint(x, y); }

class Marked : public test::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    trellin::processing::setup();
    // A picture with texture, so that a mark drawn twice or out of order shows.
    (vips::VImage::xyz(400, 300).extract_band(0) * std::vector<double>{0.5} +
     vips::VImage::xyz(400, 300).extract_band(1) * std::vector<double>{0.3})
        .cast(VIPS_FORMAT_UCHAR)
        .bandjoin({solid(400, 300, {90}), solid(400, 300, {140})})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(path("photo.png").c_str());
    solid(40, 20, {255, 0, 0, 255}).pngsave(path("red.png").c_str());
    solid(30, 30, {0, 0, 255, 200}).pngsave(path("blue.png").c_str());
    base = default_preset("p");
    base.set(Field::resize_enabled, false);
    base.set(Field::out_format, "png");
  }
  std::string path(const std::string& name) const { return (tmp / name).string(); }

  // Mark presets of each kind the checks use.
  Preset image_mark(const std::string& file, const std::string& anchor, double size_pct) const {
    Preset m = new_mark(false);
    m.set(Field::wm_file, file);
    m.set(Field::wm_anchor, anchor);
    m.set(Field::wm_size_pct, size_pct);
    return m;
  }
  Preset text_mark(const std::string& text, const std::string& anchor) const {
    Preset m = new_mark(true);
    m.set(Field::wm_text, text);
    m.set(Field::wm_anchor, anchor);
    m.set(Field::wm_text_color, "#00FF00");
    return m;
  }
  // `base` with these marks, in order.
  Preset with_marks(const std::vector<Preset>& marks) const {
    Preset p = base;
    for (size_t i = 0; i < marks.size(); ++i) set_mark(p, static_cast<int>(i), marks[i]);
    return p;
  }
  // Runs `p` on `src` into `dst` with the images named by path.
  void run(const Preset& p, const std::string& src, const std::string& dst) {
    const Marks marks = load_marks(p, [](const Preset& mark, int) -> std::optional<std::string> {
      if (mark.wm_file().empty()) return std::nullopt;
      return mark.wm_file();
    });
    process_file(src, dst, p, marks);
  }
  Preset base;
};

}  // namespace

// Marks are kept in the flat fields (the first) and in wm_layers (the
// others); a missing key of a further mark takes its default, and moving,
// removing and adding marks keeps each mark whole.
TEST(MarkRecord, FlatFieldsAreTheFirstAndLayersTheOthers) {
  Preset p = default_preset("p");
  EXPECT_EQ(mark_count(p), 1);
  EXPECT_EQ(*p.find(Field::wm_layers), Json::array());
  p.set(Field::wm_layers, Json::parse(R"([{"wm_kind": "text", "wm_text": "B"}, {"wm_anchor": "tl", "visible": false}])"));
  ASSERT_EQ(mark_count(p), 3);
  const Preset second = mark_at(p, 1);
  EXPECT_EQ(second.text(Field::wm_text), "B");
  EXPECT_EQ(second.text(Field::wm_anchor), "br");  // missing: the default
  EXPECT_EQ(*second.find(Field::wm_layers), Json::array());
  EXPECT_FALSE(mark_at(p, 2).usable_flag(Field::wm_visible));
  EXPECT_TRUE(mark_at(p, 0).usable_flag(Field::wm_visible));
  // A value a further mark's field cannot take reads as the default.
  p.json()["wm_layers"][1]["wm_anchor"] = "zz";
  EXPECT_EQ(mark_at(p, 2).text(Field::wm_anchor), "br");

  swap_marks(p, 0, 1);
  EXPECT_EQ(p.text(Field::wm_text), "B");
  EXPECT_EQ(mark_at(p, 1).text(Field::wm_kind), "image");
  erase_mark(p, 0);
  ASSERT_EQ(mark_count(p), 2);
  EXPECT_EQ(p.text(Field::wm_kind), "image");
  set_mark(p, 2, new_mark(true));
  EXPECT_EQ(mark_count(p), 3);
  EXPECT_THROW(set_mark(p, 4, new_mark(true)), std::out_of_range);
  for (int i = 3; i < MAX_MARKS; ++i) set_mark(p, i, new_mark(false));
  EXPECT_EQ(mark_count(p), MAX_MARKS);
  EXPECT_THROW(set_mark(p, MAX_MARKS, new_mark(false)), std::out_of_range);
  // The only mark removed is a fresh one.
  Preset one = default_preset("one");
  one.set(Field::wm_anchor, "tl");
  erase_mark(one, 0);
  EXPECT_EQ(one.text(Field::wm_anchor), "br");
}

// wm_layers is checked as every field is: each mark's values by the rows of
// the flat fields, naming the mark and the field.
TEST(MarkRecord, LayersAreCheckedByTheFieldRows) {
  const struct {
    const char* json;
    const char* says;  // empty: accepted
  } cases[] = {
      {R"([])", ""},
      {R"([{}])", ""},
      {R"([{"wm_anchor": "tl", "visible": false, "wm_opacity": 30, "wm_tile": true}])", ""},
      {R"({})", "wm_layers takes an array of at most 7 objects"},
      {R"([1])", "wm_layers[0] takes an object"},
      {R"([{}, {"wm_anchor": "zz"}])", "wm_layers[1].wm_anchor takes one of tl,"},
      {R"([{"visible": "yes"}])", "wm_layers[0].visible takes true or false, not \"yes\""},
      {R"([{"wm_opacity": 101}])", "wm_layers[0].wm_opacity takes a whole number from 0 to 100"},
      {R"([{"wm_visible": true}])", "wm_layers[0] has no field wm_visible"},
      {R"([{"quality": 5}])", "wm_layers[0] has no field quality"},
      {R"([{}, {}, {}, {}, {}, {}, {}, {}])", "wm_layers takes an array of at most 7"},
  };
  for (const auto& c : cases) {
    const std::string why = field_problem("wm_layers", Json::parse(c.json));
    if (*c.says == '\0') {
      EXPECT_EQ(why, "") << c.json;
    } else {
      EXPECT_EQ(why.rfind(c.says, 0), 0u) << c.json << " -> " << why;
    }
  }
}

// Three marks (an image at bottom-right, a text at top-left, a tiled image
// at 30 % opacity over all) give what drawing each alone on the output of
// the one before gives: every pixel, in drawing order. Where the first two
// do not overlap, each region is that mark alone.
TEST_F(Marked, ThreeMarksAreEachMarkInTurn) {
  const Preset a = image_mark(path("red.png"), "br", 20);
  const Preset b = text_mark("Hello", "tl");
  Preset c = image_mark(path("blue.png"), "cc", 5);
  c.set(Field::wm_tile, true);
  c.set(Field::wm_opacity, 30);
  run(with_marks({a, b, c}), path("photo.png"), path("abc.png"));
  run(with_marks({a}), path("photo.png"), path("a.png"));
  run(with_marks({b}), path("a.png"), path("ab.png"));
  run(with_marks({c}), path("ab.png"), path("abc_chain.png"));
  EXPECT_EQ(pixels_of(path("abc.png")), pixels_of(path("abc_chain.png")));

  // Without the tiles: the top half is the text alone, the bottom half the image alone.
  run(with_marks({a, b}), path("photo.png"), path("two.png"));
  run(with_marks({b}), path("photo.png"), path("b.png"));
  const auto two = pixels_of(path("two.png")), only_a = pixels_of(path("a.png")), only_b = pixels_of(path("b.png"));
  const size_t half = two.size() / 2;
  EXPECT_TRUE(std::equal(two.begin(), two.begin() + half, only_b.begin()));
  EXPECT_TRUE(std::equal(two.begin() + half, two.end(), only_a.begin() + half));
  EXPECT_NE(only_a, pixels_of(path("photo.png")));
  EXPECT_NE(only_b, pixels_of(path("photo.png")));
}

// Where marks overlap, the later one is on top: swapping them changes the
// overlap, each order matching its own chain. A hidden mark draws nothing.
TEST_F(Marked, TheLaterMarkIsOnTop) {
  const Preset red = image_mark(path("red.png"), "cc", 30);
  const Preset blue = image_mark(path("blue.png"), "cc", 30);
  run(with_marks({red, blue}), path("photo.png"), path("rb.png"));
  run(with_marks({blue, red}), path("photo.png"), path("br.png"));
  const auto rb = pixels_of(path("rb.png")), br = pixels_of(path("br.png"));
  EXPECT_NE(rb, br);
  // The centre pixel: opaque red on top, or blue at 200/255 over red.
  EXPECT_EQ(pixel_at(path("br.png"), 200, 150), (std::vector<double>{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(path("rb.png"), 200, 150), (std::vector<double>{55, 0, 200, 255}));

  Preset hidden = blue;
  hidden.set(Field::wm_visible, false);
  run(with_marks({red, hidden}), path("photo.png"), path("r_hidden.png"));
  run(with_marks({red}), path("photo.png"), path("r.png"));
  EXPECT_EQ(pixels_of(path("r_hidden.png")), pixels_of(path("r.png")));
}

// A further mark whose image is not in the store, or cannot be read, fails
// the file with a code naming the mark and its image, worded in either
// language; nothing is written.
TEST_F(Marked, AMissingImageFailsTheFileNamingIt) {
  const Preset p = with_marks({image_mark(path("red.png"), "br", 20), image_mark("gone.png", "tl", 20)});
  const struct {
    bool stored;  // the store gives a path (to nothing) for the image
    const char* key;
    const char* en;
    const char* ja;
  } cases[] = {
      {false, "fail_mark_missing", "the image of mark 2 is missing: gone.png", "2 番目のマークの画像がありません: gone.png"},
      {true, "fail_mark_image", "cannot read the image of mark 2: gone.png (file not found)",
       "2 番目のマークの画像を読み込めません: gone.png (file not found)"},
  };
  for (const auto& c : cases) {
    const Marks marks = load_marks(p, [&](const Preset& mark, int) -> std::optional<std::string> {
      if (mark.wm_file() == "gone.png" && !c.stored) return std::nullopt;
      return mark.wm_file() == "gone.png" ? path("gone.png") : mark.wm_file();
    });
    try {
      process_file(path("photo.png"), path("out.png"), p, marks);
      ADD_FAILURE() << "no failure: " << c.key;
    } catch (const trellin::Failed& e) {
      EXPECT_EQ(e.problem().key, c.key);
      EXPECT_EQ(trellin::i18n::Translator("en").text(e.problem()), c.en);
      EXPECT_EQ(trellin::i18n::Translator("ja").text(e.problem()), c.ja);
    }
    EXPECT_FALSE(fs::exists(path("out.png")));
  }
}

// The store: every image mark has its own copy; copying a preset copies
// each, removing a mark or the preset removes its copies; the settings file
// keeps the marks.
TEST_F(Marked, EachImageMarkHasItsOwnStoredCopy) {
  Config c = Config::load();
  Preset& p = c.presets.front();
  set_mark(p, 1, new_mark(false));
  set_mark(p, 2, text_mark("T", "tl"));
  set_mark(p, 3, new_mark(false));
  c.set_mark_image(p.id(), 0, path("red.png"));
  c.set_mark_image(p.id(), 1, path("blue.png"));
  c.set_mark_image(p.id(), 3, path("red.png"));
  p.set(Field::frame_enabled, true);
  p.set(Field::frame_mode, "outside");
  p.set(Field::frame_text, "{model} {iso}");
  const std::vector<std::string> names = mark_image_names(p);
  ASSERT_EQ(names.size(), 3u);
  const fs::path store = appdata() / "watermarks";
  for (const std::string& n : names) EXPECT_TRUE(fs::exists(store / n)) << n;
  EXPECT_EQ(names[0], p.id() + ".png");

  c.save();
  const Config again = Config::load();
  EXPECT_EQ(again.presets.front(), p);

  Preset& copy = c.add_preset(&p, "copy");
  const std::vector<std::string> copied = mark_image_names(copy);
  ASSERT_EQ(copied.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(copied[i], names[i]);
    EXPECT_EQ(test::read_text(store / copied[i]), test::read_text(store / names[i]));
  }
  c.remove_mark(p.id(), 1);
  EXPECT_FALSE(fs::exists(store / names[1]));
  EXPECT_EQ(mark_count(*c.get_preset(p.id())), 3);
  const std::string id = p.id();
  c.delete_preset(id);
  EXPECT_FALSE(fs::exists(store / names[0]));
  EXPECT_FALSE(fs::exists(store / names[2]));
  for (const std::string& n : copied) EXPECT_TRUE(fs::exists(store / n)) << n;
}

// The backup archive carries every mark's image and restores the marks; an
// archive whose copy of the second mark's image is damaged changes nothing.
TEST_F(Marked, TheArchiveCarriesEveryMarksImage) {
  // Noise does not compress: a flipped byte still inflates, and only the CRC tells.
  std::string noise(20000, '\0');
  std::mt19937 rng(11);
  for (char& ch : noise) ch = static_cast<char>(rng());
  test::write_text(path("noise.png"), noise);
  Config c = Config::load();
  Preset& p = c.presets.front();
  set_mark(p, 1, new_mark(false));
  set_mark(p, 2, text_mark("T", "tl"));
  c.set_mark_image(p.id(), 0, path("red.png"));
  c.set_mark_image(p.id(), 1, path("noise.png"));
  p.set(Field::frame_enabled, true);
  p.set(Field::frame_color, "#102030");
  c.save();
  const fs::path zip = tmp / "backup.zip";
  c.export_presets(zip.string());

  // Restored into an emptied store: the same presets and images.
  const Preset before = p;
  const std::vector<std::string> names = mark_image_names(p);
  const fs::path store = appdata() / "watermarks";
  std::map<std::string, std::string> images;
  for (const std::string& n : names) images[n] = test::read_text(store / n);
  c.delete_preset(p.id());
  for (const std::string& n : names) ASSERT_FALSE(fs::exists(store / n));
  c.import_presets(zip.string());
  ASSERT_EQ(c.presets.size(), 1u);
  EXPECT_EQ(c.presets.front(), before);
  for (const auto& [n, bytes] : images) EXPECT_EQ(test::read_text(store / n), bytes) << n;

  // The second mark's copy damaged: the restore fails and nothing changes.
  std::string bytes = test::read_text(zip);
  const std::string member = "watermarks/" + names[1];
  const size_t header = bytes.find(member);
  ASSERT_NE(header, std::string::npos);
  bytes[header + member.size() + 100] ^= 0x55;
  test::write_text(tmp / "damaged.zip", bytes);
  const std::string settings = test::read_text(appdata() / "config.json");
  c.presets.front().set(Field::name, "changed since");
  c.save();
  const auto presets = c.presets;
  const std::string saved = test::read_text(appdata() / "config.json");
  EXPECT_THROW(c.import_presets((tmp / "damaged.zip").string()), std::runtime_error);
  EXPECT_EQ(c.presets, presets);
  EXPECT_EQ(test::read_text(appdata() / "config.json"), saved);
  for (const auto& [n, b] : images) EXPECT_EQ(test::read_text(store / n), b) << n;
  EXPECT_NE(settings, saved);
}

// A preset file names a further mark's image by a path relative to its own
// folder; the result is that of the same marks run by the engine. A mark
// whose image is not there fails the files, naming it.
TEST_F(Marked, APresetFileNamesImagesBesideIt) {
  fs::create_directories(tmp / "presets" / "logos");
  fs::copy_file(path("blue.png"), tmp / "presets" / "logos" / "blue.png");
  Preset p = with_marks({text_mark("A", "tl"), image_mark("logos/blue.png", "br", 25)});
  p.set(Field::frame_enabled, true);
  p.set(Field::frame_mode, "outside");
  test::write_text(tmp / "presets" / "two.json", p.json().dump());
  std::ostringstream out, err;
  fs::create_directories(tmp / "out");
  ASSERT_EQ(trellin::cli::run({path("photo.png"), "-o", path("out"), "--preset-file", path("presets/two.json")}, out,
                              err, false),
            0)
      << err.str();
  // The same marks with the image named by its full path.
  Preset q = with_marks({text_mark("A", "tl"), image_mark(path("presets/logos/blue.png"), "br", 25)});
  q.set(Field::frame_enabled, true);
  q.set(Field::frame_mode, "outside");
  run(q, path("photo.png"), path("expected.png"));
  EXPECT_EQ(reread(path("expected.png")).width(), 400 + 2 * 6);  // framed
  const std::string written = path("out/photo" + std::string(trellin::DEFAULT_SUFFIX) + ".png");
  EXPECT_EQ(pixels_of(written), pixels_of(path("expected.png")));

  fs::remove(tmp / "presets" / "logos" / "blue.png");
  fs::remove(written);
  EXPECT_NE(trellin::cli::run({path("photo.png"), "-o", path("out"), "--preset-file", path("presets/two.json")}, out,
                              err, false),
            0);
  // The report names each failed file with its reason.
  EXPECT_NE(out.str().find("photo.png: the image of mark 2 is missing: logos/blue.png"), std::string::npos)
      << err.str() << out.str();
}

// The quietest corner: on a picture busy in three corners and flat in one,
// in each of its four turns, a mark anchored "auto" goes to the flat one,
// and is drawn there as a mark anchored at that corner is; on a flat
// picture it goes to the bottom right.
TEST_F(Marked, AutoTakesTheQuietestCorner) {
  // Noise, with a flat grey quarter at the top left.
  const vips::VImage noise = vips::VImage::gaussnoise(240, 160, vips::VImage::option()->set("sigma", 40.0));
  const vips::VImage grey = noise.cast(VIPS_FORMAT_UCHAR).insert(solid(120, 80, {128}), 0, 0);
  const vips::VImage busy = grey.bandjoin({grey, grey})
                                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  const Preset automatic = image_mark(path("red.png"), "auto", 15);
  const trellin::processing::Mark mark{automatic, trellin::processing::load_image_rgba(path("red.png"))};
  const struct {
    VipsAngle turn;
    const char* corner;  // where the flat quarter is after it
  } cases[] = {{VIPS_ANGLE_D0, "tl"}, {VIPS_ANGLE_D90, "tr"}, {VIPS_ANGLE_D180, "br"}, {VIPS_ANGLE_D270, "bl"}};
  for (const auto& c : cases) {
    busy.rot(c.turn).pngsave(path("busy.png").c_str());
    const Image picture = trellin::processing::load_image_rgba(path("busy.png"));
    EXPECT_EQ(trellin::processing::quietest_corner(picture, mark), c.corner);
    run(with_marks({automatic}), path("busy.png"), path("auto.png"));
    run(with_marks({image_mark(path("red.png"), c.corner, 15)}), path("busy.png"), path("fixed.png"));
    EXPECT_EQ(pixels_of(path("auto.png")), pixels_of(path("fixed.png"))) << c.corner;
  }
  solid(240, 160, {90, 140, 200}).pngsave(path("flat.png").c_str());
  EXPECT_EQ(trellin::processing::quietest_corner(trellin::processing::load_image_rgba(path("flat.png")), mark), "br");
}
