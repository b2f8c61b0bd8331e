/*
 * Answers the shell's local commands in two styles. The `handle` overloads take a typed request
 * and pass its fields to a function in `base`, and `add_op` registers them by request type. The
 * other functions take a raw `CommandCall`, pull named string arguments out of it where they need
 * them, and are registered under a literal name as synchronous or asynchronous. Both styles return
 * a result type, so a failure travels back as an error value.
 */
#include "app/commands/app_commands.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "acp/agent_command.h"
#include "base/app_dirs.h"
#include "base/command_registry.h"
#include "base/env_store.h"
#include "base/fs_commands.h"
#include "base/git_passthrough.h"
#include "base/shell_commands.h"
#include "handler/op_command.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"

// The handlers of the requests this file serves live with every other
// handler (handler/op_command.h); the desktop-only commands and the
// registration are the app's.
namespace velkor::handler {

namespace {

namespace asio = boost::asio;

// Keys go in as the map yields them, and the ordered object keeps that order when it is written.
OrderedJson env_json(const base::EnvMap& env) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [key, value] : env) object[key] = value;
  return object;
}

// A value that does not read as a map gives the reader's error, and a partly filled `env` is
// dropped with it.
Result<base::EnvMap> read_env_map(JsonValue value) {
  base::EnvMap env;
  if (auto read = read_into(value, env); !read) return Err(read.error());
  return env;
}

}  // namespace

// Pairs the writer and the reader above so that an `EnvMap` can be a reply. A specialization has
// to be declared before the first use that would instantiate the template, so it stays above
// `register_app_commands`.
template <>
struct ReplyCodec<base::EnvMap> : RecordCodec<base::EnvMap, env_json, read_env_map> {};
// Entries keep their declared key order (name, type, children).
template <>
struct ReplyCodec<base::FileTreeText>
    : WrittenJsonCodec<base::FileTreeText, &base::read_file_tree, &base::file_tree_text> {};

asio::awaitable<Result<base::EnvMap>> handle(const Services&, proto::ops::EnvGetAll) {
  co_return base::load_env();
}

// Not a coroutine: it hands on the awaitable that the `base` function returns. An asio awaitable
// starts only when awaited, by which time `op` may be gone, so the strings are moved into the
// call. The other handlers with a plain `return` work the same way.
asio::awaitable<VoidResult> handle(const Services&, proto::ops::EnvSet op) {
  return base::env_set_impl(std::move(op.key), std::move(op.value));
}

asio::awaitable<VoidResult> handle(const Services&, proto::ops::EnvDelete op) {
  return base::env_delete_impl(std::move(op.key));
}

asio::awaitable<Result<base::FileTreeText>> handle(const Services&, proto::ops::ReadDirTree op) {
  return base::read_dir_tree_impl(std::move(op.path));
}

asio::awaitable<Result<std::string>> handle(const Services&, proto::ops::ReadFileContent op) {
  return base::read_file_content_impl(std::move(op.path), std::move(op.allowed_base));
}

asio::awaitable<VoidResult> handle(const Services&, proto::ops::WriteFileContent op) {
  return base::write_file_content_impl(std::move(op.path), std::move(op.content),
                                       std::move(op.allowed_base));
}

asio::awaitable<Result<std::string>> handle(const Services&, proto::ops::RunGit op) {
  // `this_coro::executor` gives the executor only when awaited inside a coroutine, which is why
  // this handler is one.
  auto executor = co_await asio::this_coro::executor;
  auto running = base::run_git_impl(executor, std::move(op.args), std::move(op.cwd));
  // An asio awaitable is move-only and can be awaited once, so the named one has to be moved into
  // `co_await`.
  Result<std::string> out = co_await std::move(running);
  co_return out;
}

asio::awaitable<Result<std::string>> handle(const Services&, proto::ops::InstallNpmPackage op) {
  auto executor = co_await asio::this_coro::executor;
  auto installing = base::install_npm_package_impl(executor, std::move(op.package));
  Result<std::string> out = co_await std::move(installing);
  co_return out;
}

