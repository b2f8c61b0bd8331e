// Small pieces shared by the worktree engine's git runs: the argument
// vector "-C <dir> args…" (built as a named value, never inside a co_await
// expression) and the splitting of git's output into lines. Pure functions.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::workflow {

inline std::vector<std::string> in_dir(const std::filesystem::path& dir,
                                       std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-C", dir.string()};
  out.reserve(args.size() + 2);
  for (auto arg : args) out.emplace_back(arg);
  return out;
}

// Lines at line feeds, a carriage return before one dropped; no empty last
// line for text that ends in a line feed.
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

}  // namespace velkor::workflow
