// Reading environment variables as text: a value that is not valid UTF-8
// counts as unset. Any thread (reads the environment only).
#pragma once

#include <optional>
#include <string>

namespace velkor::base {

std::optional<std::string> env_text(const char* name);

}  // namespace velkor::base
