#include <gtest/gtest.h>

#include <algorithm>

#include "app/config/preset.h"

using trellin::config::default_preset;
using trellin::config::is_empty;
using trellin::config::Json;
using trellin::config::merge_preset;
using trellin::config::Preset;
using trellin::config::sanitize_suffix;

TEST(Preset, DefaultRecordHasEveryFieldInOrderAndFreshIds) {
  Preset a = default_preset("x");
  Preset b = default_preset("x");
  std::vector<std::string> keys;
  for (auto it = a.json().begin(); it != a.json().end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), std::size(trellin::config::PRESET_FIELDS));
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], trellin::config::PRESET_FIELDS[i]);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 32u);
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.json()["suffix"], "_sukasi");
  EXPECT_TRUE(a.json()["wm_margin_x"].is_number_float());
  EXPECT_TRUE(a.json()["wm_opacity"].is_number_integer());
  // The six watermark fields that came later, after the first twenty.
  EXPECT_EQ(keys[20], "wm_kind");
  EXPECT_EQ(a.json()["wm_kind"], "image");
  EXPECT_EQ(a.json()["wm_text"], "");
  EXPECT_EQ(a.json()["wm_font"], "Noto Sans CJK JP");
  EXPECT_EQ(a.json()["wm_text_color"], "#FFFFFF");
  EXPECT_EQ(a.json()["wm_tile"], false);
  EXPECT_TRUE(a.json()["wm_tile_gap"].is_number_float());
  // Then the metadata and the name template: today's behaviour.
  EXPECT_EQ(a.json()["meta_mode"], "strip");
  EXPECT_EQ(a.json()["meta_author"], "");
  EXPECT_EQ(a.json()["name_template"], "{file}{suffix}");
}

// A record written before the watermark fields existed takes their defaults;
// values outside their lists read as the defaults.
TEST(Preset, WatermarkStyleFallbacks) {
  Json old = {{"id", "x"}, {"name", "old"}, {"wm_file", "x.png"}, {"quality", 70}};
  Preset p = merge_preset(old);
  EXPECT_EQ(p.json().size(), std::size(trellin::config::PRESET_FIELDS));
  trellin::config::WatermarkStyle w = p.wm_style();
  EXPECT_FALSE(w.text);
  EXPECT_FALSE(w.tile);
  EXPECT_EQ(w.font, "Noto Sans CJK JP");
  EXPECT_EQ(w.tile_gap, 50.0);

  const Json odd = {{"wm_kind", "video"}, {"wm_text", 5},       {"wm_font", ""},
                    {"wm_text_color", "red"}, {"wm_tile", "yes"}, {"wm_tile_gap", 900}};
  w = merge_preset(odd).wm_style();
  EXPECT_FALSE(w.text);
  EXPECT_EQ(w.content, "");
  EXPECT_EQ(w.font, "Noto Sans CJK JP");
  EXPECT_EQ((std::vector<int>{w.rgb[0], w.rgb[1], w.rgb[2]}), (std::vector<int>{255, 255, 255}));
  EXPECT_FALSE(w.tile);
  EXPECT_EQ(w.tile_gap, 50.0);

  w = merge_preset(Json{{"wm_kind", "text"}, {"wm_text_color", "#0a8Bff"}, {"wm_tile", true}, {"wm_tile_gap", 0}})
          .wm_style();
  EXPECT_TRUE(w.text);
  EXPECT_TRUE(w.tile);
  EXPECT_EQ(w.tile_gap, 0.0);
  EXPECT_EQ((std::vector<int>{w.rgb[0], w.rgb[1], w.rgb[2]}), (std::vector<int>{10, 139, 255}));
}

TEST(Preset, SanitizeSuffix) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"<>:\"/\\|?*", ""},
      {"a:b", "ab"},
      {"  _x  ", "  _x  "},
      {"_透かし.v2", "_透かし.v2"},
      {"a\tb", "ab"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_suffix(c.in), c.out) << c.in;
  // Control characters go wherever they stand, a NUL included.
  EXPECT_EQ(sanitize_suffix(std::string("_a\0b\x1f" "\x7f" "c\n", 8)), "_abc");
}

TEST(Preset, EmptinessRule) {
  const Json empty[] = {nullptr, false, 0, 0.0, "", Json::array(), Json::object()};
  const Json full[] = {true, 1, -0.5, "x", Json::array({0}), Json{{"a", 1}}};
  for (const auto& v : empty) EXPECT_TRUE(is_empty(v)) << v.dump();
  for (const auto& v : full) EXPECT_FALSE(is_empty(v)) << v.dump();
  EXPECT_TRUE(is_empty(static_cast<const Json*>(nullptr)));
}

TEST(Preset, MergeRule) {
  Json obj = {{"name", "n"}, {"extra", 1}, {"quality", "high"}, {"resize_px", 640}};
  Preset p = merge_preset(obj);
  EXPECT_FALSE(p.has("extra"));
  EXPECT_EQ(p.json().size(), std::size(trellin::config::PRESET_FIELDS));
  EXPECT_EQ(p.json()["quality"], "high");  // taken over unchanged, whatever its type
  EXPECT_EQ(p.json()["resize_px"], 640);
  EXPECT_EQ(p.json().begin().key(), "id");  // record order, not the object's

  Preset a = merge_preset(Json::object());
  Preset b = merge_preset(Json::object());
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.json()["out_format"], "png");

  EXPECT_EQ(merge_preset(Json{{"id", ""}}).id(), "");  // a stored id is taken over even when empty
}