// Accepted and dropped: the daemon keeps running, nothing changes.
asio::awaitable<VoidResult> handle(const Services&, proto::ops::Shutdown) {
  co_return VoidResult{};
}

}  // namespace velkor::handler

namespace velkor::app {

namespace {

namespace asio = boost::asio;
using proto::WsResponse;
using Json = nlohmann::json;
using Reply = asio::awaitable<Result<Json>>;

using remote::forward;
using remote::route_for;

// A command with nothing to return answers JSON null on success, so the caller still gets a value.
Result<Json> unit(const VoidResult& result) {
  if (!result) return Err(result.error());
  return Json(nullptr);
}

// ---- commands with their own desktop side ----

// Answered by the daemon itself as DeleteDir, whose failures it words.
Reply remove_dir_all(const base::CommandCall& call) {
  // `call` is a reference and the coroutine starts lazily, so the caller must keep it alive while
  // this runs. Arguments are checked before the route, so a missing path is reported first.
  auto args = base::CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  // A local route removes the directory in this process. The path can be moved out here because
  // this branch returns; the remote one still needs it.
  if (!route->remote()) {
    VoidResult removed = co_await base::remove_dir_all_impl(std::move(*path));
    co_return unit(removed);
  }
  // The daemon gets the path as translated for this window, not the one the caller gave.
  proto::ops::DeleteDir fields{route->projects->translate_path(call.window, *path)};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Ok> reply = co_await forward<WsResponse::Ok>(
      route->client, std::move(request), "Unexpected response from daemon", false);
  // The content of the reply is not looked at: success gives null, the same answer as the local
  // branch.
  if (!reply) co_return Err(reply.error());
  co_return Json(nullptr);
}

Result<Json> open_url_command(const base::CommandCall& call) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  auto url = args->string("url");
  if (!url) return Err(url.error());
  return unit(base::open_url(call.executor, *url));
}

// ---- settings and agent executables ----

Result<Json> get_settings_store_path_command(const base::CommandCall&) {
  return Json(base::get_settings_store_path());
}

Result<Json> resolve_agent_cmd_command(const base::CommandCall& call) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  auto bin_name = args->string("binName");
  if (!bin_name) return Err(bin_name.error());
  auto path = acp::resolve_agent_cmd(*bin_name);
  if (!path) return Err(path.error());
  return Json(std::move(*path));
}

// `Json` sorts its keys, so the table comes out in name order whatever order the pairs arrive in;
// a repeated name would keep its last arguments.
Result<Json> default_agent_args_command(const base::CommandCall&) {
  Json table = Json::object();
  for (auto& [name, args] : acp::default_agent_args()) table[name] = args;
  return table;
}

}  // namespace

void register_app_commands(base::CommandRegistry& registry) {
  registry.add_sync("open_url", open_url_command);
  registry.add_sync("resolve_agent_cmd", resolve_agent_cmd_command);
  registry.add_sync("default_agent_args", default_agent_args_command);
  registry.add_sync("get_settings_store_path", get_settings_store_path_command);
  // `add_op` is given no name, only the request type, and that type also selects the `handle`
  // overload.
  handler::add_op<proto::ops::EnvGetAll>(registry);
  handler::add_op<proto::ops::EnvSet>(registry);
  handler::add_op<proto::ops::EnvDelete>(registry);
  handler::add_op<proto::ops::RunGit>(registry);
  handler::add_op<proto::ops::InstallNpmPackage>(registry);
  registry.add_async("remove_dir_all", remove_dir_all);
  handler::add_op<proto::ops::ReadDirTree>(registry);
  handler::add_op<proto::ops::ReadFileContent>(registry);
  handler::add_op<proto::ops::WriteFileContent>(registry);
  handler::add_op<proto::ops::Shutdown>(registry);
}

}  // namespace velkor::app
