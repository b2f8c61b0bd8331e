// Small pieces shared by the worktree engine's git runs: the argument
// vector "-C <dir> args…" (built as a named value, never inside a co_await
// expression) and the splitting of git's output into lines. Pure functions.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/text_lines.h"

namespace velkor::git {

inline std::vector<std::string> in_dir(const std::filesystem::path& dir,
                                       std::initializer_list<std::string_view> args) {
  std::vector<std::string> out{"-C", dir.string()};
  out.reserve(args.size() + 2);
  for (auto arg : args) out.emplace_back(arg);
  return out;
}

}  // namespace velkor::git
