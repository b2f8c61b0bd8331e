// Branches of a repository and how far they have diverged, read with
// libgit2: `git_get_all_branches_impl` lists every local and
// remote-tracking branch (local ones first, each group by name) with its
// tip, whether HEAD is on it and, for a local branch, its ahead/behind
// counts against its upstream; `git_get_ahead_behind_impl` counts the
// commits by which a local and a remote-tracking branch have diverged.
//
// These are unrelated to the git-program branch list of the branch
// selection commands. Each call opens the repository anew at exactly the
// path given, keeps nothing and never writes; all block: run them on the
// blocking pool. A libgit2 failure is its message text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::git {

#define VELKOR_BRANCH_INFO_FIELDS(X)    \
  X(std::string, name)                  \
  X(std::string, sha)                   \
  X(bool, is_local)                     \
  X(bool, is_head)                      \
  X(std::optional<std::string>, remote) \
  X(std::int32_t, ahead)                \
  X(std::int32_t, behind)

struct BranchInfo {
  VELKOR_FIELDS(VELKOR_BRANCH_INFO_FIELDS)

  bool operator==(const BranchInfo&) const = default;
};

struct AheadBehind {
  std::int32_t ahead = 0;
  std::int32_t behind = 0;

  bool operator==(const AheadBehind&) const = default;
};

Result<std::vector<BranchInfo>> git_get_all_branches_impl(const std::string& repo_path);

// `local` names refs/heads/<local> or, failing that, a full reference
// name; `upstream` likewise refs/remotes/<upstream>. The caller checks
// both names first (they come from outside).
Result<AheadBehind> git_get_ahead_behind_impl(const std::string& repo_path,
                                              const std::string& local,
                                              const std::string& upstream);

nlohmann::ordered_json branch_info_json(const BranchInfo& branch);
nlohmann::ordered_json branches_json(const std::vector<BranchInfo>& branches);
// [ahead, behind]
nlohmann::ordered_json ahead_behind_json(const AheadBehind& counts);

Result<BranchInfo> read_branch_info(JsonValue value);
Result<std::vector<BranchInfo>> read_branches(JsonValue value);
Result<AheadBehind> read_ahead_behind(JsonValue value);

}  // namespace velkor::git
