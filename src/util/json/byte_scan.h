// JSON text looked at eight bytes at a time: how the reader and the writer
// find the end of a run of string bytes that need nothing done to them.
// Pure functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkor {
namespace json_detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const void* at) {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

inline std::uint64_t has_zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Flags set when one of the eight bytes of `w` is a quote, a backslash, a
// control character or not ASCII.
inline std::uint64_t special_bytes(std::uint64_t w) {
  return has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
         ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
}

// The same, DEL flagged too (the writer escapes it in ASCII-only text).
inline std::uint64_t special_or_del_bytes(std::uint64_t w) {
  return special_bytes(w) | ((w + kOnes) & kHighs);
}

// The first flagged byte of eight: 8 when none is. Of the flags set, the
// lowest stands for such a byte (borrows and carries only flag bytes after
// one), so where the first byte is the lowest in the word it is found at
// once; elsewhere 0, and the caller's loop looks at the bytes one by one.
inline std::size_t first_flagged(std::uint64_t flags) {
  if (flags == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return 0;
  }
}

}  // namespace json_detail
}  // namespace velkor
