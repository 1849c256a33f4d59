#include <gtest/gtest.h>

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
