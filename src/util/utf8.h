// UTF-8 text from bytes that should be UTF-8 but may not be (files, file
// names, environment values, the output of child processes, what agents
// send): decoding one code point, validation, conversion that replaces each
// maximal ill-formed subsequence with U+FFFD (the replacement practice of the
// Unicode standard), encoding, and Unicode White_Space (from ICU).
//
// Well-formed means what the Unicode standard means: no overlong forms, no
// surrogates, nothing above U+10FFFF. Every reader of UTF-8 in the system
// goes through here; the JSON scanner keeps its own loop but takes the lead
// byte rules from `utf8_lead`. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// What a lead byte allows: the length of the well-formed sequences it starts
// (1 for ASCII, 2 to 4, or 0 for a byte that starts none) and the range of
// the byte after it. Every later byte of the sequence is in 0x80..0xBF.
struct Utf8Lead {
  std::uint8_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};  // a continuation byte, or an overlong 2-byte lead
  if (lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlongs
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlongs
  if (lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

constexpr bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct CodePoint {
  char32_t value;
  std::size_t length;  // in bytes, 1 to 4
};

// The code point whose sequence starts at `pos` (< bytes.size()), or nothing
// when the bytes there are not a well-formed sequence (cut short by the end
// included).
std::optional<CodePoint> next_code_point(std::string_view bytes, std::size_t pos);

// The same for text read lossily: where the bytes at `pos` are ill-formed,
// U+FFFD standing for the maximal ill-formed subsequence there (as
// `lossy_utf8` replaces it).
CodePoint next_code_point_lossy(std::string_view bytes, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// The bytes unchanged when valid; otherwise with every maximal ill-formed
// subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Writes `cp` (at most U+10FFFF) as UTF-8 at `out`, which has room for four
// bytes; returns the number of bytes written.
std::size_t encode_utf8(char32_t cp, char* out);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);
// Alphabetic, or a number (decimal digit, letter number, other number).
bool is_unicode_alphanumeric(char32_t cp);

// `text` without the White_Space characters at both ends. Trimming stops at
// the first bytes that are not well-formed UTF-8.
std::string_view trim_unicode(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velkor
