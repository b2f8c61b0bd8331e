// Time in the workflow records: UTC with nanosecond resolution (written as
// RFC 3339 by util/time.h: "Z" for plan records, "+00:00" for conversation
// view records). `Clock` is the seam through which the stores read the
// current time, so a test can make time stand still or step back. Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "util/time.h"

namespace velkor::model {

using Timestamp = UtcTime;
using Clock = std::function<Timestamp()>;

// Whole seconds from `from` to `to`, truncated toward zero; 0 when `to` is
// earlier (the clock stepped back).
std::uint64_t elapsed_whole_secs(Timestamp from, Timestamp to);

}  // namespace velkor::model
