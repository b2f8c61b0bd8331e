// The checkouts of a repository, read with libgit2: its own checkout
// ("main") and its linked worktrees, each with its current branch, head
// commit and number of files (`count_files`).
//
// Each call opens the repository anew at exactly the path given, keeps
// nothing, never writes, and walks every checkout's files again: it blocks,
// so run it on the blocking pool. A libgit2 failure is its message text
// alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::git {

#define VELKOR_WORKTREE_INFO_FIELDS(X) \
  X(std::string, name)                 \
  X(std::string, path)                 \
  X(std::string, branch)               \
  X(std::string, head_sha)             \
  X(bool, is_main)                     \
  X(std::uint64_t, file_count)

struct WorktreeInfo {
  VELKOR_FIELDS(VELKOR_WORKTREE_INFO_FIELDS)

  bool operator==(const WorktreeInfo&) const = default;
};

Result<std::vector<WorktreeInfo>> git_get_worktrees_impl(const std::string& repo_path);

// Adds to `counter` the number of non-directory entries under `directory`
// (regular files, special files, links to files and broken links), at any
// depth, following links to directories. Entries named ".git" are neither
// counted nor entered; unreadable directories and entries add nothing. A
// link back to a directory the walk is already inside is not entered
// again, so link cycles end; other links to directories are counted each
// time they are met.
void count_files(const std::filesystem::path& directory, std::uint64_t& counter);

nlohmann::ordered_json worktree_info_json(const WorktreeInfo& worktree);
nlohmann::ordered_json worktrees_json(const std::vector<WorktreeInfo>& worktrees);

Result<WorktreeInfo> read_worktree_info(JsonValue value);
Result<std::vector<WorktreeInfo>> read_worktrees(JsonValue value);

}  // namespace velkor::git
