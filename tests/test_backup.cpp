#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zip.h>

#include <filesystem>
#include <random>

#include "app/config/config.h"
#include "test_support.h"

namespace fs = std::filesystem;
using trellin::config::Config;
using trellin::config::Json;
using trellin::config::Preset;

namespace {

// A ZIP archive with the given members (name -> bytes).
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// A stored-method ZIP archive whose central directory claims `claimed` bytes
// for each member, whatever it holds.
void make_lying_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members,
                    uint32_t claimed) {
  auto le16 = [](std::string& s, uint32_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8 & 0xff)); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xffff), le16(s, v >> 16); };
  std::string body, dir;
  for (const auto& [name, data] : members) {
    const uint32_t offset = static_cast<uint32_t>(body.size());
    const uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
    le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 0), le32(body, 0), le32(body, crc);
    le32(body, static_cast<uint32_t>(data.size())), le32(body, static_cast<uint32_t>(data.size()));
    le16(body, static_cast<uint32_t>(name.size())), le16(body, 0);
    body += name + data;
    le32(dir, 0x02014b50), le16(dir, 20), le16(dir, 20), le16(dir, 0), le16(dir, 0), le32(dir, 0), le32(dir, crc);
    le32(dir, static_cast<uint32_t>(data.size())), le32(dir, claimed);
    le16(dir, static_cast<uint32_t>(name.size())), le16(dir, 0), le16(dir, 0), le16(dir, 0), le16(dir, 0);
    le32(dir, 0), le32(dir, offset);
    dir += name;
  }
  std::string end;
  le32(end, 0x06054b50), le16(end, 0), le16(end, 0);
  le16(end, static_cast<uint32_t>(members.size())), le16(end, static_cast<uint32_t>(members.size()));
  le32(end, static_cast<uint32_t>(dir.size())), le32(end, static_cast<uint32_t>(body.size())), le16(end, 0);
  test::write_text(path, body + dir + end);
}

std::string manifest(const Json& presets, const std::string& app = "trellin") {
  return Json{{"app", app}, {"version", "0.9"}, {"presets", presets}}.dump(2);
}

class Backup : public test::AppDataFixture {
 protected:
  fs::path wm_dir() const { return appdata() / "watermarks"; }
  fs::path config_file() const { return appdata() / "config.json"; }
  // The store with two presets, both with an image, and the folder's state.
  Config two_presets() {
    Config c = Config::load();
    test::TempDir src;
    test::write_text(src / "a.png", "image A");
    test::write_text(src / "b.JPG", "image B");
    c.presets.front().set("name", "写真");
    c.set_watermark_image(c.presets.front().id(), (src / "a.png").string());
    Preset& second = c.add_preset(nullptr, "second");
    second.set("quality", 42);
    c.set_watermark_image(second.id(), (src / "b.JPG").string());
    return c;
  }
  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> out;
    for (auto& e : fs::directory_iterator(wm_dir())) out[e.path().filename().string()] = test::read_text(e.path());
    return out;
  }
};

}  // namespace

TEST_F(Backup, ExportThenImportGivesTheSamePresetsAndImages) {
  Config c = two_presets();
  const auto before = c.presets;
  const auto images = folder();
  const fs::path zip = tmp / "backup.zip";
  c.export_presets(zip.string());

  // The archive: the manifest first, then one member per image, nothing else.
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 3);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "presets.json");
  EXPECT_EQ(std::string(zip_get_name(z, 1, 0)), "watermarks/" + before.front().wm_file());
  zip_stat_t st;
  zip_stat_index(z, 1, 0, &st);
  EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
  zip_discard(z);

  c.delete_preset(c.presets.front().id());
  c.add_preset(nullptr, "other");
  c.import_presets(zip.string());
  ASSERT_EQ(c.presets.size(), 2u);
  EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin()));
  EXPECT_EQ(c.last_preset_id, before.front().id());
  EXPECT_EQ(folder(), images);  // byte-identical, and nothing else left

  // Restoring the backup of the current presets rewrites the same files.
  c.import_presets(zip.string());
  EXPECT_EQ(folder(), images);
}

