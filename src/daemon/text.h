// Small text checks the daemon needs on values read from files and the
// environment: UTF-8 validity and trimming of Unicode white space. Pure
// functions, callable from any thread.
#pragma once

#include <string_view>

namespace velkor::daemon {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_utf8(std::string_view text);

// `text` without the Unicode White_Space characters at both ends. `text` must
// be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velkor::daemon
