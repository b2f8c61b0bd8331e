/*
 * Checks Base64 encoding and strict decoding three ways: round trips over generated bytes, fixed
 * text pairs, and malformed inputs whose exact error text must match. Decoding yields either the
 * bytes or an error string, so the failing cases test the result as false before reading the
 * error.
 */
#include "util/base64.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Base64, RoundTripsEveryTailLengthAndAFullRead) {
  std::string all;
  // Since 7 is odd, each run of 256 steps yields all 256 byte values.
  for (int i = 0; i < 4096; ++i) all.push_back(static_cast<char>(i * 7));
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 4096u}) {
    const std::string bytes = all.substr(0, n);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text), bytes) << n;
  }
  EXPECT_EQ(base64_encode(all).size(), 5464u);
  // The 16 bits regroup as 62, 63 and 60, covering both symbols outside letters and digits.
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, EncodesTheStandardsVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << bytes;
}

TEST(Base64, StrictDecodingNamesTheFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the "QR==" case R is 17, whose low four bits are not zero although no byte uses them.
  const Case cases[] = {
      {"*A==", "Invalid symbol 42, offset 0."},
      {"QUJD-A==", "Invalid symbol 45, offset 4."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"QUJDR", "Invalid input length: 5"},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QUJD=", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace velkor
