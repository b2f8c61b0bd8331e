// git's own trace of the runs a step starts, for tests that count the git
// runs of one kind (how often a step asks git something).
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/scoped_env.h"

namespace velkor::test {

// Runs `step` with GIT_TRACE writing to `trace` (removed before and after)
// and counts the trace's lines for which `counted` holds.
inline int count_git_runs(const std::filesystem::path& trace, const std::function<void()>& step,
                          const std::function<bool(const std::string&)>& counted) {
  std::error_code ec;
  std::filesystem::remove(trace, ec);
  {
    ScopedEnv tracing("GIT_TRACE", trace.string());
    step();
  }
  int count = 0;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (counted(line)) ++count;
    }
  }
  std::filesystem::remove(trace, ec);
  return count;
}

// Whether the trace line `line` records a git run holding each of `parts`.
inline bool git_run_has(const std::string& line, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (line.find(part) == std::string::npos) return false;
  }
  return true;
}

}  // namespace velkor::test
