/*
 * Builds a short text key from two strings. stable_key_hash joins them into one buffer, siphash13
 * absorbs that buffer in 8-byte words through a SipState, and the 64-bit result is written out as
 * hex digits. Words are assembled by shifts, so the machine's byte order does not affect the key.
 */
#include "util/stable_key_hash.h"

#include <bit>
#include <cstddef>

namespace velkor {

namespace {

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

std::uint64_t little_endian_word(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Going through unsigned char keeps bytes from 0x80 up from sign-extending over the higher
    // ones.
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return word;
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
  SipState s;
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) s.compress(little_endian_word(bytes, at, 8));
  // The 0 to 7 leftover bytes share this word with the length modulo 256: 11 bytes give three tail
  // bytes and 11 in the top byte.
  const std::uint64_t last = little_endian_word(bytes, whole, bytes.size() - whole) |
                             (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string stable_key_hash(std::string_view first, std::string_view second) {
  std::string bytes;
  bytes.reserve(first.size() + second.size() + 2);
  bytes.append(first);
  // Marks the boundary, so "ab" + "c" and "a" + "bc" hash different bytes.
  bytes.push_back('\xff');
  bytes.append(second);
  bytes.push_back('\xff');
  std::uint64_t hash = siphash13(bytes);
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[hash & 0xf]);
    hash >>= 4;
  } while (hash != 0);
  return hex;
}

}  // namespace velkor
