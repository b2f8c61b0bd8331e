// Branches of a repository and how far they have diverged:
// `git_get_all_branches` lists every local and remote-tracking branch
// (local ones first, each group by name) with its tip, whether HEAD is on
// it and, for a local branch, its ahead/behind counts against its
// upstream; `git_get_ahead_behind_impl` counts the commits by which a
// local and a remote-tracking branch have diverged.
//
// Branches, tips and counts are read with libgit2; which branch a local
// branch tracks is asked of git itself (`read_upstreams`), since libgit2's
// own answer resolves the remote through its configuration and keeps some
// memory of every such lookup for good.
//
// These are unrelated to the git-program branch list of the branch
// selection commands. Each call opens the repository anew at exactly the
// path given, keeps nothing and never writes; the `_impl` functions block:
// run them on the blocking pool. A libgit2 failure is its message text
// alone.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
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

// The upstream of each local branch that has one, as git resolves it from
// the branch's settings: the branch's full ref name (bytes, as git gives
// it) to its upstream's full ref name. The ref need not exist.
using Upstreams = std::map<std::string, std::string>;

// One `git for-each-ref` over refs/heads in `repo_path`, through the one
// git runner. Its error names the command and gives git's words.
boost::asio::awaitable<Result<Upstreams>> read_upstreams(std::string repo_path);

// The listing, with the counts of each local branch taken against its
// entry in `upstreams` (0 and 0 without one, or when that ref is missing).
Result<std::vector<BranchInfo>> git_get_all_branches_impl(const std::string& repo_path,
                                                          const Upstreams& upstreams);

// The whole listing: the repository opened first (its error is
// libgit2's), then its upstreams from git, then the rest on the blocking
// pool.
boost::asio::awaitable<Result<std::vector<BranchInfo>>> git_get_all_branches(std::string repo_path);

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
