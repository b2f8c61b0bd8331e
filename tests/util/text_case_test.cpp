#include "util/text_case.h"

#include <string>

#include <gtest/gtest.h>

namespace velkor {
namespace {

using namespace std::string_literals;

TEST(TextCase, FullUnicodeMappingsAndAsciiComparison) {
  EXPECT_EQ(unicode_lower("Next_AGENT: Dev"), "next_agent: dev");
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma by context
  EXPECT_EQ(unicode_lower("A\0\xffÄ"s), "a\0\uFFFDä"s);
  EXPECT_EQ(unicode_upper("\xe2\x80"), "\uFFFD");

  EXPECT_TRUE(ascii_iequals("DeveLoper", "developer"));
  EXPECT_FALSE(ascii_iequals("developers", "developer"));
  EXPECT_FALSE(ascii_iequals("ÄB", "äb"));
}

}  // namespace
}  // namespace velkor
