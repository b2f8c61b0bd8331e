#include "git/commands/query_commands.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "git/branch_queries.h"
#include "git/commit_history.h"
#include "git/git_cmd.h"
#include "git/libgit2_handle.h"
#include "git/ref_names.h"
#include "git/working_changes.h"
#include "git/worktree_list.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/blocking.h"
#include "util/nul_check.h"
#include "util/utf8.h"

namespace velkor::handler {

template <>
struct ReplyCodec<std::vector<git::CommitInfo>>
    : RecordCodec<std::vector<git::CommitInfo>, git::commits_json, git::read_commits> {};
}  // namespace velkor::handler

namespace velkor::git {

// A page of the commit graph as the JSON text of its records (an array of
// GraphCommit), written straight from the walk.
struct GraphText {
  std::string text;
};

Result<GraphText> commit_graph_text(const std::string& repo_path, std::uint64_t max_count);

}  // namespace velkor::git

namespace velkor::handler {

// The graph crosses both boundaries as the text the query wrote: a page
// over many branches holds millions of labels, and building them as a JSON
// value (or as records) takes many times the reply's size.
template <>
struct ReplyCodec<git::GraphText>
    : WrittenJsonCodec<git::GraphText, &git::read_graph, &git::graph_json_text> {
  // A reply that still holds its text is taken as it is; a host's reply
  // reaches this side parsed: read back as records, it is written again in
  // the records' key order.
  static Result<git::GraphText> from_wire(Kind reply) {
    if (!reply.written.empty()) return git::GraphText{std::move(reply.written)};
    return WrittenJsonCodec::from_wire(std::move(reply));
  }
};
template <>
struct ReplyCodec<std::vector<git::BranchInfo>>
    : RecordCodec<std::vector<git::BranchInfo>, git::branches_json, git::read_branches> {};
template <>
struct ReplyCodec<git::AheadBehind>
    : RecordCodec<git::AheadBehind, git::ahead_behind_json, git::read_ahead_behind> {};
template <>
struct ReplyCodec<std::vector<git::WorktreeInfo>>
    : RecordCodec<std::vector<git::WorktreeInfo>, git::worktrees_json, git::read_worktrees> {};
template <>
struct ReplyCodec<std::vector<git::FileDiffStat>>
    : RecordCodec<std::vector<git::FileDiffStat>, git::diff_stats_json, git::read_diff_stats> {};

boost::asio::awaitable<Result<std::vector<git::CommitInfo>>> handle(const Services&,
                                                                    proto::ops::GitGetCommits op) {
  auto query = [op = std::move(op)] { return git::git_get_commits_impl(op.repo_path, op.count); };
  co_return co_await run_blocking(std::move(query));
}

boost::asio::awaitable<Result<git::GraphText>> handle(const Services&,
                                                      proto::ops::GitGetCommitGraph op) {
  auto query = [op = std::move(op)] { return git::commit_graph_text(op.repo_path, op.max_count); };
  co_return co_await run_blocking(std::move(query));
}

boost::asio::awaitable<Result<std::vector<git::BranchInfo>>> handle(
    const Services&, proto::ops::GitGetAllBranches op) {
  auto listing = git::git_get_all_branches(std::move(op.repo_path));
  co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<git::AheadBehind>> handle(const Services&,
                                                        proto::ops::GitGetAheadBehind op) {
  // The repository's own error comes first; then the two names from the UI
  // pass the branch-name rule before any lookup.
  auto open = [path = op.repo_path]() -> VoidResult {
    auto repo = git::open_repository_at(path);
    if (!repo) return Err(repo.error());
    return {};
  };
  VoidResult opened = co_await run_blocking(std::move(open));
  if (!opened) co_return Err(opened.error());
  for (const std::string* name : {&op.local, &op.upstream}) {
    auto checking = git::check_branch_name(op.repo_path, *name);
    VoidResult checked = co_await std::move(checking);
    if (!checked) co_return Err(checked.error());
  }
  auto query = [op = std::move(op)] {
    return git::git_get_ahead_behind_impl(op.repo_path, op.local, op.upstream);
  };
  co_return co_await run_blocking(std::move(query));
}

boost::asio::awaitable<Result<std::vector<git::WorktreeInfo>>> handle(
    const Services&, proto::ops::GitGetWorktrees op) {
  auto query = [op = std::move(op)] { return git::git_get_worktrees_impl(op.repo_path); };
  co_return co_await run_blocking(std::move(query));
}

namespace {

// A folder the working-change queries may read: it exists and git finds a
// work tree there. A folder that is no repository, or a worktree whose
// ".git" leads nowhere, is an error, never an empty (clean) answer.
boost::asio::awaitable<VoidResult> require_work_tree(const std::string& path) {
  // Empty text and NUL bytes are the queries' own to answer.
  if (path.empty() || has_nul(path)) co_return VoidResult();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status))
    co_return Err(fmt::format("Folder not found: {}", lossy_utf8(path)));
  if (!std::filesystem::is_directory(status))
    co_return Err(fmt::format("Not a folder: {}", lossy_utf8(path)));
  std::vector<std::string> args{"rev-parse", "--is-inside-work-tree"};
  auto asking = git::git_output(path, std::move(args), git::local_git());
  Result<std::string> inside = co_await std::move(asking);
  if (!inside)
    co_return Err(fmt::format("Not a git repository: {} ({})", lossy_utf8(path), inside.error()));
  if (*inside != "true") co_return Err(fmt::format("Not a git work tree: {}", lossy_utf8(path)));
  co_return VoidResult();
}

}  // namespace

boost::asio::awaitable<Result<std::vector<git::FileDiffStat>>> handle(
    const Services&, proto::ops::GitGetDiffStats op) {
  auto checking = require_work_tree(op.worktree_path);
  if (auto checked = co_await std::move(checking); !checked) co_return Err(checked.error());
  auto query = git::git_get_diff_stats_impl(std::move(op.worktree_path));
  co_return co_await std::move(query);
}

boost::asio::awaitable<Result<std::vector<std::string>>> handle(const Services&,
                                                                proto::ops::GitGetDirtyFiles op) {
  auto checking = require_work_tree(op.cwd);
  if (auto checked = co_await std::move(checking); !checked) co_return Err(checked.error());
  auto query = git::git_get_dirty_files_impl(std::move(op.cwd));
  co_return co_await std::move(query);
}

}  // namespace velkor::handler

namespace velkor::git {

Result<GraphText> commit_graph_text(const std::string& repo_path, std::uint64_t max_count) {
  // Room for the reply's frame around the text, written in place.
  constexpr std::size_t kFrameRoom = 128;
  auto text = git_get_commit_graph_text(repo_path, max_count, kFrameRoom);
  if (!text) return Err(text.error());
  return GraphText{std::move(*text)};
}

proto::WsResponse commit_graph_reply(const std::string& repo_path, std::uint64_t max_count) {
  return handler::to_wire(commit_graph_text(repo_path, max_count));
}

void register_query_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::GitGetCommits>(registry);
  handler::add_op<proto::ops::GitGetCommitGraph>(registry);
  handler::add_op<proto::ops::GitGetAllBranches>(registry);
  handler::add_op<proto::ops::GitGetAheadBehind>(registry);
  handler::add_op<proto::ops::GitGetWorktrees>(registry);
  handler::add_op<proto::ops::GitGetDiffStats>(registry);
  handler::add_op<proto::ops::GitGetDirtyFiles>(registry);
}

}  // namespace velkor::git
