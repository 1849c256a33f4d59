/*
 * Drives Config through real files, so that loading, repairing, saving and watermark storage are
 * judged by what ends up on disk. A test usually writes or saves a config.json, loads it, changes
 * the Config in memory, then compares the file's text, the stored images or the fields. The
 * settings file and the watermarks folder sit side by side in the fixture's application data
 * folder, and a preset refers to its image by a bare file name built from its own id. Changes to
 * the settings reach the disk only through save(), whereas watermark images are copied and deleted
 * at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/config/config.h"
#include "test_support.h"

namespace fs = std::filesystem;
using trellin::config::Config;
using trellin::config::Json;
using trellin::config::Preset;

// Both helpers only build paths below appdata(); neither creates anything, so a test can still
// check whether Config made the file or folder.
class ConfigTest : public test::AppDataFixture {
 protected:
  fs::path config_file() const { return appdata() / "config.json"; }
  fs::path wm_dir() const { return appdata() / "watermarks"; }
};

TEST_F(ConfigTest, FirstStartCreatesFolderButNoFile) {
  Config c = Config::load();
  ASSERT_EQ(c.presets.size(), 1u);
  EXPECT_EQ(c.presets.front().name(), "プリセット1");
  EXPECT_EQ(c.language, "ja");
  // The default preset alone does not count as settings: the flag tells a first start, or an
  // ignored file, from a file that was really read.
  EXPECT_FALSE(c.from_settings_file);
  EXPECT_EQ(c.last_preset_id, c.presets.front().id());
  EXPECT_TRUE(fs::is_directory(appdata()));
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(ConfigTest, EmptyAppdataFallsBackToHomeConfig) {
  test::TempDir home;
  const char* old_home = std::getenv("HOME");
  // The value is copied because the pointer from getenv may stop being valid once setenv replaces
  // HOME.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("APPDATA", "", 1);
  // An empty APPDATA is treated like a missing one. The call also creates the folder, which the
  // next check relies on, since the temporary home starts without a .config.
  EXPECT_EQ(trellin::config::appdata_dir(), (home.path() / ".config" / "trellin").string());
  EXPECT_TRUE(fs::is_directory(home.path() / ".config" / "trellin" ));
  ::setenv("HOME", saved.c_str(), 1);
}

// Files that are ignored whole, and files whose values are repaired.
TEST_F(ConfigTest, LoadToleratesBrokenFiles) {
  // ignored: the file is ignored whole, so the values are not from a settings file.
  struct Case { const char* what; std::string text; size_t presets; bool ignored; };
  // The dividing line is structure against values. A document that cannot be parsed, or whose
  // presets are not an array of objects, is dropped whole, even if one element is good. Wrong
  // member types are repaired one by one, and an empty list is valid but gets a default preset, so
  // both of those still count as a settings file.
  const Case cases[] = {
      {"invalid json", "{ not json", 1, true},
      {"invalid utf-8", "{\"language\": \"\xff\xfe\"}", 1, true},
      {"top level array", "[1, 2]", 1, true},
      {"presets not an array", R"({"presets": {"a": 1}})", 1, true},
      {"element not an object", R"({"presets": [{"name": "a"}, 3]})", 1, true},
      {"empty presets", R"({"presets": []})", 1, false},
      {"wrong member types",
       R"({"language": 5, "last_preset_id": [1], "window_geometry": {}, "presets": [{"id": [1,2], "name": 7, "resize_px": "big", "wm_anchor": 3}]})",
       1, false},
  };
  for (const auto& c : cases) {
    test::write_text(config_file(), c.text);
    Config cfg = Config::load();
    ASSERT_EQ(cfg.presets.size(), c.presets) << c.what;
    EXPECT_EQ(cfg.language, "ja") << c.what;
    EXPECT_EQ(cfg.from_settings_file, !c.ignored) << c.what;
    EXPECT_EQ(cfg.last_preset_id, cfg.presets.front().id()) << c.what;
    // Holds for the record whose id was [1,2] as well: an id of the wrong type is replaced by a
    // fresh one of 32 characters.
    EXPECT_EQ(cfg.presets.front().id().size(), 32u) << c.what;
    EXPECT_EQ(test::read_text(config_file()), c.text) << c.what;  // left on disk as it was
    cfg.save();  // and replaced by the next save
    EXPECT_NO_THROW(Json::parse(test::read_text(config_file()))) << c.what;
  }
  // The unexpected value types survive in the record.
  test::write_text(config_file(), R"({"presets": [{"name": 7, "resize_px": "big"}]})");
  Config cfg = Config::load();
  // json() gives the raw record, so the text "big" is still there although resize_px is normally a
  // number. Repair must not overwrite what it cannot use.
  EXPECT_EQ(cfg.presets.front().json()["resize_px"], "big");
  EXPECT_EQ(cfg.presets.front().json()["name"], 7);
}

TEST_F(ConfigTest, LoadTakesAllPresetsAndRepairsLastId) {
  Json doc = {{"language", "en"}, {"last_preset_id", "nope"}, {"extra", true}, {"presets", Json::array()}};
  // Twelve records test that the limit on presets applies to adding, not to loading: all of them
  // are kept, while can_add_preset() already answers false. The id "nope" matches none of them, so
  // the last used preset becomes the first, "id0".
  for (int i = 0; i < 12; ++i) doc["presets"].push_back({{"id", "id" + std::to_string(i)}, {"name", "p"}, {"junk", 1}});
  test::write_text(config_file(), doc.dump());
  Config c = Config::load();
  EXPECT_EQ(c.presets.size(), 12u);
  EXPECT_FALSE(c.can_add_preset());
  EXPECT_EQ(c.language, "en");
  EXPECT_TRUE(c.from_settings_file);
  EXPECT_EQ(c.last_preset_id, "id0");
  // Saving writes known members only, so the unknown ones disappear both at the top level
  // ("extra") and inside each record ("junk").
  c.save();
  std::string text = test::read_text(config_file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("junk"), std::string::npos);
}

TEST_F(ConfigTest, SaveWritesTheExactLayout) {
  Config c;
  c.language = "ja";
  c.window_geometry = "AdnQywADAAA=";
  Preset p = trellin::config::default_preset("プリセット1");
  // Id and mark key are generated per preset, so both are pinned here; otherwise the text could
  // not be compared byte for byte.
  p.set("id", "0123456789abcdef0123456789abcdef");
  p.set("mark_key", "fedcba9876543210fedcba9876543210");
  p.set("name", "写真 \"A\"\\");
  c.presets.push_back(p);
  c.last_preset_id = p.id();
  c.save();
  // Member order, the two-space indent and the missing final newline are all part of the
  // comparison. So are number types: wm_margin_x is written as 10.0 but wm_opacity as 100. Quotes
  // and backslashes are escaped, while Japanese text stays as plain UTF-8. A new preset field has
  // to be added here at its place in the order.
  const std::string expected = R"({
  "language": "ja",
  "last_preset_id": "0123456789abcdef0123456789abcdef",
  "window_geometry": "AdnQywADAAA=",
  "splitter_state": "",
  "presets": [
    {
      "id": "0123456789abcdef0123456789abcdef",
      "name": "写真 \"A\"\\",
      "wm_file": "",
      "wm_anchor": "br",
      "wm_margin_x": 10.0,
      "wm_margin_x_basis": "width",
      "wm_margin_y": 10.0,
      "wm_margin_y_basis": "height",
      "wm_size_pct": 20.0,
      "wm_basis": "width",
      "out_basis": "width",
      "wm_angle": 0.0,
      "wm_opacity": 100,
      "resize_enabled": true,
      "resize_mode": "long",
      "resize_px": 1200,
      "shrink_only": true,
      "out_format": "png",
      "quality": 85,
      "suffix": "_sukasi",
      "wm_kind": "image",
      "wm_text": "",
      "wm_font": "Noto Sans CJK JP",
      "wm_text_color": "#FFFFFF",
      "wm_tile": false,
      "wm_tile_gap": 50.0,
      "wm_centre_margins": false,
      "meta_mode": "strip",
      "meta_author": "",
      "meta_copyright": "",
      "name_template": "{file}{suffix}",
      "wm_visible": true,
      "wm_layers": [],
      "frame_enabled": false,
      "frame_mode": "inside",
      "frame_sides_pct": 2.0,
      "frame_bottom_pct": 8.0,
      "frame_color": "#FFFFFF",
      "frame_text": "{model}  {focal}  {aperture}  {shutter}  {iso}",
      "frame_font": "Noto Sans CJK JP",
      "frame_text_color": "#202020",
      "mark_enabled": false,
      "mark_text": "",
      "mark_key": "fedcba9876543210fedcba9876543210",
      "mark_strength": 5
    }
  ]
})";
  EXPECT_EQ(test::read_text(config_file()), expected);
  EXPECT_FALSE(fs::exists(appdata() / "config.json.tmp"));

  // save() writes an empty list as it stands; the default preset is put in by loading, not by
  // saving.
  c.presets.clear();
  c.save();
  EXPECT_NE(test::read_text(config_file()).find("\"presets\": []\n}"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileAndTheNextSaveRecovers) {
  Config c = Config::load();
  c.save();
  const std::string before = test::read_text(config_file());
  // A folder in the temporary file's place makes the write fail, even for root.
  fs::create_directories(appdata() / "config.json.tmp" / "x");
  c.language = "en";
  EXPECT_THROW(c.save(), std::system_error);
  // The new text goes to the temporary file first, so a failure there comes before config.json is
  // touched.
  EXPECT_EQ(test::read_text(config_file()), before);

  // A stale temporary file is simply overwritten.
  fs::remove_all(appdata() / "config.json.tmp");
  // 5000 bytes is longer than the settings of one preset, so if the old content were not cut off,
  // the leftover x's would make the parse below fail.
  test::write_text(appdata() / "config.json.tmp", std::string(5000, 'x'));
  c.save();
  EXPECT_EQ(Json::parse(test::read_text(config_file()))["language"], "en");
  EXPECT_FALSE(fs::exists(appdata() / "config.json.tmp"));
}

TEST_F(ConfigTest, AddCopyAndDeletePresets) {
  Config c = Config::load();
  Preset& plain = c.add_preset();
  EXPECT_EQ(plain.name(), "プリセット");
  EXPECT_EQ(c.add_preset(nullptr, "named").name(), "named");

  test::TempDir src;
  test::write_text(src / "Logo.PNG", "png bytes");
  std::string first_id = c.presets.front().id();
  c.set_watermark_image(first_id, (src / "Logo.PNG").string());
  const Preset& first = *c.get_preset(first_id);
  // The stored name is the preset's id plus the lower-cased extension: Logo.PNG becomes the id
  // with .png. The next file shows that lower-casing also covers letters outside ASCII.
  EXPECT_EQ(first.wm_file(), first_id + ".png");
  test::write_text(src / "x.ÄBC", "other bytes");
  c.set_watermark_image(first_id, (src / "x.ÄBC").string());
  EXPECT_EQ(c.get_preset(first_id)->wm_file(), first_id + ".äbc");
  c.set_watermark_image(first_id, (src / "Logo.PNG").string());
  EXPECT_EQ(c.get_preset(first_id)->wm_file(), first_id + ".png");
  // A new extension means a new file name, so the copy does not overwrite the previous image; it
  // has to be deleted separately.
  EXPECT_FALSE(fs::exists(wm_dir() / (first_id + ".äbc")));

  // The copy gets its own id and its own image file named after it. If both records shared one
  // file, deleting one preset would take the other's watermark away.
  Preset& copy = c.add_preset(&first);
  EXPECT_EQ(copy.name(), "プリセット1 (copy)");
  EXPECT_NE(copy.id(), first_id);
  EXPECT_EQ(copy.wm_file(), copy.id() + ".png");
  EXPECT_EQ(test::read_text(wm_dir() / copy.wm_file()), "png bytes");
  EXPECT_EQ(fs::last_write_time(wm_dir() / copy.wm_file()), fs::last_write_time(wm_dir() / first.wm_file()));

  // Deleting either leaves the other's image in place.
  std::string copy_id = copy.id();
  // Id and file name are taken out as strings first, because the preset that copy refers to is
  // gone after delete_preset.
  std::string copy_file = copy.wm_file();
  // Making the copy the last used preset forces the deletion to move last_preset_id to one that
  // still exists.
  c.last_preset_id = copy_id;
  c.delete_preset(copy_id);
  EXPECT_FALSE(fs::exists(wm_dir() / copy_file));
  EXPECT_TRUE(fs::exists(wm_dir() / (first_id + ".png")));
  EXPECT_EQ(c.last_preset_id, first_id);

  // A copy of a preset whose image has vanished has no watermark.
  fs::remove(wm_dir() / (first_id + ".png"));
  // The source record still names its image, but the file is missing, so the new preset gets an
  // empty wm_file instead of a name that leads nowhere.
  EXPECT_EQ(c.add_preset(c.get_preset(first_id), "again").wm_file(), "");
  EXPECT_FALSE(c.watermark_path(*c.get_preset(first_id)).has_value());
}

TEST_F(ConfigTest, DeletingTheOnlyPresetLeavesADefault) {
  Config c = Config::load();
  std::string old = c.presets.front().id();
  // An unknown id changes nothing. Deleting the only preset, below, puts a default with a new id
  // in its place, and last_preset_id follows it, so the list does not end up empty.
  c.delete_preset("unknown");
  EXPECT_EQ(c.presets.front().id(), old);
  c.delete_preset(old);
  ASSERT_EQ(c.presets.size(), 1u);
  EXPECT_EQ(c.presets.front().name(), "プリセット1");
  EXPECT_NE(c.presets.front().id(), old);
  EXPECT_EQ(c.last_preset_id, c.presets.front().id());
}

TEST_F(ConfigTest, SetWatermarkImage) {
  Config c = Config::load();
  std::string id = c.presets.front().id();
  test::TempDir src;
  test::write_text(src / "a.JPG", "jpeg");
  test::write_text(src / "noext", "raw");
  ::chmod((src / "a.JPG").c_str(), 0640);

  std::string stored = c.set_watermark_image(id, (src / "a.JPG").string());
  EXPECT_EQ(stored, (wm_dir() / (id + ".jpg")).string());
  // The source was set to 0640, that is read and write for the owner and read for the group. The
  // stored copy must carry the same mode, not the one a newly created file would get.
  EXPECT_EQ(fs::status(stored).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(c.watermark_path(*c.get_preset(id)), stored);

  // A name without extension is stored as .png; the old file is gone.
  c.set_watermark_image(id, (src / "noext").string());
  EXPECT_EQ(c.get_preset(id)->wm_file(), id + ".png");
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(test::read_text(wm_dir() / (id + ".png")), "raw");

  // Registering the stored file itself keeps it.
  std::string again = c.set_watermark_image(id, (wm_dir() / (id + ".png")).string());
  // Here source and target are the same file, so neither the copying nor the removal of the old
  // image may empty or delete it.
  EXPECT_EQ(test::read_text(again), "raw");

  // A copy that fails keeps the old image and the record.
  EXPECT_ANY_THROW(c.set_watermark_image(id, (src / "missing.png").string()));
  EXPECT_EQ(c.get_preset(id)->wm_file(), id + ".png");
  EXPECT_EQ(test::read_text(wm_dir() / (id + ".png")), "raw");
  // Counts the folder's entries: exactly one means the failed copy left no partial or temporary
  // file beside the old image.
  EXPECT_EQ(std::distance(fs::directory_iterator(wm_dir()), fs::directory_iterator()), 1);

  // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows for
  // the outer check to see.
  EXPECT_THROW(
      {
        try {
          c.set_watermark_image("nope", (src / "a.JPG").string());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "preset not found");
          throw;
        }
      },
      std::runtime_error);

  c.clear_watermark_image(id);
  EXPECT_EQ(c.get_preset(id)->wm_file(), "");
  EXPECT_FALSE(fs::exists(wm_dir() / (id + ".png")));
}

TEST_F(ConfigTest, WatermarkNamesNeverLeaveTheFolder) {
  Config c = Config::load();
  test::write_text(appdata() / "outside.png", "keep");
  Preset& p = c.presets.front();
  // The name is set straight in the record, as a hand-edited settings file could do, because
  // set_watermark_image builds its own names.
  p.set("wm_file", "../outside.png");
  EXPECT_FALSE(c.watermark_path(p).has_value());
  c.clear_watermark_image(p.id());
  EXPECT_TRUE(fs::exists(appdata() / "outside.png"));
}

// The settings file is replaced atomically and keeps its permissions.
TEST_F(ConfigTest, ReplacedSettingsFileKeepsItsMode) {
  Config c = Config::load();
  c.save();
  // Mode 444 differs from what a new file normally gets, so the check fails if the replacement
  // does not take over the old file's permissions.
  fs::permissions(config_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  c.language = "en";
  c.save();  // as root the write goes through; the mode must stay 444
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Proves that the second save took place; without it, an untouched old file would pass the mode
  // check too.
  EXPECT_NE(test::read_text(config_file()).find("\"language\": \"en\""), std::string::npos);
}

// The window's remembered folders: after the five members, only when there
// is one; text values only.
TEST_F(ConfigTest, LastFoldersFollowTheFiveMembers) {
  Config c = Config::load();
  c.save();
  EXPECT_EQ(test::read_text(config_file()).find("last_folders"), std::string::npos);
  c.last_folders["output"] = "/tmp/out";
  c.last_folders["files"] = "/tmp/in";
  c.save();
  const Json doc = Json::parse(test::read_text(config_file()));
  std::vector<std::string> keys;
  // Iteration follows the order in the file because Json keeps insertion order, so this checks the
  // position of last_folders and not just its presence.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "last_preset_id", "window_geometry", "splitter_state",
                                            "presets", "last_folders"}));
  test::write_text(config_file(), R"({"presets": [], "last_folders": {"files": "/a", "output": 3, "backup": null}})");
  const Config back = Config::load();
  // Entries are judged singly: the number and the null are dropped and "/a" stays. If last_folders
  // is not an object at all, as in the next document, the map is empty.
  EXPECT_EQ(back.last_folders, (std::map<std::string, std::string>{{"files", "/a"}}));
  test::write_text(config_file(), R"({"presets": [], "last_folders": ["x"]})");
  EXPECT_TRUE(Config::load().last_folders.empty());
}

// A settings file written so far loads unchanged: every record keeps its
// keys, their order, their JSON types and its values, those a field cannot
// take included (the window reads them as its rule says, without writing),
// so that saving it again writes the same bytes. A record of an older
// version takes the later fields at their defaults, after its own.
TEST_F(ConfigTest, SettingsFilesLoadUnchanged) {
  Preset odd = trellin::config::default_preset("odd");
  odd.set("id", "0123456789abcdef0123456789abcdef");
  // Each value is one a field cannot take or would write differently: unknown choices, an integer
  // for a decimal (12), a decimal for an integer (55.0), a number for a switch, text for a number,
  // an out-of-range 500 and a null.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"wm_anchor", "zz"}, {"wm_margin_x", 12}, {"wm_margin_y", -250000.5}, {"wm_opacity", 55.0},
           {"resize_enabled", 1}, {"resize_px", "800"}, {"quality", 500}, {"out_format", "jpeg2000"},
           {"wm_tile_gap", 10}, {"meta_mode", "KEEP"}, {"wm_text_color", nullptr}}) {
    odd.set(key, value);
  }
  Config c;
  c.language = "en";
  c.presets.push_back(odd);
  c.last_preset_id = odd.id();
  c.save();
  const std::string written = test::read_text(config_file());
  EXPECT_NE(written.find("\"quality\": 500,\n      \"suffix\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"wm_margin_x\": 12,"), std::string::npos);
  EXPECT_NE(written.find("\"wm_opacity\": 55.0,"), std::string::npos);
  Config loaded = Config::load();
  ASSERT_EQ(loaded.presets.size(), 1u);
  // Comparing dumps instead of values makes key order and number type count: 12 turned into 12.0
  // would show up here.
  EXPECT_EQ(loaded.presets.front().json().dump(), odd.json().dump());
  loaded.save();
  EXPECT_EQ(test::read_text(config_file()), written);

  // A record of the first twenty fields.
  const Json old = {{"id", "old"},          {"name", "old"},         {"wm_file", ""},       {"wm_anchor", "tl"},
                    {"wm_margin_x", 5.0},   {"wm_margin_x_basis", "width"}, {"wm_margin_y", 5.0},
                    {"wm_margin_y_basis", "height"}, {"wm_size_pct", 30.0}, {"wm_basis", "width"},
                    {"out_basis", "height"}, {"wm_angle", 15.0},    {"wm_opacity", 80},    {"resize_enabled", false},
                    {"resize_mode", "short"}, {"resize_px", 640},   {"shrink_only", false}, {"out_format", "jpg"},
                    {"quality", 70},        {"suffix", "_w"}};
  test::write_text(config_file(), Json{{"presets", Json::array({old})}}.dump());
  const Preset read = Config::load().presets.front();
  Json expected = old;
  const Json defaults = trellin::config::default_preset("").json();
  for (auto it = defaults.begin(); it != defaults.end(); ++it) {
    // Only missing keys are appended, in the defaults' order, so wm_angle keeps its 15.0 and
    // wm_kind is the first key after suffix.
    if (!expected.contains(it.key())) expected[it.key()] = it.value();
  }
  // A record from before the invisible mark gets a key of its own, kept from then on.
  const std::string key = read.text("mark_key");
  EXPECT_EQ(key.size(), 32u);
  // Two default presets have different keys, so a loaded record cannot be expected to match this
  // one.
  EXPECT_NE(key, defaults["mark_key"]);
  // The key already has its place from the loop above; assigning only swaps the value, so the
  // order in the dump stays right.
  expected["mark_key"] = key;
  EXPECT_EQ(read.json().dump(), expected.dump());
}