TEST_F(Backup, RefusedArchivesChangeNothing) {
  Config c = two_presets();
  const auto before = c.presets;
  const auto images = folder();
  const Json ok = Json::array({Json{{"name", "x"}}});
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"no manifest", {{"other.txt", "x"}}},
      {"not json", {{"presets.json", "{"}}},
      {"not utf-8", {{"presets.json", "{\"app\": \"trellin\", \"presets\": [{\"name\": \"\xff\"}]}"}}},
      {"not an object", {{"presets.json", "[1]"}}},
      {"wrong app", {{"presets.json", manifest(ok, "other")}}},
      {"empty presets", {{"presets.json", manifest(Json::array())}}},
      {"presets not array", {{"presets.json", manifest(Json::object())}}},
      {"element not object", {{"presets.json", manifest(Json::array({Json{{"name", "a"}}, 7}))}}},
  };
  for (const auto& [what, members] : cases) {
    const fs::path zip = tmp / "bad.zip";
    make_zip(zip, members);
    try {
      c.import_presets(zip.string());
      ADD_FAILURE() << what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid backup file") << what;
    }
    EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin())) << what;
    EXPECT_EQ(folder(), images) << what;
  }
  // Not a ZIP file at all, and no file: the reader's own error.
  test::write_text(tmp / "text.zip", "hello");
  EXPECT_THROW(c.import_presets((tmp / "text.zip").string()), std::runtime_error);
  EXPECT_THROW(c.import_presets((tmp / "missing.zip").string()), std::runtime_error);
  EXPECT_EQ(folder(), images);
}

// A backup written so far restores its records unchanged: their keys, their
// order, their JSON types and their values, those a field cannot take
// included (they read as the window's rule says).
TEST_F(Backup, RecordsRestoreUnchanged) {
  Config c = Config::load();
  Preset odd = trellin::config::default_preset("odd");
  odd.set("id", "0123456789abcdef0123456789abcdef");
  odd.set("wm_anchor", "zz");
  odd.set("quality", 85.0);
  odd.set("wm_tile", 1);
  odd.set("resize_px", 99999);
  c.presets.push_back(odd);
  c.export_presets((tmp / "b.zip").string());
  Config d = Config::load();
  d.import_presets((tmp / "b.zip").string());
  ASSERT_EQ(d.presets.size(), 2u);
  EXPECT_EQ(d.presets.back().json().dump(), odd.json().dump());
  EXPECT_EQ(d.presets.front().json().dump(), c.presets.front().json().dump());
}

TEST_F(Backup, RestoreRepairsEntries) {
  Config c = Config::load();
  Json list = Json::array();
  list.push_back({{"id", "kept0000"}, {"wm_file", "../../evil/C:\\x\\logo.png"}, {"suffix", "_a/b:c"}});
  list.push_back({{"id", ""}, {"name", "n"}, {"wm_file", "C:missing.png"}});
  list.push_back({{"id", "a/b"}, {"wm_file", "logo.png"}});
  list.push_back({{"id", 42}});
  for (int i = 0; i < 11; ++i) list.push_back({{"name", "more"}});
  list.push_back(5);  // the sixteenth element is never examined
  make_zip(tmp / "r.zip", {{"presets.json", manifest(list)}, {"watermarks/logo.png", "LOGO"}});
  c.import_presets((tmp / "r.zip").string());

  ASSERT_EQ(c.presets.size(), 10u);
  auto it = c.presets.begin();
  EXPECT_EQ(it->id(), "kept0000");
  EXPECT_EQ(it->name(), "preset");
  EXPECT_EQ(it->wm_file(), "logo.png");
  EXPECT_EQ(it->json()["suffix"], "_abc");
  ++it;
  EXPECT_EQ(it->id().size(), 32u);
  EXPECT_EQ(it->wm_file(), "");  // its member is missing
  ++it;
  EXPECT_NE(it->id(), "a/b");
  EXPECT_EQ(it->wm_file(), "logo.png");  // shares the one image
  ++it;
  EXPECT_EQ(it->id().size(), 32u);
  EXPECT_EQ(c.last_preset_id, "kept0000");
  EXPECT_EQ(test::read_text(wm_dir() / "logo.png"), "LOGO");
  EXPECT_FALSE(fs::exists(tmp / "evil"));
}

TEST_F(Backup, OversizedMembersAreRefusedBeforeReading) {
  Config c = two_presets();
  const auto before = c.presets;
  const auto images = folder();
  const std::string small = manifest(Json::array({Json{{"wm_file", "z.png"}}}));
  // The directory of one archive claims 17 MB for its manifest; that of the
  // other claims 600 MB for its image.
  make_lying_zip(tmp / "manifest.zip", {{"presets.json", small}}, 17u << 20);
  make_lying_zip(tmp / "image.zip", {{"presets.json", small}, {"watermarks/z.png", "tiny"}},
                 static_cast<uint32_t>(small.size()));
  std::string bytes = test::read_text(tmp / "image.zip");
  const size_t entry = bytes.rfind(std::string("PK\x01\x02", 4));  // the image's directory entry
  const uint32_t claimed = 600u << 20;
  for (int i = 0; i < 4; ++i) bytes[entry + 24 + i] = static_cast<char>(claimed >> (8 * i) & 0xff);
  test::write_text(tmp / "image.zip", bytes);

  for (const char* name : {"manifest.zip", "image.zip"}) {
    try {
      c.import_presets((tmp / name).string());
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid backup file") << name;
    }
  }
  EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin()));
  EXPECT_EQ(folder(), images);
}

