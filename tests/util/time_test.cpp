/*
 * Checks that times are written as RFC 3339 text and read back without loss, that other spellings
 * of an instant are understood and malformed ones refused, and that epoch counts round down.
 * Expected instants are built from calendar fields, independently of the parser under test.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using velkor::UtcSuffix;
using velkor::UtcTime;

// The fraction is added forward even before 1970: 23:59:59 on 31 December 1969 with 500'000'000 ns
// is half a second before the epoch, not one and a half.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return UtcTime{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} +
                 nanoseconds{ns}};
}

TEST(Rfc3339, FormatUsesTheFewestExactFractionDigits) {
  const UtcTime base = at(2025, 3, 1, 9, 5, 7);
  struct Case {
    UtcTime time;
    const char* z;
    const char* offset;
  };
  // Fractions come in groups of three digits, and the shortest group that loses nothing is used:
  // 120 ms gives .120, 250 us gives .000250 and 1 ns needs all nine digits.
  const Case cases[] = {
      {base, "2025-03-01T09:05:07Z", "2025-03-01T09:05:07+00:00"},
      {base + 250ms, "2025-03-01T09:05:07.250Z", "2025-03-01T09:05:07.250+00:00"},
      {base + 120ms, "2025-03-01T09:05:07.120Z", "2025-03-01T09:05:07.120+00:00"},
      {base + 250us, "2025-03-01T09:05:07.000250Z", "2025-03-01T09:05:07.000250+00:00"},
      {base + 1ns, "2025-03-01T09:05:07.000000001Z", "2025-03-01T09:05:07.000000001+00:00"},
      {base + 999'999'999ns, "2025-03-01T09:05:07.999999999Z",
       "2025-03-01T09:05:07.999999999+00:00"},
      {base + 1'001us, "2025-03-01T09:05:07.001001Z", "2025-03-01T09:05:07.001001+00:00"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500Z",
       "1969-12-31T23:59:59.500+00:00"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velkor::format_rfc3339(c.time), c.z);
    EXPECT_EQ(velkor::format_rfc3339(c.time, UtcSuffix::ZeroOffset), c.offset);
    // What is written reads back as the same instant.
    auto back = velkor::parse_rfc3339(c.z);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.time) << c.z;
    EXPECT_EQ(velkor::parse_rfc3339(c.offset).value_or(UtcTime{}), c.time) << c.offset;
  }
}

TEST(Rfc3339, ParseAcceptsOffsetsAndVariants) {
  const UtcTime base = at(2025, 3, 1, 9, 5, 7);
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // The offset is subtracted to reach UTC, which can change the date: 00:30 on 2 March at +15:25
  // is 09:05 on 1 March.
  const Case cases[] = {
      {"2025-03-01T10:05:07+01:00", base},
      {"2025-03-01T04:35:07-04:30", base},
      {"2025-03-01T09:05:07-00:00", base},
      {"2025-03-01t09:05:07z", base},
      {"2025-03-01 09:05:07Z", base},
      {"2025-03-01T09:05:07.5Z", base + 500ms},
      {"2025-03-01T09:05:07.1234567891Z", base + 123'456'789ns},  // past nanoseconds: dropped
      {"2025-03-02T00:30:00+15:25", at(2025, 3, 1, 9, 5, 0)},
  };
  for (const auto& c : cases) {
    auto parsed = velkor::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Rfc3339, ParseRefusesMalformedText) {
  // Some of these have the right shape but name no accepted time: 2025 has no 29 February, and
  // hour 24 and second 60 are refused. The year 9999 is a real date, but a 64-bit count of
  // nanoseconds from 1970 ends in 2262.
  for (const char* text : {
           "",
           "2025-03-01",
           "2025-03-01T09:05:07",
           "2025-03-01T09:05Z",
           "2025-3-01T09:05:07Z",
           "2025-02-29T09:05:07Z",
           "2025-13-01T09:05:07Z",
           "2025-03-01T24:00:00Z",
           "2025-03-01T09:60:00Z",
           "2025-03-01T23:59:60Z",
           "2025-03-01T09:05:07.Z",
           "2025-03-01T09:05:07+0100",
           "2025-03-01T09:05:07+24:00",
           "2025-03-01T09:05:07Zjunk",
           "2025-03-01T09:05:07 Z",
           "2025-03-01X09:05:07Z",
           "9999-12-31T23:59:59Z",
       }) {
    auto parsed = velkor::parse_rfc3339(text);
    EXPECT_FALSE(parsed) << "accepted \"" << text << "\"";
    // Only a failed result has an error to read. Its message must quote the refused text.
    if (!parsed) {
      EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
    }
  }
}

TEST(EpochCounts, RoundTowardsThePast) {
  EXPECT_EQ(velkor::epoch_seconds(at(2025, 3, 1, 9, 5, 7, 999'000'000)), 1740819907);
  EXPECT_EQ(velkor::epoch_millis(at(2025, 3, 1, 9, 5, 7, 999'999'999)), 1740819907999);
  // Half a second before the epoch must count as -1; plain integer division would cut it to 0. The
  // same holds below for one nanosecond in milliseconds.
  EXPECT_EQ(velkor::epoch_seconds(at(1969, 12, 31, 23, 59, 59, 500'000'000)), -1);
  EXPECT_EQ(velkor::epoch_millis(at(1969, 12, 31, 23, 59, 59, 999'999'999)), -1);
  // Needs a machine clock set later than 1 March 2025.
  EXPECT_GT(velkor::epoch_seconds(velkor::now_utc()), 1740819907);
}

}  // namespace
