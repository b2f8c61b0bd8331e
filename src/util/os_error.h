// Texts for messages: the system's words for an errno value, and a path as
// UTF-8 text (invalid bytes replaced). Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace velkor {

// strerror(3) of `code`, e.g. "No such file or directory".
std::string errno_text(int code);

// The path's bytes decoded as UTF-8 with replacement.
std::string path_text(const std::filesystem::path& path);

}  // namespace velkor
