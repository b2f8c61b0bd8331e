#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/lossy_utf8.h"

namespace velkor {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalIllFormedPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9!", "caf" + r + "!"},                     // a Latin-1 byte
      {"\xE2\x82", r},                                   // truncated at the end: one replacement
      {"\xE2\x82x", r + "x"},                            // truncated before another character
      {"\xC0\x80", r + r},                               // overlong lead byte
      {"\xED\xA0\x80", r + r + r},                       // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},               // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                               // three of four bytes
      {"\x80\x80", r + r},                               // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace velkor
