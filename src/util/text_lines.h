// The lines of a text. Pure; any thread.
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

}  // namespace velkor
