/*
 * Implements the environment, git, npm, file, settings and agent lookup commands and registers
 * them by name. A handler that can run remotely reads its arguments first, then asks route_for
 * where the call belongs. A local route ends in a function on this side; a remote one becomes a
 * proto request sent through forward, with its path arguments translated for the calling window.
 * Both branches build the same kind of JSON, so the caller need not know which one ran. The
 * synchronous handlers consult no route.
 */
#include "app/app_commands.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "acp/agent_command.h"
#include "app/app_dirs.h"
#include "app/command_registry.h"
#include "app/env_store.h"
#include "app/fs_commands.h"
#include "app/git_passthrough.h"
#include "app/shell_commands.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"

namespace velkor::app {

namespace {

namespace asio = boost::asio;
using proto::WsResponse;
using remote::ActiveProjectState;
using remote::ProjectMode;
using remote::WsClient;
using Json = nlohmann::json;
using Reply = asio::awaitable<Result<Json>>;
using RecordReply = asio::awaitable<Result<nlohmann::ordered_json>>;

using remote::forward;
using remote::route_for;

// Success without a value becomes JSON null, which is also what the remote branches return for an
// Ok reply.
Result<Json> unit(const VoidResult& result) {
  if (!result) return Err(result.error());
  return Json(nullptr);
}

// ---- environment store ----

Reply env_get_all(const CommandCall& call) {
  // The asynchronous handlers hold the call by reference across suspensions, so it must outlive
  // the coroutine. run_async in the registry ensures this by keeping the call in its own frame.
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    // Starts as an object because a default Json is null: an empty environment must come back as
    // {}.
    Json object = Json::object();
    for (const auto& [key, value] : load_env()) object[key] = value;
    co_return object;
  }
  proto::WsRequest request = proto::ops::EnvGetAll{};
  Result<WsResponse::Json> reply = co_await forward<WsResponse::Json>(
      route->client, std::move(request), "unexpected env_get_all response: ");
  if (!reply) co_return Err(reply.error());
  // The reply is read into an EnvMap instead of being passed on as received, so one of the wrong
  // shape fails here and a good one yields the same object as the local branch.
  auto document = json_document_from(reply->value);
  if (!document) co_return Err(document.error());
  EnvMap env;
  if (auto read = read_into(document->root(), env); !read) co_return Err(read.error());
  Json object = Json::object();
  for (const auto& [key, value] : env) object[key] = value;
  co_return object;
}

// Arguments are checked in order before the route is looked up, so a missing key is reported even
// when the value is missing too or routing would fail.
Reply env_set(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = args->string("key");
  if (!key) co_return Err(key.error());
  auto value = args->string("value");
  if (!value) co_return Err(value.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    // The strings are moved here and again in the request below. That works only because this
    // branch returns, so one of the two moves runs.
    VoidResult done = co_await env_set_impl(std::move(*key), std::move(*value));
    co_return unit(done);
  }
  proto::WsRequest request = proto::ops::EnvSet{std::move(*key), std::move(*value)};
  Result<WsResponse::Ok> reply = co_await forward<WsResponse::Ok>(route->client, std::move(request),
                                                                  "unexpected env_set response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(nullptr);
}

// Follows env_set with a key alone. Whether deleting an absent key counts as a failure is decided
// by whichever side does the work; this only passes the outcome on.
Reply env_delete(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = args->string("key");
  if (!key) co_return Err(key.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    VoidResult done = co_await env_delete_impl(std::move(*key));
    co_return unit(done);
  }
  proto::WsRequest request = proto::ops::EnvDelete{std::move(*key)};
  Result<WsResponse::Ok> reply = co_await forward<WsResponse::Ok>(
      route->client, std::move(request), "unexpected env_delete response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(nullptr);
}

// ---- git passthrough and shell commands ----

Reply run_git(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  // The list is handed on element by element with no splitting or quoting: ["commit", "-m", "a b"]
  // stays three arguments.
  auto git_args = args->strings("args");
  if (!git_args) co_return Err(git_args.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto out = co_await run_git_impl(call.executor, std::move(*git_args), std::move(*cwd));
    if (!out) co_return Err(out.error());
    // Parentheses matter: with braces, nlohmann::json may build a one-element array instead of a
    // string.
    co_return Json(std::move(*out));
  }
  // The working directory is translated for the calling window before it leaves; the local branch
  // uses it as given. The git arguments are sent unchanged, so a path among them is not
  // translated.
  proto::ops::RunGit fields{.args = std::move(*git_args),
                            .cwd = route->projects->translate_path(call.window, *cwd)};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Text> reply = co_await forward<WsResponse::Text>(
      route->client, std::move(request), "unexpected run_git response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(std::move(reply->value));
}

// A package name is not a path, so it goes untranslated to whichever side runs the install. The
// text that comes back becomes a JSON string.
Reply install_npm_package(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto package = args->string("package");
  if (!package) co_return Err(package.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto out = co_await install_npm_package_impl(call.executor, std::move(*package));
    if (!out) co_return Err(out.error());
    co_return Json(std::move(*out));
  }
  proto::WsRequest request = proto::ops::InstallNpmPackage{std::move(*package)};
  Result<WsResponse::Text> reply = co_await forward<WsResponse::Text>(
      route->client, std::move(request), "unexpected install_npm_package response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(std::move(reply->value));
}

Reply remove_dir_all(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    VoidResult removed = co_await remove_dir_all_impl(std::move(*path));
    co_return unit(removed);
  }
  // The remote counterpart is the DeleteDir operation. It needs the translated path, since the
  // original is written in the caller's terms.
  proto::ops::DeleteDir fields{route->projects->translate_path(call.window, *path)};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Ok> reply = co_await forward<WsResponse::Ok>(
      route->client, std::move(request), "Unexpected response from daemon", false);
  if (!reply) co_return Err(reply.error());
  co_return Json(nullptr);
}

// Consults no route, so the URL goes to open_url on this side even when the window's project is
// remote.
Result<Json> open_url_command(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) return Err(args.error());
  auto url = args->string("url");
  if (!url) return Err(url.error());
  return unit(open_url(call.executor, *url));
}

// ---- file tree and file content ----

// Entries keep their declared key order (name, type, children).
RecordReply read_dir_tree(const CommandCall& call) {
  // The result is an ordered_json because the default json sorts its keys, which would turn name,
  // type, children into children, name, type.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<std::vector<FileEntry>> tree = co_await read_dir_tree_impl(*path);
    if (!tree) co_return Err(tree.error());
    co_return file_tree_json(*tree);
  }
  proto::ops::ReadDirTree fields{route->projects->translate_path(call.window, *path)};
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Json> reply = co_await forward<WsResponse::Json>(
      route->client, std::move(request), "unexpected read_dir_tree response: ");
  if (!reply) co_return Err(reply.error());
  auto document = json_document_from(reply->value);
  if (!document) co_return Err(document.error());
  // The remote tree is decoded and written again by file_tree_json, as in the local branch, so the
  // key order does not depend on the reply.
  auto tree = read_file_tree(document->root());
  if (!tree) co_return Err(tree.error());
  co_return file_tree_json(*tree);
}

Reply read_file_content(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  // The outer result reports a value of the wrong type; the inner optional is empty when
  // allowedBase is absent or null. Hence *base below is the optional and **base the string.
  auto base = args->optional_string("allowedBase");
  if (!base) co_return Err(base.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    Result<std::string> text = co_await read_file_content_impl(*path, *base);
    if (!text) co_return Err(text.error());
    co_return Json(std::move(*text));
  }
  proto::ops::ReadFileContent fields{route->projects->translate_path(call.window, *path),
                                     std::nullopt};
  // The base is translated like the path, so that both are expressed in the same terms. Without a
  // base the field stays nullopt.
  if (*base) fields.allowed_base = route->projects->translate_path(call.window, **base);
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Text> reply = co_await forward<WsResponse::Text>(
      route->client, std::move(request), "unexpected read_file_content response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(std::move(reply->value));
}

Reply write_file_content(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto path = args->string("path");
  if (!path) co_return Err(path.error());
  // Content is required: leaving it out is an error, not a request to write an empty file.
  auto content = args->string("content");
  if (!content) co_return Err(content.error());
  auto base = args->optional_string("allowedBase");
  if (!base) co_return Err(base.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    VoidResult written = co_await write_file_content_impl(*path, *content, *base);
    co_return unit(written);
  }
  // The fields are positional: path, content, then the allowed base, which starts empty and is
  // filled below only if the caller gave one.
  proto::ops::WriteFileContent fields{route->projects->translate_path(call.window, *path),
                                      std::move(*content), std::nullopt};
  if (*base) fields.allowed_base = route->projects->translate_path(call.window, **base);
  proto::WsRequest request = std::move(fields);
  Result<WsResponse::Ok> reply = co_await forward<WsResponse::Ok>(
      route->client, std::move(request), "unexpected write_file_content response: ");
  if (!reply) co_return Err(reply.error());
  co_return Json(nullptr);
}

// ---- settings and agent executables ----

Result<Json> get_settings_store_path_command(const CommandCall&) {
  // The arguments are not parsed, so malformed ones cannot make this fail.
  return Json(get_settings_store_path());
}

Result<Json> resolve_agent_cmd_command(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) return Err(args.error());
  auto bin_name = args->string("binName");
  if (!bin_name) return Err(bin_name.error());
  // The name is resolved on this side, whatever the window's project. A failed lookup reaches the
  // caller as an error, not as null.
  auto path = acp::resolve_agent_cmd(*bin_name);
  if (!path) return Err(path.error());
  return Json(std::move(*path));
}

Result<Json> default_agent_args_command(const CommandCall&) {
  // Starts as an object so that an empty table gives {} and not null.
  Json table = Json::object();
  for (auto& [name, args] : acp::default_agent_args()) table[name] = args;
  return table;
}

}  // namespace

// These strings are the names callers use. The registry throws std::logic_error on a name it
// already holds, so a new one must not clash with another module's. Handlers that await have to be
// added with add_async; the synchronous ones run to completion inside dispatch and hold up its
// caller meanwhile.
void register_app_commands(CommandRegistry& registry) {
  registry.add_sync("open_url", open_url_command);
  registry.add_sync("resolve_agent_cmd", resolve_agent_cmd_command);
  registry.add_sync("default_agent_args", default_agent_args_command);
  registry.add_sync("get_settings_store_path", get_settings_store_path_command);
  registry.add_async("env_get_all", env_get_all);
  registry.add_async("env_set", env_set);
  registry.add_async("env_delete", env_delete);
  registry.add_async("run_git", run_git);
  registry.add_async("install_npm_package", install_npm_package);
  registry.add_async("remove_dir_all", remove_dir_all);
  registry.add_async("read_dir_tree", read_dir_tree);
  registry.add_async("read_file_content", read_file_content);
  registry.add_async("write_file_content", write_file_content);
}

}  // namespace velkor::app
