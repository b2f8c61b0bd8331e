// The lines of a text, and the entries of a NUL-separated listing. Pure;
// any thread.
#pragma once

#include <string_view>
#include <vector>

namespace velkor {

// Lines at line feeds, a carriage return before one dropped; no empty last
// line for text that ends in a line feed (and none for empty text).
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The entries of a NUL-separated listing (git's "-z" output), empty ones
// left out.
inline std::vector<std::string_view> split_nul_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    if (end != 0) entries.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return entries;
}

}  // namespace velkor