TEST_F(Backup, FailedRestoreWriteKeepsTheCurrentImages) {
  Config c = two_presets();
  const auto before = c.presets;
  const auto images = folder();
  // An entry named like a folder already in the watermark folder cannot be written.
  fs::create_directories(wm_dir() / "blocked.png" / "inside");
  make_zip(tmp / "w.zip", {{"presets.json", manifest(Json::array({Json{{"wm_file", "aaa.png"}},
                                                                    Json{{"wm_file", "blocked.png"}}}))},
                           {"watermarks/aaa.png", "A"},
                           {"watermarks/blocked.png", "B"}});
  EXPECT_ANY_THROW(c.import_presets((tmp / "w.zip").string()));
  EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin()));
  fs::remove_all(wm_dir() / "blocked.png");
  EXPECT_EQ(folder(), images);  // current images kept, no temporary files left
}

TEST_F(Backup, FailedExportLeavesNoArchive) {
  Config c = two_presets();
  test::write_text(tmp / "old.zip", "previous archive");
  fs::create_directories(tmp / "dir.zip");
  EXPECT_ANY_THROW(c.export_presets((tmp / "dir.zip").string()));
  EXPECT_ANY_THROW(c.export_presets((tmp / "no" / "such" / "x.zip").string()));
  c.export_presets((tmp / "old.zip").string());
  EXPECT_NE(test::read_text(tmp / "old.zip"), "previous archive");
  for (auto& e : fs::directory_iterator(tmp.path())) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// A member whose data no longer matches its CRC (one byte of its compressed
// data flipped) fails the restore before anything changes.
TEST_F(Backup, DamagedMemberDataFailsTheRestoreAndChangesNothing) {
  Config c = two_presets();
  const fs::path zip = tmp / "backup.zip";
  // Noise does not compress: deflate stores it, so a flipped byte still
  // inflates and only the CRC can tell.
  std::string big(20000, '\0');
  std::mt19937 rng(7);
  for (char& ch : big) ch = static_cast<char>(rng());
  test::TempDir src;
  test::write_text(src / "big.png", big);
  c.set_watermark_image(c.presets.front().id(), (src / "big.png").string());
  c.export_presets(zip.string());
  const auto before = c.presets;
  const auto images = folder();

  std::string bytes = test::read_text(zip);
  const std::string member = "watermarks/" + before.front().wm_file();
  const size_t header = bytes.find(member);  // the local header's copy of the name
  ASSERT_NE(header, std::string::npos);
  bytes[header + member.size() + 100] ^= 0x55;
  test::write_text(zip, bytes);

  EXPECT_THROW(c.import_presets(zip.string()), std::runtime_error);
  EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin()));
  EXPECT_EQ(folder(), images);
}

// A restore whose settings save fails puts everything back: the old presets,
// their images, and the settings file as they were.
TEST_F(Backup, FailedSaveAfterRestoreChangesNothing) {
  Config c = two_presets();
  c.save();
  const fs::path zip = tmp / "backup.zip";
  c.export_presets(zip.string());
  // Other presets now, with other images under other names.
  Config d = Config::load();
  test::TempDir src;
  test::write_text(src / "c.png", "image C");
  d.set_watermark_image(d.presets.front().id(), (src / "c.png").string());
  d.presets.front().set("name", "current");
  d.save();
  const auto before = d.presets;
  const auto images = folder();
  const std::string settings = test::read_text(config_file());

  fs::create_directories(appdata() / "config.json.tmp" / "x");  // the save cannot write its temporary file
  EXPECT_THROW(d.import_presets(zip.string()), std::exception);
  EXPECT_TRUE(std::equal(d.presets.begin(), d.presets.end(), before.begin()));
  EXPECT_EQ(folder(), images);
  EXPECT_EQ(test::read_text(config_file()), settings);

  fs::remove_all(appdata() / "config.json.tmp");
  d.import_presets(zip.string());
  EXPECT_EQ(d.presets.size(), 2u);
  EXPECT_EQ(folder().size(), 2u);  // the old image went once the new list was stored
  EXPECT_EQ(Config::load().presets.size(), 2u);
}

