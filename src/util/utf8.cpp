/*
 * Decodes, checks, repairs, encodes and trims UTF-8. One scanner measures the sequence at a
 * position by the lead byte rules of the header; strict and lossy decoding, validation and
 * replacement all build on it, so they agree on where a broken sequence ends. Trimming uses the
 * strict decoder, while cutting a prefix looks only at continuation bytes. Character properties
 * come from ICU.
 */
#include "util/utf8.h"

#include <cstring>

#include <unicode/uchar.h>

namespace velkor {

namespace {

// The top bit of each of eight bytes. The mask is the same in every byte, so the test does not
// depend on byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The end of the run of ASCII bytes that starts at `pos`, eight at a time
// where it can.
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
  while (pos + 8 <= s.size()) {
    std::uint64_t word;
    // Copying avoids an unaligned read, as `pos` can be at any address.
    std::memcpy(&word, s.data() + pos, 8);
    // Some byte in this word is not ASCII; the byte loop below finds which one.
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

struct Sequence {
  std::size_t length;  // well-formed: the sequence; ill-formed: the maximal subpart (>= 1)
  bool well_formed;
};

// Counts the bytes that fit, stopping at the first that cannot follow. E2 82 41 gives {2, false},
// leaving 41 to be read on its own; F0 80 gives {1, false}, since F0 needs a second byte of at
// least 90. The length is never 0, so callers that advance by it always make progress.
Sequence sequence_at(std::string_view s, std::size_t pos) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[pos]));
  if (lead.length == 0) return {1, false};
  std::size_t k = 1;
  for (; k < lead.length && pos + k < s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const unsigned char lo = k == 1 ? lead.second_min : 0x80;
    const unsigned char hi = k == 1 ? lead.second_max : 0xBF;
    if (b < lo || b > hi) break;
  }
  return {k, k == lead.length};
}

}  // namespace

std::optional<CodePoint> next_code_point(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  const Sequence seq = sequence_at(bytes, pos);
  if (!seq.well_formed) return std::nullopt;
  // Payload bits of the lead byte, indexed by sequence length; ASCII has returned already, so
  // entries 0 and 1 are not used. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t cp = b0 & kLeadBits[seq.length];
  for (std::size_t k = 1; k < seq.length; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[pos + k]) & 0x3F);
  }
  return CodePoint{cp, seq.length};
}

CodePoint next_code_point_lossy(std::string_view bytes, std::size_t pos) {
  if (auto cp = next_code_point(bytes, pos)) return *cp;
  return CodePoint{U'\uFFFD', sequence_at(bytes, pos).length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    const Sequence seq = sequence_at(bytes, i);
    if (!seq.well_formed) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the output can outgrow the
  // input; the slack covers a few of these before the string reallocates.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.well_formed) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += seq.length;
  }
  return out;
}

// The lead byte's high bits give the length, and each later byte carries six bits: U+00E9 becomes
// C3 A9.
std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, encode_utf8(cp, buf));
}

bool is_unicode_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Works inwards from both ends without copying; the result views the caller's bytes. For text that
// is all white space the first loop reaches the end and the second does not run.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = next_code_point(text, begin);
    if (!cp || !is_unicode_white_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last sequence starts at the nearest byte before `end` that is no
    // continuation byte; it counts only when it is well-formed up to `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_utf8_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    auto cp = next_code_point(text, start);
    // The length test rejects stray bytes at the end: for "a" followed by 80, the walk back stops
    // at "a", whose length 1 is not the 2 bytes up to `end`, so nothing is trimmed.
    if (!cp || cp->length != end - start || !is_unicode_white_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // `text[cut]` is the first byte left out, and is in range because the text is longer than the
  // limit. While it is a continuation byte the cut would split a sequence: "a" plus E2 82 AC with
  // a limit of 3 steps back to 1.
  std::size_t cut = max_bytes;
  while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace velkor

namespace velkor {

bool is_unicode_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Digits such as "5" are not Alphabetic, so numbers are recognised by general category
  // afterwards.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace velkor
