/*
 * Checks UTF-8 one character at a time: the lead byte gives the number of continuation bytes,
 * which are folded into a code point and range-checked. Both the lossy conversion and the
 * environment reader rest on that check.
 */
#include "app/env_text.h"

#include <cstdlib>

namespace velkor::app {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the last byte needed, so a sequence cut off by the end of the text
    // fails before it is read.
    if (i + n >= text.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point for each continuation count, which rejects overlong forms: C0 80 decodes
    // to 0, below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Take the longest valid sequence starting here (1 to 4 bytes).
    std::size_t len = 0;
    // The first length that validates is one whole character, since the start of a longer sequence
    // is not valid by itself.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (is_valid_utf8(bytes.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace velkor::app
