/*
 * Changes letter case along two paths: pure ASCII text is mapped byte by byte, while other text is
 * decoded into an ICU string, mapped there and encoded back to UTF-8. ascii_iequals and
 * snake_to_camel use just the ASCII letter helpers, so they leave non-ASCII bytes alone.
 */
#include "util/text_case.h"

#include <algorithm>
#include <climits>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velkor {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString from_utf8(std::string_view text) {
  // ICU lengths are 32-bit; no text this system case-maps comes near that.
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

char lower_ascii_letter(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper_ascii_letter(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

enum class TextCase { Lower, Upper };

std::string change_case(std::string_view text, TextCase to) {
  std::string out;
  if (is_ascii(text)) {
    out.assign(text);
    for (char& c : out) c = to == TextCase::Lower ? lower_ascii_letter(c) : upper_ascii_letter(c);
    return out;
  }
  icu::UnicodeString unicode = from_utf8(text);
  // The root locale keeps the result independent of the user's settings; Turkish rules, for one,
  // would lower-case "I" to a dotless letter.
  if (to == TextCase::Lower)
    unicode.toLower(icu::Locale::getRoot());
  else
    unicode.toUpper(icu::Locale::getRoot());
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return change_case(text, TextCase::Lower); }

std::string unicode_upper(std::string_view text) { return change_case(text, TextCase::Upper); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Folding A–Z never changes the length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii_letter(a[i]) != lower_ascii_letter(b[i])) return false;
  }
  return true;
}

std::string snake_to_camel(std::string_view name, bool upper_first) {
  std::string out;
  out.reserve(name.size());
  bool upper = upper_first;
  for (char c : name) {
    if (c == '_') {
      // The flag outlasts repeated underscores ("a__b" gives "aB"), and a leading one sets it even
      // without `upper_first` ("_id" gives "Id").
      upper = true;
      continue;
    }
    out += upper ? upper_ascii_letter(c) : c;
    // Any other byte uses the flag up, even a digit: "a_1b" gives "a1b".
    upper = false;
  }
  return out;
}

}  // namespace velkor
