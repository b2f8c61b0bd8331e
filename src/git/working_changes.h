// Which files of a working tree have changed, from the git program's own
// output: `git_get_diff_stats_impl` lists every changed file of a checkout
// (untracked ones included) with a one-letter status and its line counts
// against HEAD; `git_get_dirty_files_impl` lists the changed tracked files
// of a folder.
//
// Paths are exactly as `git status --porcelain` prints them (relative to
// the repository root, quotes and a rename's " -> " kept). Both await their
// git runs without blocking a thread, write nothing and keep no state.
// The parsing functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::git {

#define VELKOR_FILE_DIFF_STAT_FIELDS(X)                                                       \
  X(std::string, path)                                                                        \
  X(std::string, status) /* "C" conflicted, "A" added or untracked, "D" deleted, "M" other */ \
  X(std::uint64_t, additions)                                                                 \
  X(std::uint64_t, deletions)

struct FileDiffStat {
  VELKOR_FIELDS(VELKOR_FILE_DIFF_STAT_FIELDS)

  bool operator==(const FileDiffStat&) const = default;
};

// Runs `git status --porcelain` and `git diff --numstat HEAD` in the
// checkout. A folder that is no repository (or an empty path) gives an
// empty list, a branch without commits its entries without line counts;
// git that cannot be started fails with the system's reason, and a git
// that failed, was ended or was cut is an error in git's words, never a
// shorter list.
boost::asio::awaitable<Result<std::vector<FileDiffStat>>> git_get_diff_stats_impl(
    std::string worktree_path);

// The changed tracked files of `cwd`; empty when git says it is no
// repository. Fails with "git status failed: {}" when git cannot be
// started, failed, was ended or was cut.
boost::asio::awaitable<Result<std::vector<std::string>>> git_get_dirty_files_impl(std::string cwd);

// ---- parsing (exposed for tests) ----

// `git diff --numstat` output → path → (added, removed); "-" and other
// counts that do not parse are 0; a later line for a path replaces an
// earlier one.
std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> parse_numstat(
    std::string_view output);
// The status letter of a porcelain line's two columns.
std::string_view status_letter(char x, char y);
std::vector<FileDiffStat> diff_stats_from(std::string_view status_output,
                                          std::string_view numstat_output);
std::vector<std::string> dirty_files_from(std::string_view status_output);

nlohmann::ordered_json file_diff_stat_json(const FileDiffStat& stat);
nlohmann::ordered_json diff_stats_json(const std::vector<FileDiffStat>& stats);
Result<FileDiffStat> read_file_diff_stat(JsonValue value);
Result<std::vector<FileDiffStat>> read_diff_stats(JsonValue value);

}  // namespace velkor::git
