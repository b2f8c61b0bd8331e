#include "workflow/commands/conflict_commands.h"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "git/conflict_versions.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "remote/forward.h"
#include "util/blocking.h"
#include "workflow/commands/string_args.h"

namespace velkor::handler {

template <>
struct ReplyCodec<git::ConflictVersions>
    : RecordCodec<git::ConflictVersions, git::conflict_versions_json, git::read_conflict_versions> {
};

// The index work blocks on the file system: it runs on the blocking pool.
boost::asio::awaitable<Result<git::ConflictVersions>> handle(
    const Services&, proto::ops::GitGetConflictVersions op) {
  auto work = [op = std::move(op)] {
    return git::git_get_conflict_versions_impl(op.worktree_path, op.file_path);
  };
  Result<git::ConflictVersions> versions = co_await run_blocking(std::move(work));
  co_return versions;
}

boost::asio::awaitable<VoidResult> handle(const Services&, proto::ops::GitResolveConflict op) {
  auto work = [op = std::move(op)] {
    return git::git_resolve_conflict_impl(op.worktree_path, op.file_path, op.resolution);
  };
  VoidResult resolved = co_await run_blocking(std::move(work));
  co_return resolved;
}

}  // namespace velkor::handler

namespace velkor::workflow::commands {

namespace {

using Reply = boost::asio::awaitable<Result<nlohmann::ordered_json>>;
using proto::WsResponse;

struct FileArgs {
  std::string worktree_path;
  std::string file_path;
};

// In remote mode the file lives on the daemon's host, and only the daemon
// can tell where it resolves: the desktop checks the path's text, has the
// daemon check the file against its repository with the versions request
// (the same checks as the local commands make, nothing touched), and only
// then reads or writes it there, confined to the translated root, which this
// returns.
boost::asio::awaitable<Result<std::string>> checked_host_root(const base::CommandCall& call,
                                                              remote::Route& route,
                                                              const FileArgs& paths,
                                                              const std::string& unexpected) {
  if (auto checked = git::check_conflict_file_path(paths.file_path); !checked) {
    co_return Err(checked.error());
  }
  std::string root = route.translate(call, paths.worktree_path);
  proto::ops::GitGetConflictVersions fields{root, paths.file_path};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Json> checked =
      co_await remote::forward<WsResponse::Json>(route.client, std::move(request), unexpected);
  if (!checked) co_return Err(checked.error());
  co_return root;
}

Reply read_conflict_file(const base::CommandCall& call) {
  FileArgs paths;
  VoidResult read = read_string_args(
      call, {{"worktreePath", &paths.worktree_path}, {"filePath", &paths.file_path}});
  if (!read) co_return Err(read.error());
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto reading = git::git_read_conflict_file_impl(std::move(paths.worktree_path),
                                                    std::move(paths.file_path));
    Result<std::string> text = co_await std::move(reading);
    if (!text) co_return Err(text.error());
    co_return nlohmann::ordered_json(std::move(*text));
  }
  const std::string unexpected = "unexpected git_read_conflict_file response: ";
  auto checking = checked_host_root(call, *route, paths, unexpected);
  Result<std::string> root = co_await std::move(checking);
  if (!root) co_return Err(root.error());
  proto::ops::ReadFileContent fields{*root + "/" + paths.file_path, *root};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Text> reply =
      co_await remote::forward<WsResponse::Text>(route->client, std::move(request), unexpected);
  if (!reply) co_return Err(reply.error());
  co_return nlohmann::ordered_json(std::move(reply->value));
}

// Remote mode: once the host has checked the file, the daemon writes it
// (confined to the translated root) and stages it by the "resolved"
// resolution, as the local command does.
Reply write_resolved_file(const base::CommandCall& call) {
  FileArgs paths;
  std::string content;
  VoidResult read = read_string_args(call, {{"worktreePath", &paths.worktree_path},
                                            {"filePath", &paths.file_path},
                                            {"content", &content}});
  if (!read) co_return Err(read.error());
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto writing = git::git_write_resolved_file_impl(
        std::move(paths.worktree_path), std::move(paths.file_path), std::move(content));
    VoidResult written = co_await std::move(writing);
    if (!written) co_return Err(written.error());
    co_return nlohmann::ordered_json(nullptr);
  }
  const std::string unexpected = "unexpected git_write_resolved_file response: ";
  auto checking = checked_host_root(call, *route, paths, unexpected);
  Result<std::string> root = co_await std::move(checking);
  if (!root) co_return Err(root.error());
  proto::ops::WriteFileContent write_fields{*root + "/" + paths.file_path, std::move(content),
                                            *root};
  proto::WsRequest write_request = std::move(write_fields);
  Result<WsResponse::Ok> written =
      co_await remote::forward<WsResponse::Ok>(route->client, std::move(write_request), unexpected);
  if (!written) co_return Err(written.error());
  proto::ops::GitResolveConflict stage_fields{*root, paths.file_path, "resolved"};
  proto::WsRequest stage_request = std::move(stage_fields);
  Result<WsResponse::Ok> staged =
      co_await remote::forward<WsResponse::Ok>(route->client, std::move(stage_request), unexpected);
  if (!staged) co_return Err(staged.error());
  co_return nlohmann::ordered_json(nullptr);
}

// Saves of one file keep their order: the last one sent is what stays.
std::optional<std::string> resolved_file_stream(const base::CommandCall& call) {
  FileArgs paths;
  if (!read_string_args(call,
                        {{"worktreePath", &paths.worktree_path}, {"filePath", &paths.file_path}})) {
    return std::nullopt;
  }
  return proto::stream_key("file", paths.worktree_path + "/" + paths.file_path);
}

}  // namespace

void register_conflict_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::GitGetConflictVersions>(registry);
  handler::add_op<proto::ops::GitResolveConflict>(registry);
  registry.add_async("git_read_conflict_file", base::OrderedAsyncCommand(read_conflict_file));
  registry.add_async("git_write_resolved_file", base::OrderedAsyncCommand(write_resolved_file));
  registry.order_by("git_write_resolved_file", resolved_file_stream);
}

}  // namespace velkor::workflow::commands
