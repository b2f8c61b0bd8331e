#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/utf8.h"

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

// Validation reads ASCII a word at a time: a bad byte must be found wherever
// it sits against those words, and at either end of the text.
TEST(LossyUtf8, FindsABadByteAtEveryOffset) {
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = '\xFF';
      EXPECT_FALSE(is_valid_utf8(text)) << length << " " << at;
      std::string good = text;
      good.replace(at, 1, "\xC3\xA9");
      EXPECT_TRUE(is_valid_utf8(good)) << length << " " << at;
    }
  }
}

TEST(NextCodePoint, DecodesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> value;  // nothing: ill-formed
  };
  const std::vector<Case> cases = {
      {"A", U'A'},
      {std::string("\0", 1), U'\0'},
      {"\xC2\x80", U'\u0080'},
      {"\xDF\xBF", U'\u07FF'},
      {"\xE0\xA0\x80", U'\u0800'},
      {"\xED\x9F\xBF", U'\uD7FF'},
      {"\xEE\x80\x80", U'\uE000'},
      {"\xEF\xBF\xBF", U'\uFFFF'},
      {"\xF0\x90\x80\x80", U'\U00010000'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
      {"\xC1\xBF", std::nullopt},          // overlong
      {"\xE0\x9F\xBF", std::nullopt},      // overlong
      {"\xF0\x8F\xBF\xBF", std::nullopt},  // overlong
      {"\xED\xA0\x80", std::nullopt},      // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt},  // lead byte that starts nothing
      {"\x80", std::nullopt},              // continuation byte
      {"\xE2\x82", std::nullopt},          // cut short by the end
      {"\xE2\x28\xA1", std::nullopt},      // second byte not a continuation
  };
  for (const auto& c : cases) {
    auto decoded = next_code_point(c.bytes, 0);
    ASSERT_EQ(decoded.has_value(), c.value.has_value()) << c.bytes;
    if (!decoded) continue;
    EXPECT_EQ(decoded->value, *c.value) << c.bytes;
    EXPECT_EQ(decoded->length, c.bytes.size()) << c.bytes;
    std::string encoded;
    append_utf8(encoded, decoded->value);
    EXPECT_EQ(encoded, c.bytes);
  }
  // Decoding starts at the given position and reads no further than needed.
  auto euro = next_code_point("x\xE2\x82\xACy", 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->value, U'\u20AC');
  EXPECT_EQ(euro->length, 3u);

  // Read lossily, an ill-formed part is one U+FFFD over its maximal subpart.
  struct Lossy {
    std::string bytes;
    char32_t value;
    std::size_t length;
  };
  for (const Lossy& c : std::vector<Lossy>{{"\xE2\x82\xAC", U'\u20AC', 3},
                                           {"\xE2\x82x", U'\uFFFD', 2},
                                           {"\xF0\x9F\x98", U'\uFFFD', 3},
                                           {"\xED\xA0\x80", U'\uFFFD', 1},
                                           {"\xC0\x80", U'\uFFFD', 1},
                                           {"\xFF", U'\uFFFD', 1}}) {
    CodePoint decoded = next_code_point_lossy(c.bytes, 0);
    EXPECT_EQ(decoded.value, c.value) << c.bytes;
    EXPECT_EQ(decoded.length, c.length) << c.bytes;
  }
}

TEST(UnicodeWhiteSpace, PropertyAndTrim) {
  for (char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
        U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }
  // Not White_Space: the information separators, the zero-width space, the
  // byte order mark, letters.
  for (char32_t cp : {U'\u001C', U'\u001F', U'\u200B', U'\uFEFF', U'a', U'\u00E9'}) {
    EXPECT_FALSE(is_unicode_white_space(cp)) << static_cast<std::uint32_t>(cp);
  }

  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 a b\xC2\xA0\xE2\x80\xA9", "a b"},  // U+3000 … U+00A0 U+2029
      {"\xC2\xA0", ""},
      {" \xFF ", "\xFF"},                         // ill-formed bytes are kept, and stop the trim
      {" \xE3\x80", "\xE3\x80"},                  // a white space cut short is no white space
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},  // continuation bytes before the end
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},         // U+200B stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Utf8Prefix, CutsOnlyBetweenSequences) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 2), "a");  // inside "é"
  EXPECT_EQ(utf8_prefix("a\xC3\xA9z", 3), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80!", 3), "");  // inside a four-byte character
}

}  // namespace
}  // namespace velkor
