#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/config/preset.h"
#include "app/i18n/i18n.h"
#include "app/processing/variables.h"

using namespace trellin::processing;

namespace {

std::optional<std::string> sample(std::string_view name) {
  if (name == "file") return "IMG_0042";
  if (name == "n") return "7";
  if (name == "taken") return "";
  if (name == "author") return "Ann {x}";
  return std::nullopt;
}

}  // namespace

TEST(Variables, ExpandTable) {
  struct Case {
    const char* tpl;
    const char* want;
  } cases[] = {
      {"{file}_x", "IMG_0042_x"},
      {"plain text", "plain text"},
      {"{n}", "7"},
      {"{n:000}", "007"},
      {"{n:0}", "7"},                   // no shorter than the value
      {"{file:000}", "IMG_0042"},       // a value that is not a number is not padded
      {"{n:abc}", "{n:abc}"},           // padding other than zeros stays as typed
      {"{unknown}", "{unknown}"},
      {"{{file}}", "{file}"},
      {"{{{file}}}", "{IMG_0042}"},
      {"a}b{c", "a}b{c"},               // lone braces stay
      {"{file", "{file"},
      {"{ {file}", "{ IMG_0042"},
      {"{taken}|", "|"},                // an empty value
      {"{author}", "Ann {x}"},          // a value is not expanded again
      {"日本{file}語", "日本IMG_0042語"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_variables(c.tpl, sample), c.want) << c.tpl;
}

TEST(Variables, UsesVariable) {
  EXPECT_TRUE(uses_variable("x {file} y", {"file", "date"}));
  EXPECT_TRUE(uses_variable("{n:000}", {"n"}));
  EXPECT_FALSE(uses_variable("{{file}}", {"file"}));
  EXPECT_FALSE(uses_variable("{n:abc}", {"n"}));
  EXPECT_FALSE(uses_variable("{files}", {"file"}));
  EXPECT_FALSE(uses_variable("no variables", {"file"}));
}

TEST(Variables, TodayIsIsoDate) {
  const std::string d = today_iso();
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[4], '-');
  EXPECT_EQ(d[7], '-');
}

// Every variable of the registry has one name and a description in both
// languages; the window's hint and menu, the names and the texts follow it.
TEST(Variables, RegistryIsComplete) {
  std::set<std::string_view> names;
  for (const TemplateVariable& v : template_variables()) {
    SCOPED_TRACE(std::string(v.name));
    EXPECT_TRUE(names.insert(v.name).second) << "named twice";
    EXPECT_NE(v.templates, 0u);
    std::vector<std::string_view> keys = {v.description_key};
    if (!v.padded_key.empty()) keys.push_back(v.padded_key);
    for (std::string_view key : keys) {
      const auto entry = std::find_if(trellin::i18n::STRINGS.begin(), trellin::i18n::STRINGS.end(),
                                      [&](const auto& e) { return e.first == key; });
      ASSERT_NE(entry, trellin::i18n::STRINGS.end()) << key;
      EXPECT_FALSE(entry->second.ja.empty());
      EXPECT_FALSE(entry->second.en.empty());
    }
  }
  EXPECT_EQ(variable_hint(Template::text), "{file} {date} {taken}\n{author} {copyright} {width} {height}");
  EXPECT_EQ(variable_names(Template::name),
            (std::vector<std::string_view>{"file", "suffix", "n", "date", "taken", "width", "height", "preset", "format"}));
}

// A variable has one value wherever it may stand, and none where it may not.
TEST(Variables, ValueByTemplate) {
  trellin::config::Preset preset = trellin::config::default_preset("p");
  VariableContext context("/d/IMG_0042.tar.png", preset);
  context.number = 7;
  context.format_key = "webp";
  context.day = "2020-01-02";
  int sized = 0;
  context.read_output_size = [&] {
    ++sized;
    return std::pair{640, 480};
  };
  struct Case {
    const char* name;
    Template where;
    std::optional<std::string> want;
  } cases[] = {
      {"file", Template::text, "IMG_0042.tar"},   {"file", Template::name, "IMG_0042.tar"},
      {"date", Template::text, "2020-01-02"},     {"date", Template::name, "2020-01-02"},
      {"width", Template::text, "640"},           {"height", Template::name, "480"},
      {"n", Template::name, "7"},                 {"n", Template::text, std::nullopt},
      {"format", Template::name, "webp"},         {"format", Template::text, std::nullopt},
      {"author", Template::name, std::nullopt},   {"nope", Template::text, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(variable_value(c.name, context, c.where), c.want) << c.name << " in " << static_cast<int>(c.where);
  }
  EXPECT_EQ(sized, 1);  // the size is read once, when first asked for
}
