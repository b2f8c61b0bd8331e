/*
 * Turns a nanosecond UTC time into text by splitting it into a calendar day and a time of day,
 * then adding the fraction and the suffix. The clock reading and the elapsed count beside it share
 * no state with it.
 */
#include "workflow/timestamp.h"

#include <cstdio>

namespace velkor::workflow {

using namespace std::chrono;

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_timestamp(Timestamp at, UtcSuffix suffix) {
  // Floor, not truncation: before 1970 it still picks the earlier midnight, so the time of day is
  // never negative.
  auto day = floor<days>(at);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> time{at - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto nanos = static_cast<long long>(time.subseconds().count());
  if (nanos != 0) {
    // Coarsest unit first: 250'000'000 ns gives ".250", 250'000 gives ".000250" and 250 gives
    // ".000000250".
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", nanos / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::zulu ? "Z" : "+00:00";
  return out;
}

std::uint64_t elapsed_whole_secs(Timestamp from, Timestamp to) {
  // Without this check a negative difference would wrap to a huge unsigned count.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(duration_cast<seconds>(to - from).count());
}

}  // namespace velkor::workflow