// Hostile manifests: nesting deeper than any record needs, and fields that
// are not the scalars of a record, are invalid backups; nothing changes.
TEST_F(Backup, DeepOrStructuredManifestsAreRefused) {
  Config c = two_presets();
  const auto before = c.presets;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::string> manifests = {
      "{\"app\": \"trellin\", \"presets\": [{\"name\": " + deep + "}]}",
      manifest(Json::array({Json{{"name", Json::array({1, 2})}}})),
      manifest(Json::array({Json{{"quality", Json{{"a", Json{{"b", 1}}}}}}})),
  };
  for (const std::string& m : manifests) {
    make_zip(tmp / "bad.zip", {{"presets.json", m}});
    try {
      c.import_presets((tmp / "bad.zip").string());
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid backup file");
    }
    EXPECT_TRUE(std::equal(c.presets.begin(), c.presets.end(), before.begin()));
  }
  // A settings file nested as deep loads as a broken one: the defaults, no crash.
  test::write_text(config_file(), "{\"presets\": " + deep + "}");
  EXPECT_EQ(Config::load().presets.size(), 1u);
}

// Zip bombs: members that share one stream of data, and members that claim
// more than the archive budget together, are refused before anything is read.
TEST_F(Backup, ZipBombsAreRefused) {
  Config c = two_presets();
  const auto images = folder();
  auto le16 = [](std::string& s, uint32_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8 & 0xff)); };
  auto le32 = [&](std::string& s, uint32_t v) { le16(s, v & 0xffff), le16(s, v >> 16); };
  // One stored member; ten directory entries all pointing at it.
  const std::string data(1000, 'z');
  const uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
  Json list = Json::array();
  std::string body, dir;
  const std::string first = "watermarks/w0.png";
  le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 0), le32(body, 0), le32(body, crc);
  le32(body, 1000), le32(body, 1000), le16(body, static_cast<uint32_t>(first.size())), le16(body, 0);
  body += first + data;
  const std::string text = manifest(Json::array({Json{{"wm_file", "w0.png"}}, Json{{"wm_file", "w1.png"}}}));
  const uint32_t text_at = static_cast<uint32_t>(body.size());
  const uint32_t text_crc = libdeflate_crc32(0, text.data(), text.size());
  le32(body, 0x04034b50), le16(body, 20), le16(body, 0), le16(body, 0), le32(body, 0), le32(body, text_crc);
  le32(body, static_cast<uint32_t>(text.size())), le32(body, static_cast<uint32_t>(text.size()));
  le16(body, 12), le16(body, 0);
  body += "presets.json" + text;
  auto entry = [&](const std::string& name, uint32_t size, uint32_t c32, uint32_t offset) {
    le32(dir, 0x02014b50), le16(dir, 20), le16(dir, 20), le16(dir, 0), le16(dir, 0), le32(dir, 0), le32(dir, c32);
    le32(dir, size), le32(dir, size), le16(dir, static_cast<uint32_t>(name.size())), le16(dir, 0), le16(dir, 0);
    le16(dir, 0), le16(dir, 0), le32(dir, 0), le32(dir, offset);
    dir += name;
  };
  for (int i = 0; i < 10; ++i) entry("watermarks/w" + std::to_string(i) + ".png", 1000, crc, 0);
  entry("presets.json", static_cast<uint32_t>(text.size()), text_crc, text_at);
  std::string end;
  le32(end, 0x06054b50), le16(end, 0), le16(end, 0), le16(end, 11), le16(end, 11);
  le32(end, static_cast<uint32_t>(dir.size())), le32(end, static_cast<uint32_t>(body.size())), le16(end, 0);
  test::write_text(tmp / "shared.zip", body + dir + end);

  // Claims past the budget: two images of 200 MB each (by their directory).
  make_lying_zip(tmp / "big.zip",
                 {{"presets.json", manifest(Json::array({Json{{"wm_file", "a.png"}}, Json{{"wm_file", "b.png"}}}))},
                  {"watermarks/a.png", "tiny"},
                  {"watermarks/b.png", "tiny"}},
                 200u << 20);
  for (const char* name : {"shared.zip", "big.zip"}) {
    try {
      c.import_presets((tmp / name).string());
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid backup file") << name;
    }
    EXPECT_EQ(folder(), images) << name;
  }
}
