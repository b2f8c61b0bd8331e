// Commit history and the commit graph of a repository, read with libgit2.
//
// `git_get_commits_impl` lists the newest commits reachable from HEAD in
// the revision walker's default order. `git_get_commit_graph_impl` lists
// the commits of every local and remote-tracking branch in topological
// order (newer first where the order is free), each with its parents and
// the branches whose first-parent line runs through it, for the UI's
// branch graph.
//
// Both open the repository anew at exactly the path given, keep nothing
// between calls, never write, and block: run them on the blocking pool. A
// libgit2 failure is its message text alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/field_list.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::git {

#define VELKOR_COMMIT_INFO_FIELDS(X) \
  X(std::string, sha)                \
  X(std::string, short_sha)          \
  X(std::string, message)            \
  X(std::string, author_name)        \
  X(std::int64_t, time)

struct CommitInfo {
  VELKOR_FIELDS(VELKOR_COMMIT_INFO_FIELDS)

  bool operator==(const CommitInfo&) const = default;
};

// `graph_json_text` writes these keys by hand, in this order.
#define VELKOR_GRAPH_COMMIT_FIELDS(X)  \
  X(std::string, sha)                  \
  X(std::string, short_sha)            \
  X(std::string, message)              \
  X(std::string, author_name)          \
  X(std::string, author_email)         \
  X(std::int64_t, time)                \
  X(std::vector<std::string>, parents) \
  X(std::vector<std::string>, branches)

struct GraphCommit {
  VELKOR_FIELDS(VELKOR_GRAPH_COMMIT_FIELDS)

  bool operator==(const GraphCommit&) const = default;
};

Result<std::vector<CommitInfo>> git_get_commits_impl(const std::string& repo_path,
                                                     std::uint64_t count);
Result<std::vector<GraphCommit>> git_get_commit_graph_impl(const std::string& repo_path,
                                                           std::uint64_t max_count);
// `graph_json_text(git_get_commit_graph_impl(repo_path, max_count))`,
// written straight from the walk: a label is held as its branch's position
// until the text is written, and the text is sized to the byte, so the
// memory it takes is about the text's own. `spare` more bytes are reserved
// behind it (for a reply written around the text in place). The text grows
// with the number of branches times the page's commits.
Result<std::string> git_get_commit_graph_text(const std::string& repo_path, std::uint64_t max_count,
                                              std::size_t spare = 0);

nlohmann::ordered_json commit_info_json(const CommitInfo& commit);
nlohmann::ordered_json commits_json(const std::vector<CommitInfo>& commits);
nlohmann::ordered_json graph_commit_json(const GraphCommit& commit);
nlohmann::ordered_json graph_json(const std::vector<GraphCommit>& commits);
// The text of `graph_json(commits)` as the page receives it (compact,
// ASCII only), written straight from the records.
std::string graph_json_text(const std::vector<GraphCommit>& commits);

Result<CommitInfo> read_commit_info(JsonValue value);
Result<std::vector<CommitInfo>> read_commits(JsonValue value);
Result<GraphCommit> read_graph_commit(JsonValue value);
Result<std::vector<GraphCommit>> read_graph(JsonValue value);

// A signed integer that fits 64 bits ("i64" in errors), for the readers of
// this module.
Result<std::int64_t> read_i64(JsonValue value);

}  // namespace velkor::git
