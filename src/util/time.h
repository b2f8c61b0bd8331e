// UTC time: the clock, RFC 3339 text and Unix epoch counts.
//
// Timestamps are UTC with nanosecond resolution. Written text has a fraction
// only when the sub-second part is non-zero, with the fewest of 3, 6 or 9
// digits that show it exactly, and ends either in "Z" (workflow and plan
// records) or in "+00:00" (conversation view records).
//
// Free functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velkor {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class UtcSuffix {
  Z,           // 2025-03-01T09:05:07.250Z
  ZeroOffset,  // 2025-03-01T09:05:07.250+00:00
};

UtcTime now_utc();

std::string format_rfc3339(UtcTime time, UtcSuffix suffix = UtcSuffix::Z);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" and returns the
// instant in UTC. "T" may also be "t" or a blank and "Z" may be "z"; the
// fraction takes 1 or more digits (digits past the ninth are dropped); any
// offset of at most 23:59 is applied. Refused: out-of-range fields (a leap
// second 60 included), a missing offset, anything after the offset.
Result<UtcTime> parse_rfc3339(std::string_view text);

// Whole seconds / milliseconds since 1970-01-01T00:00:00Z, rounded towards
// negative infinity (negative before the epoch).
std::int64_t epoch_seconds(UtcTime time);
std::int64_t epoch_millis(UtcTime time);

}  // namespace velkor
