/*
 * Checks Unicode case mapping, ASCII-only comparison and snake-to-camel conversion.
 */
#include "util/text_case.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace velkor {
namespace {

using namespace std::string_literals;

TEST(TextCase, FullUnicodeMappingsAndAsciiComparison) {
  EXPECT_EQ(unicode_lower("Next_AGENT: Dev"), "next_agent: dev");
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  // One character may become several: here an i and a combining dot.
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma by context
  // The `s` literals carry their length, so the NUL does not end the text.
  EXPECT_EQ(unicode_lower("A\0\xffÄ"s), "a\0\uFFFDä"s);
  EXPECT_EQ(unicode_upper("\xe2\x80"), "\uFFFD");

  EXPECT_TRUE(ascii_iequals("DeveLoper", "developer"));
  EXPECT_FALSE(ascii_iequals("developers", "developer"));
  EXPECT_FALSE(ascii_iequals("ÄB", "äb"));
}

TEST(TextCase, SnakeToCamel) {
  struct Case {
    std::string_view name;
    bool upper_first;
    std::string_view camel;
  };
  // An underscore acts only on the next other character: in tab_2x_é that is the digit 2, so x
  // stays lower-case.
  const Case cases[] = {
      {"repo_path", false, "repoPath"},
      {"in_progress", true, "InProgress"},
      {"", true, ""},
      {"a__b_", false, "aB"},        // repeated and trailing underscores
      {"_x", false, "X"},            // a leading one upper-cases the first letter
      {"tab_2x_é", true, "Tab2xé"},  // only a–z change case
      {"Already", false, "Already"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(snake_to_camel(c.name, c.upper_first), c.camel) << c.name;
  }
}

}  // namespace
}  // namespace velkor
