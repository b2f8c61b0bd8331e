// Timestamps of the workflow records: UTC with nanosecond resolution, and
// their RFC 3339 text. The fraction shows 0, 3, 6 or 9 digits, the fewest
// that give the sub-second part exactly; plan records end the text with
// "Z", the conversation view records with "+00:00".
//
// `Clock` is the seam through which the stores read the current time, so a
// test can make time stand still or step back. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velkor::workflow {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using Clock = std::function<Timestamp()>;

Timestamp now_utc();

enum class UtcSuffix : std::uint8_t { zulu, offset };
std::string format_timestamp(Timestamp at, UtcSuffix suffix);

// Whole seconds from `from` to `to`, truncated toward zero; 0 when `to` is
// earlier (the clock stepped back).
std::uint64_t elapsed_whole_secs(Timestamp from, Timestamp to);

}  // namespace velkor::workflow