TEST(Preset, TypedReads) {
  Preset p = default_preset("p");
  p.set("wm_opacity", "55.5");
  p.set("resize_px", 1200.9);
  p.set("wm_angle", true);
  p.set("quality", Json::array());
  EXPECT_DOUBLE_EQ(p.real("wm_opacity"), 55.5);
  EXPECT_EQ(p.whole("resize_px"), 1200);
  EXPECT_DOUBLE_EQ(p.real("wm_angle"), 1.0);
  EXPECT_THROW(p.real("quality"), std::runtime_error);
  EXPECT_DOUBLE_EQ(p.real_or("no_such", 100.0), 100.0);
  p.set("resize_px", -7.9);
  EXPECT_EQ(p.whole("resize_px"), -7);
  p.set("shrink_only", "");
  EXPECT_FALSE(p.flag("shrink_only"));
  EXPECT_TRUE(p.flag_or("missing", true));
  EXPECT_THROW(p.text("missing"), std::runtime_error);
  p.set("out_basis", 1);
  EXPECT_FALSE(p.equals("out_basis", "width"));
  EXPECT_EQ(p.text_or("out_basis", "fb"), "fb");
}

// Blank is anything that draws nothing: every kind of space and the
// invisible characters, alone or mixed; one visible character is not blank.
TEST(Preset, BlankTexts) {
  for (const char* blank : {"", " ", "\t\r\n", "\u00a0", "\u3000", "\u200b", "\u200c\u200d", "\ufeff", "\u2060",
                            "\u202f\u205f\u2009", " \u00a0\n\u200b\u3000 "}) {
    EXPECT_TRUE(trellin::config::is_blank_text(blank)) << blank;
  }
  for (const char* ink : {"a", " .", "\u00a0x", "\u200b\u5199", "\xc3"}) {
    EXPECT_FALSE(trellin::config::is_blank_text(ink)) << ink;
  }
}

TEST(Preset, TextProblems) {
  using trellin::config::text_problem;
  EXPECT_EQ(text_problem("© 2026\n写真"), "");
  EXPECT_EQ(text_problem(std::string(2000, 'x')), "");
  // Characters are counted, not bytes: 2000 three-byte characters fit.
  std::string kana;
  for (int i = 0; i < 2000; ++i) kana += "写";
  EXPECT_EQ(text_problem(kana), "");
  EXPECT_EQ(text_problem(kana + "x"), "the text is too long: at most 2000 characters (it has 2001)");
  EXPECT_EQ(text_problem(std::string(99, '\n')), "");
  // Line breaks are not characters: 100 full lines of 20 fit.
  std::string full;
  for (int i = 0; i < 100; ++i) full += std::string(20, 'x') + (i < 99 ? "\n" : "");
  EXPECT_EQ(text_problem(full), "");
  EXPECT_EQ(text_problem(std::string(100, '\n')), "the text has too many lines: at most 100 (it has 101)");
  for (const char* bad : {"\xff", "a\xc3", "\xe5\x86", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_EQ(text_problem(bad), "the text is not valid UTF-8") << bad;
  }
}

// The style fields: what each takes; any other field has no rule here.
TEST(Preset, FieldProblems) {
  using trellin::config::field_problem;
  using trellin::config::Json;
  const std::vector<std::pair<std::string, Json>> good = {
      {"wm_kind", "image"}, {"wm_kind", "text"},       {"wm_text", "x"},      {"wm_font", "Anything"},
      {"wm_text_color", "#a0B0c0"}, {"wm_tile", true}, {"wm_tile", false},    {"wm_tile_gap", 0},
      {"wm_tile_gap", 500.0}, {"wm_tile_gap", 12.5},   {"quality", "anything"},
      {"name_template", ""}, {"name_template", "{n:000}_{file}"}};
  for (const auto& [f, v] : good) EXPECT_EQ(field_problem(f, v), "") << f << " " << v.dump();
  const std::vector<std::pair<std::string, Json>> bad = {
      {"wm_kind", "TEXT"},  {"wm_kind", 123},          {"wm_text", 5},        {"wm_font", Json::array()},
      {"wm_text_color", "red"}, {"wm_text_color", "#F00"}, {"wm_text_color", "#GGGGGG"}, {"wm_text_color", " #FFFFFF"},
      {"wm_tile", 1},       {"wm_tile", "true"},       {"wm_tile_gap", -1},   {"wm_tile_gap", 1e9},
      {"wm_tile_gap", "10"}, {"wm_tile_gap", nullptr}, {"wm_text", std::string(2001, 'x')},
      {"name_template", 5},  {"name_template", nullptr}, {"name_template", "\xff"}};
  for (const auto& [f, v] : bad) {
    const std::string why = field_problem(f, v);
    EXPECT_EQ(why.rfind(f, 0), 0u) << f << " " << v.dump() << ": " << why;  // names the field first
  }
  EXPECT_EQ(field_problem("wm_tile_gap", -1), "wm_tile_gap takes a number from 0 to 500 (percent of the watermark), not -1");
}

TEST(Preset, ClipText) {
  using trellin::config::clip_text;
  using trellin::config::text_problem;
  EXPECT_EQ(clip_text("short\ntext"), "short\ntext");
  std::string kana;
  for (int i = 0; i < 2100; ++i) kana += "写";
  const std::string clipped = clip_text(kana);
  EXPECT_EQ(clipped.size(), 2000u * 3);  // whole characters
  EXPECT_EQ(text_problem(clipped), "");
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "l" + std::to_string(i) + "\n";
  const std::string cut = clip_text(lines);
  EXPECT_EQ(text_problem(cut), "");
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 99);
  EXPECT_EQ(cut.substr(cut.size() - 3), "l99");
}
