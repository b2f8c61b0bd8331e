// Reading environment variables as text: a value that is not valid UTF-8
// counts as unset. Any thread (reads the environment only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::app {

bool is_valid_utf8(std::string_view text);
std::optional<std::string> env_text(const char* name);
// Bytes as text: each byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace velkor::app
