/*
 * Pins the rules of the preset record: which fields default_preset and merge_preset produce and in
 * what order, how a Preset reads its values, and how the free functions judge or trim single
 * values. Storing and judging are kept apart: merge_preset and set keep a known field's value even
 * when its type is wrong, while wm_style and the usable_ reads put the default in place of what a
 * field cannot take. field_problem and text_problem answer with a sentence, and an empty string
 * means no complaint. The tests share nothing but the constant record below, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/config/preset.h"

using trellin::config::default_preset;
using trellin::config::is_empty;
using trellin::config::Json;
using trellin::config::merge_preset;
using trellin::config::Preset;
using trellin::config::sanitize_suffix;

// The record as every settings file and backup so far holds it: its keys,
// their order, their JSON types and their defaults (written here, apart from
// the field table, so that a change to the table shows).
const char* const DEFAULT_RECORD =
    R"({"id":"","name":"x","wm_file":"","wm_anchor":"br","wm_margin_x":10.0,"wm_margin_x_basis":"width",)"
    R"("wm_margin_y":10.0,"wm_margin_y_basis":"height","wm_size_pct":20.0,"wm_basis":"width",)"
    R"("out_basis":"width","wm_angle":0.0,"wm_opacity":100,"resize_enabled":true,"resize_mode":"long",)"
    R"("resize_px":1200,"shrink_only":true,"out_format":"png","quality":85,"suffix":"_sukasi",)"
    R"("wm_kind":"image","wm_text":"","wm_font":"Noto Sans CJK JP","wm_text_color":"#FFFFFF",)"
    R"("wm_tile":false,"wm_tile_gap":50.0,"wm_centre_margins":false,"meta_mode":"strip","meta_author":"",)"
    R"("meta_copyright":"","name_template":"{file}{suffix}",)"
    R"("wm_visible":true,"wm_layers":[],"frame_enabled":false,"frame_mode":"inside","frame_sides_pct":2.0,)"
    R"("frame_bottom_pct":8.0,"frame_color":"#FFFFFF",)"
    R"("frame_text":"{model}  {focal}  {aperture}  {shutter}  {iso}","frame_font":"Noto Sans CJK JP",)"
    R"("frame_text_color":"#202020",)"
    R"("mark_enabled":false,"mark_text":"",)"
    R"("mark_key":"","mark_strength":5})";

// Both presets get the same name, so the differences checked further down can come only from the
// generated id and mark_key.
TEST(Preset, DefaultRecordHasEveryFieldInOrderAndFreshIds) {
  Preset a = default_preset("x");
  Preset b = default_preset("x");
  std::vector<std::string> keys;
  // This walk gives the keys in stored order, which holds only while Json is an order-keeping
  // type; with sorted keys, frame_bottom_pct would come before id.
  for (auto it = a.json().begin(); it != a.json().end(); ++it) keys.push_back(it.key());
  Json same_id = a.json();
  // The two generated values are blanked in a copy, as no fixed text could match them. Assigning
  // to a key that exists leaves its place in the order alone.
  same_id["id"] = "";
  same_id["mark_key"] = "";
  EXPECT_EQ(same_id.dump(), DEFAULT_RECORD);  // dump() writes 10.0 for a real, 100 for an integer
  // The table lists the record's fields in its order.
  const auto& table = trellin::config::preset_fields();
  // ASSERT rather than EXPECT, because the loop below indexes table by the positions of keys and
  // would run past its end if the record held more fields.
  ASSERT_EQ(keys.size(), table.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], table[i].key);
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id().size(), 32u);
  EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.json()["suffix"], "_sukasi");
  // JSON comparison treats 10 and 10.0 as equal, so the stored number type needs a check of its
  // own.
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
  // The invisible mark, off, with a key of its own for each new preset.
  EXPECT_EQ(a.json()["mark_enabled"], false);
  const std::string key = a.text("mark_key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, b.text("mark_key"));
}

// A record written before the watermark fields existed takes their defaults;
// values outside their lists read as the defaults.
TEST(Preset, WatermarkStyleFallbacks) {
  Json old = {{"id", "x"}, {"name", "old"}, {"wm_file", "x.png"}, {"quality", 70}};
  Preset p = merge_preset(old);
  EXPECT_EQ(p.json().size(), trellin::config::preset_fields().size());
  trellin::config::WatermarkStyle w = p.wm_style();
  EXPECT_FALSE(w.text);
  EXPECT_FALSE(w.tile);
  EXPECT_EQ(w.font, "Noto Sans CJK JP");
  EXPECT_EQ(w.tile_gap, 50.0);

  // Each value is unusable in its own way: a word outside the list, a wrong type, an empty font
  // name, a colour that is not # and six hex digits, a gap above 500. merge_preset still stores
  // them; the defaults come in when wm_style reads the record.
  const Json odd = {{"wm_kind", "video"}, {"wm_text", 5},       {"wm_font", ""},
                    {"wm_text_color", "red"}, {"wm_tile", "yes"}, {"wm_tile_gap", 900}};
  w = merge_preset(odd).wm_style();
  EXPECT_FALSE(w.text);
  EXPECT_EQ(w.content, "");
  EXPECT_EQ(w.font, "Noto Sans CJK JP");
  EXPECT_EQ((std::vector<int>{w.rgb[0], w.rgb[1], w.rgb[2]}), (std::vector<int>{255, 255, 255}));
  EXPECT_FALSE(w.tile);
  EXPECT_EQ(w.tile_gap, 50.0);

  // A gap of 0 is a real setting and must not be mistaken for a missing one. The colour is read
  // two hex digits per channel, in either case: 0a is 10, 8B is 139, ff is 255.
  w = merge_preset(Json{{"wm_kind", "text"}, {"wm_text_color", "#0a8Bff"}, {"wm_tile", true}, {"wm_tile_gap", 0}})
          .wm_style();
  EXPECT_TRUE(w.text);
  EXPECT_TRUE(w.tile);
  EXPECT_EQ(w.tile_gap, 0.0);
  EXPECT_EQ((std::vector<int>{w.rgb[0], w.rgb[1], w.rgb[2]}), (std::vector<int>{10, 139, 255}));
}

TEST(Preset, SanitizeSuffix) {
  struct Case { const char* in; const char* out; };
  // Only the listed punctuation and control characters are dropped. Spaces stay, even at both
  // ends, and so do dots and non-ASCII text.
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
  // A container counts by its length and not by what it holds: an array whose one element is 0,
  // itself an empty value, is not empty. Among numbers only zero is empty, so -0.5 is not.
  const Json full[] = {true, 1, -0.5, "x", Json::array({0}), Json{{"a", 1}}};
  for (const auto& v : empty) EXPECT_TRUE(is_empty(v)) << v.dump();
  for (const auto& v : full) EXPECT_FALSE(is_empty(v)) << v.dump();
  // A null pointer must be answered without being followed. The cast makes this a missing Json, as
  // opposed to the JSON null in the list above.
  EXPECT_TRUE(is_empty(static_cast<const Json*>(nullptr)));
}

TEST(Preset, MergeRule) {
  // The object starts with name and has no id, so the checks can tell record order from input
  // order. The key extra is not in the field table and gets dropped.
  Json obj = {{"name", "n"}, {"extra", 1}, {"quality", "high"}, {"resize_px", 640}};
  Preset p = merge_preset(obj);
  EXPECT_FALSE(p.has("extra"));
  EXPECT_EQ(p.json().size(), trellin::config::preset_fields().size());
  EXPECT_EQ(p.json()["quality"], "high");  // taken over unchanged, whatever its type
  EXPECT_EQ(p.json()["resize_px"], 640);
  EXPECT_EQ(p.json().begin().key(), "id");  // record order, not the object's

  // Without an id in the input, each merge makes a new one, so merging the same object twice gives
  // two different presets.
  Preset a = merge_preset(Json::object());
  Preset b = merge_preset(Json::object());
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.name(), "");
  EXPECT_EQ(a.json()["out_format"], "png");

  EXPECT_EQ(merge_preset(Json{{"id", ""}}).id(), "");  // a stored id is taken over even when empty
}

TEST(Preset, TypedReads) {
  Preset p = default_preset("p");
  // set does not check the value against the field, so a string, a fraction or an array can end up
  // in a number field. It is the read that converts or throws.
  p.set("wm_opacity", "55.5");
  p.set("resize_px", 1200.9);
  p.set("wm_angle", true);
  p.set("quality", Json::array());
  EXPECT_DOUBLE_EQ(p.real("wm_opacity"), 55.5);
  // The fraction is cut off towards zero: 1200.9 gives 1200, and the -7.9 below gives -7, where
  // rounding down would give -8.
  EXPECT_EQ(p.whole("resize_px"), 1200);
  EXPECT_DOUBLE_EQ(p.real("wm_angle"), 1.0);
  // An array has no number to offer, so real throws instead of quietly falling back to the
  // default.
  EXPECT_THROW(p.real("quality"), std::runtime_error);
  EXPECT_DOUBLE_EQ(p.real_or("no_such", 100.0), 100.0);
  p.set("resize_px", -7.9);
  EXPECT_EQ(p.whole("resize_px"), -7);
  p.set("shrink_only", "");
  EXPECT_FALSE(p.flag("shrink_only"));
  EXPECT_TRUE(p.flag_or("missing", true));
  EXPECT_THROW(p.text("missing"), std::runtime_error);
  p.set("out_basis", 1);
  // out_basis is present but holds the number 1: equals answers false instead of throwing, and
  // text_or gives its fallback for the wrong type.
  EXPECT_FALSE(p.equals("out_basis", "width"));
  EXPECT_EQ(p.text_or("out_basis", "fb"), "fb");
}

// Blank is anything that draws nothing: every kind of space and the
// invisible characters, alone or mixed; one visible character is not blank.
TEST(Preset, BlankTexts) {
  // Beyond ASCII these are the no-break and ideographic spaces, the zero-width space, the two
  // joiner controls, the byte order mark, the word joiner and three narrower spaces. Each takes
  // several bytes in UTF-8, so a byte-wise space test would miss them.
  for (const char* blank : {"", " ", "\t\r\n", "\u00a0", "\u3000", "\u200b", "\u200c\u200d", "\ufeff", "\u2060",
                            "\u202f\u205f\u2009", " \u00a0\n\u200b\u3000 "}) {
    EXPECT_TRUE(trellin::config::is_blank_text(blank)) << blank;
  }
  // The last entry is the first byte of a two-byte character with its second byte missing. Such
  // broken text counts as not blank.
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
  // 99 breaks separate 100 lines, the most allowed; the 100 breaks tested further down make 101.
  EXPECT_EQ(text_problem(std::string(99, '\n')), "");
  // Line breaks are not characters: 100 full lines of 20 fit.
  std::string full;
  // The last line gets no break, so the text has 2000 characters and 99 breaks, 2099 bytes in all.
  // It passes only if breaks are left out of the character count.
  for (int i = 0; i < 100; ++i) full += std::string(20, 'x') + (i < 99 ? "\n" : "");
  EXPECT_EQ(text_problem(full), "");
  EXPECT_EQ(text_problem(std::string(100, '\n')), "the text has too many lines: at most 100 (it has 101)");
  // In order: a byte that UTF-8 never uses, a two-byte and a three-byte character cut short, an
  // encoded surrogate, a slash written in more bytes than it needs, and a code point just above
  // U+10FFFF.
  for (const char* bad : {"\xff", "a\xc3", "\xe5\x86", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_EQ(text_problem(bad), "the text is not valid UTF-8") << bad;
  }
}

// What each field takes: values it takes, and a table of values it does not,
// with at least one for every field; each problem names the field first.
TEST(Preset, FieldProblems) {
  using trellin::config::field_problem;
  using trellin::config::Json;
  // Ranges are tried at their ends, which belong to them. A whole-number field also takes a real
  // without a fraction: wm_opacity passes with 100.0 here and fails with 50.5 below.
  const std::vector<std::pair<std::string, Json>> good = {
      {"id", "abc"}, {"name", ""}, {"wm_file", "a.png"}, {"wm_anchor", "tl"}, {"wm_anchor", "cc"}, {"wm_anchor", "auto"},
      {"wm_margin_x", -100000}, {"wm_margin_y", 100000.0}, {"wm_margin_x_basis", "height"},
      {"wm_margin_y_basis", "width"}, {"wm_size_pct", 0.1}, {"wm_size_pct", 500}, {"wm_basis", "height"},
      {"out_basis", "width"}, {"wm_angle", -180}, {"wm_angle", 180.0}, {"wm_opacity", 0}, {"wm_opacity", 100.0},
      {"resize_enabled", false}, {"resize_mode", "short"}, {"resize_px", 1}, {"resize_px", 20000},
      {"shrink_only", true}, {"out_format", "jpg"}, {"out_format", "keep"}, {"quality", 1}, {"quality", 100},
      {"suffix", ""}, {"wm_kind", "image"}, {"wm_kind", "text"}, {"wm_text", "x"}, {"wm_font", "Anything"},
      {"wm_text_color", "#a0B0c0"}, {"wm_tile", true}, {"wm_tile", false}, {"wm_tile_gap", 0},
      {"wm_tile_gap", 500.0}, {"wm_tile_gap", 12.5}, {"wm_centre_margins", true}, {"meta_mode", "rights"},
      {"meta_author", "Ann"}, {"meta_copyright", std::string(1000, 'c')},
      {"name_template", ""}, {"name_template", "{n:000}_{file}"}, {"wm_visible", false},
      {"wm_layers", Json::array()}, {"wm_layers", Json::parse(R"([{"wm_kind": "text", "visible": false}])")},
      {"frame_enabled", true}, {"frame_mode", "outside"}, {"frame_sides_pct", 0}, {"frame_sides_pct", 25.0},
      {"frame_bottom_pct", 0}, {"frame_bottom_pct", 40}, {"frame_color", "#000000"}, {"frame_text", ""},
      {"frame_text", "{make} {model}"}, {"frame_font", "Anything"}, {"frame_text_color", "#abcdef"},
      {"mark_enabled", true}, {"mark_text", ""},
      {"mark_text", "AN-01 Z"}, {"mark_text", "AN{n:00000}"}, {"mark_text", "{file}"}, {"mark_key", ""},
      {"mark_key", "0123456789abcdefABCDEF0123456789"}, {"mark_strength", 1}, {"mark_strength", 10}};
  for (const auto& [f, v] : good) EXPECT_EQ(field_problem(f, v), "") << f << " " << v.dump();
  // These checks are stricter than the typed reads: wm_angle refuses true, which real would read
  // as 1.0, and wm_tile refuses 1. Many entries are near misses, such as Auto for auto, a colour
  // of five digits, or a mark_key of the right length that ends in g.
  const std::vector<std::pair<std::string, Json>> bad = {
      {"id", 5}, {"name", nullptr}, {"wm_file", false}, {"wm_anchor", "zz"}, {"wm_anchor", "ml"}, {"wm_anchor", "Auto"},
      {"wm_margin_x", 100000.5}, {"wm_margin_x", "10"}, {"wm_margin_y", -1e9}, {"wm_margin_x_basis", "long"},
      {"wm_margin_y_basis", 1}, {"wm_size_pct", 0}, {"wm_size_pct", 501}, {"wm_basis", "Width"},
      {"out_basis", ""}, {"wm_angle", 181}, {"wm_angle", true}, {"wm_opacity", 101}, {"wm_opacity", 50.5},
      {"resize_enabled", 1}, {"resize_mode", "bogus"}, {"resize_px", 0}, {"resize_px", 20001},
      {"shrink_only", "true"}, {"out_format", "jpeg2000"}, {"quality", 500}, {"quality", "anything"},
      {"suffix", 7}, {"wm_kind", "TEXT"}, {"wm_kind", 123}, {"wm_text", 5}, {"wm_font", Json::array()},
      {"wm_text_color", "red"}, {"wm_text_color", "#F00"}, {"wm_text_color", "#GGGGGG"}, {"wm_text_color", " #FFFFFF"},
      {"wm_tile", 1}, {"wm_tile", "true"}, {"wm_tile_gap", -1}, {"wm_tile_gap", 1e9},
      {"wm_tile_gap", "10"}, {"wm_tile_gap", nullptr}, {"wm_text", std::string(2001, 'x')},
      {"wm_centre_margins", 0}, {"meta_mode", "all"}, {"meta_author", 7}, {"meta_copyright", std::string(1001, 'c')},
      {"name_template", 5},  {"name_template", nullptr}, {"name_template", "\xff"}, {"wm_visible", 1},
      {"wm_layers", Json::object()}, {"wm_layers", Json::parse(R"([{"wm_opacity": -1}])")},
      {"frame_enabled", "yes"}, {"frame_mode", "around"}, {"frame_sides_pct", 25.5}, {"frame_sides_pct", -1},
      {"frame_bottom_pct", 40.5}, {"frame_bottom_pct", "8"}, {"frame_color", "white"}, {"frame_text", 7},
      {"frame_text", std::string(2001, 'x')}, {"frame_font", nullptr}, {"frame_text_color", "#20202"},
      {"mark_enabled", "yes"}, {"mark_text", "TOOLONGXX"}, {"mark_text", "an01"}, {"mark_text", std::string(201, '{')},
      {"mark_text", 42}, {"mark_key", "0123"}, {"mark_key", "0123456789abcdef0123456789abcdeg"},
      {"mark_strength", 0}, {"mark_strength", 11}, {"mark_strength", 5.5}};
  std::set<std::string> covered;
  for (const auto& [f, v] : bad) {
    const std::string why = field_problem(f, v);
    // rfind from position 0 can match only at the very start. If a bad value were accepted, why
    // would be empty and the result npos, so that fails here too.
    EXPECT_EQ(why.rfind(f, 0), 0u) << f << " " << v.dump() << ": " << why;  // names the field first
    covered.insert(f);
  }
  // A field added to the table fails here until the list above holds at least one value it
  // refuses.
  for (const auto& spec : trellin::config::preset_fields()) EXPECT_TRUE(covered.count(std::string(spec.key))) << spec.key;
  // The wording is pinned in full: the field, what it takes, then the refused value written as
  // JSON, which is why zz appears in quotes.
  EXPECT_EQ(field_problem("wm_tile_gap", -1), "wm_tile_gap takes a number from 0 to 500 (percent of the watermark), not -1");
  EXPECT_EQ(field_problem("wm_anchor", "zz"), "wm_anchor takes one of tl, tc, tr, cl, cc, cr, bl, bc, br, auto, not \"zz\"");
  EXPECT_EQ(field_problem("quality", 500), "quality takes a whole number from 1 to 100, not 500");
  // A name outside the table brings no complaint, so an empty answer does not prove that the field
  // exists.
  EXPECT_EQ(field_problem("no_such_field", 1), "");
}

// The window's rule: a field reads as its value when it can take it, else as
// its default.
TEST(Preset, UsableValues) {
  using trellin::config::Field;
  // Of these eight values only wm_margin_x and out_format are usable; the other six have a wrong
  // type or lie out of range.
  Preset p = merge_preset({{"wm_anchor", "zz"}, {"quality", 500}, {"resize_enabled", 0},
                           {"wm_margin_x", -12.5}, {"out_format", "jpg"}, {"wm_opacity", "50"},
                           {"resize_px", 0.5}, {"wm_angle", -400.0}});
  EXPECT_EQ(p.usable_text(Field::wm_anchor), "br");
  EXPECT_EQ(p.usable_whole(Field::quality), 85);  // out of its range
  EXPECT_EQ(p.usable_whole(Field::resize_px), 1200);
  // -400 is neither clamped to -180 nor turned round to -40; the default takes its place.
  EXPECT_EQ(p.usable_number(Field::wm_angle), 0.0);
  // 0 is a number and not a boolean, so the default true is used. Read by the emptiness rule it
  // would have switched resizing off.
  EXPECT_TRUE(p.usable_flag(Field::resize_enabled));
  EXPECT_EQ(p.usable_number(Field::wm_margin_x), -12.5);
  EXPECT_EQ(p.usable_text(Field::out_format), "jpg");
  // The string "50" is refused although real would parse such a string: a usable read asks for the
  // right JSON type as well as the range.
  EXPECT_EQ(p.usable_whole(Field::wm_opacity), 100);
  EXPECT_EQ(p.json()["wm_anchor"], "zz");  // the record keeps what it holds
  std::vector<std::string> replaced;
  for (const auto& r : trellin::config::unusable_fields(p)) replaced.emplace_back(r.spec->key);
  // The fields come in record order and not in that of the input, where quality stood second.
  EXPECT_EQ(replaced, (std::vector<std::string>{"wm_anchor", "wm_angle", "wm_opacity", "resize_enabled", "resize_px", "quality"}));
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
  // The lines l0 to l149 hold only 490 characters without their breaks, so here it is the line
  // limit that cuts and not the character limit.
  for (int i = 0; i < 150; ++i) lines += "l" + std::to_string(i) + "\n";
  const std::string cut = clip_text(lines);
  EXPECT_EQ(text_problem(cut), "");
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 99);
  EXPECT_EQ(cut.substr(cut.size() - 3), "l99");
}
