/*
 * Checks the catalogue of Japanese and English texts and the Translator that looks them up and
 * fills in their placeholders. The catalogue tests walk STRINGS and the preset's field list, so a
 * text or label that is missing fails here and not in the window. The Translator test then pins
 * how unknown languages, unknown keys and incomplete values are treated.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/config/fields.h"
#include "app/i18n/i18n.h"

using trellin::i18n::STRINGS;
using trellin::i18n::Translator;

TEST(Catalogue, HasEveryEntryInBothLanguagesWithMatchingPlaceholders) {
  EXPECT_FALSE(STRINGS.empty());
  std::set<std::string_view> keys;
  const std::regex placeholder(R"(\{(\w+)\})");
  auto names = [&](std::string_view text) {
    std::set<std::string> out;
    // The regex iterator keeps pointing into the text while it runs, so it needs a string that
    // lives through the loop.
    std::string s(text);
    // Group 1 is the name without its braces. As a set, neither the order nor a repeated name
    // matters, since the two languages may order their words differently.
    for (std::sregex_iterator it(s.begin(), s.end(), placeholder), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };
  for (const auto& [key, texts] : STRINGS) {
    // insert reports false for a key that is already there, which catches a duplicate entry.
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_FALSE(texts.ja.empty()) << key;
    EXPECT_FALSE(texts.en.empty()) << key;
    EXPECT_EQ(names(texts.ja), names(texts.en)) << key;
  }
}

// The window labels each field it shows and gives it a tool tip, both from
// the catalogue; the choices' names come from there too.
TEST(Catalogue, NamesEveryFieldTheWindowShows) {
  std::set<std::string_view> keys;
  for (const auto& [key, texts] : STRINGS) keys.insert(key);
  int shown = 0;
  for (const trellin::config::FieldSpec& s : trellin::config::preset_fields()) {
    if (s.label.empty()) continue;
    ++shown;
    EXPECT_TRUE(keys.count(s.label)) << s.key << ": " << s.label;
    EXPECT_EQ(s.tip, "tip_" + std::string(s.key));
    EXPECT_TRUE(keys.count(s.tip)) << s.key << ": " << s.tip;
    if (s.kind != trellin::config::FieldKind::choice || s.choice_label.empty()) continue;
    for (const std::string& value : s.choices) {
      // The key of a choice's name is the field's choice_label followed by the stored value, so a
      // new choice needs an entry of its own.
      EXPECT_TRUE(keys.count(std::string(s.choice_label) + value)) << s.key << ": " << value;
    }
  }
  // Those without a label are the record's own (id, the watermark's file
  // name, the centring of margins placed by hand).
  EXPECT_EQ(shown, static_cast<int>(trellin::config::preset_fields().size()) - 3);
}

TEST(Translator, LooksUpAndFills) {
  Translator ja, en("en"), other("fr");
  EXPECT_EQ(ja.tr("preset"), "プリセット");
  EXPECT_EQ(en.tr("preset"), "Preset");
  EXPECT_EQ(other.tr("preset"), "Preset");  // any code but "ja" gives English
  other.set_language("fr");
  // The constructor and set_language differ: an unknown code gives English in the first but is
  // stored as "ja" by the second.
  EXPECT_EQ(other.lang, "ja");
  EXPECT_EQ(other.tr("preset"), "プリセット");

  EXPECT_EQ(en.tr("no_such_key"), "no_such_key");
  EXPECT_EQ(en.tr("no_such_key", {{"n", 1}}), "no_such_key");
  EXPECT_EQ(ja.tr("files_count", {{"n", 3}}), "3 件");
  EXPECT_EQ(en.tr("files_count", {{"n", 3}}), "3 file(s)");
  // Without any values the text is returned with its placeholders untouched.
  EXPECT_EQ(ja.tr("files_count"), "{n} 件");
  EXPECT_EQ(en.tr("files_count"), "{n} file(s)");
  EXPECT_EQ(en.tr("done_msg", {{"ok", 5}, {"ng", 1}, {"skip", 2}}), "Succeeded: 5 / Failed: 1 / Skipped: 2");
  // A value that the text has no place for is ignored.
  EXPECT_EQ(en.tr("run", {{"n", 1}}), "Run");
  EXPECT_EQ(en.tr("img_open_error", {{"name", "{n}.png"}}), "Could not open image: {n}.png");  // not rescanned
  EXPECT_EQ(en.tr("preset_delete_msg", {{"name", "A"}}),
            "Delete preset \"A\"?\nIts registered watermark image file will also be deleted.");
  // Once values are given, every placeholder needs one: with "ng" and "skip" absent this throws
  // and does not show a half-filled message.
  EXPECT_THROW(en.tr("done_msg", {{"ok", 5}}), std::runtime_error);

  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(lines(ja.tr("restore_confirm")), 3);
  EXPECT_EQ(lines(en.tr("restore_confirm")), 2);
}
