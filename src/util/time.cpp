/*
 * Converts between UTC instants in nanoseconds and RFC 3339 text, and rounds instants down to Unix
 * epoch counts. Parsing walks the text once from left to right: small helpers share a position
 * that moves only past what they accept, and the parse succeeds only when that position ends at
 * the end of the text. The checked date and time fields are joined into whole seconds, shifted by
 * the offset and range-checked before the nanoseconds are added. No state is kept between calls.
 */
#include "util/time.h"

#include <cstdio>
#include <limits>

namespace velkor {

namespace {

using namespace std::chrono;

// Takes exactly `count` decimal digits, with no sign or blank. `pos` and `out` are written only on
// success, so a failed read leaves both as they were.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTime now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(UtcTime time, UtcSuffix suffix) {
  // Floor rather than truncation keeps the time of day non-negative before the epoch: one
  // nanosecond before 1970 gives 1969-12-31 and 23:59:59.999999999.
  auto day = floor<days>(time);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{time - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                        static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                        static_cast<int>(clock.minutes().count()),
                        static_cast<int>(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  auto nanos = clock.subseconds().count();
  if (nanos != 0) {
    // The coarsest unit that divides evenly wins: 250'000'000 gives ".250", 1'500'000 gives
    // ".001500". The zero padding matters, since ".1500" would be another fraction.
    if (nanos % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
  return out;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  auto bad = [&](const char* why) {
    return Err("invalid RFC 3339 time \"" + std::string(text) + "\": " + why);
  };
  std::size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
    return bad("bad date");
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return bad("missing time");
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s))
    return bad("bad time of day");
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Has to come before the `sys_days` conversion below, which would turn a date such as 02-30 into
  // some other day instead of failing.
  if (!date.ok()) return bad("no such date");
  if (h > 23 || mi > 59 || s > 59) return bad("time of day out of range");

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad("empty fraction");
    // Scales a short fraction to nanoseconds: ".5" leaves 5 after one digit, and eight
    // multiplications make it 500'000'000. With nine or more digits the loop does not run.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') || !read_digits(text, pos, 2, om))
      return bad("bad offset");
    if (oh > 23 || om > 59) return bad("offset out of range");
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad("missing offset");
  }
  if (pos != text.size()) return bad("trailing characters");

  // Whole seconds first, range-checked against what nanoseconds in 64 bits
  // can hold (about 1677 to 2262).
  sys_seconds local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
  // The offset says how far local time is ahead of UTC, so it is subtracted: 01:30+02:00 is 23:30
  // of the day before.
  std::int64_t secs = (local - minutes{offset_minutes}).time_since_epoch().count();
  // The quotient is 9'223'372'036; one less leaves room for a fraction of up to 999'999'999, which
  // could overflow when added to that last second.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > limit || secs < -limit) return bad("out of the representable range");
  return UtcTime{nanoseconds{secs * 1'000'000'000 + nanos}};
}

std::int64_t epoch_seconds(UtcTime time) { return floor<seconds>(time).time_since_epoch().count(); }

std::int64_t epoch_millis(UtcTime time) {
  return floor<milliseconds>(time).time_since_epoch().count();
}

}  // namespace velkor
