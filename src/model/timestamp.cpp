/*
 * Measures elapsed time in whole seconds, ruling out negative differences before the unsigned
 * cast.
 */
#include "model/timestamp.h"

#include <chrono>

namespace velkor::model {

std::uint64_t elapsed_whole_secs(Timestamp from, Timestamp to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace velkor::model
