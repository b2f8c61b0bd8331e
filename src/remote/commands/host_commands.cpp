#include "remote/commands/host_commands.h"

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "remote/host_setup.h"
#include "remote/ssh_target_args.h"

namespace velkor::remote {

namespace {

namespace asio = boost::asio;
using app::CommandArgs;
using app::CommandCall;
using Json = nlohmann::json;
using Reply = asio::awaitable<Result<Json>>;
// Set-up results keep their declared key order on the way to the page.
using RecordReply = asio::awaitable<Result<nlohmann::ordered_json>>;

RecordReply set_github_pat(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto target = read_ssh_target(*args);
  if (!target) co_return Err(target.error());
  auto pat = args->string("pat");
  if (!pat) co_return Err(pat.error());
  auto info = co_await remote_set_github_pat(std::move(target->host), std::move(target->user),
                                             target->port, std::move(*pat));
  if (!info) co_return Err(info.error());
  co_return to_json(*info);
}

RecordReply sync_credentials(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto target = read_ssh_target(*args);
  if (!target) co_return Err(target.error());
  auto result = co_await remote_sync_credentials(std::move(target->host), std::move(target->user),
                                                 target->port);
  if (!result) co_return Err(result.error());
  co_return to_json(*result);
}

RecordReply clone_project(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto target = read_ssh_target(*args);
  if (!target) co_return Err(target.error());
  auto url = args->string("githubUrl");
  if (!url) co_return Err(url.error());
  auto name = args->string("projectName");
  if (!name) co_return Err(name.error());
  auto result = co_await remote_clone_project(std::move(target->host), std::move(target->user),
                                              target->port, std::move(*url), std::move(*name));
  if (!result) co_return Err(result.error());
  co_return to_json(*result);
}

}  // namespace

void register_host_commands(app::CommandRegistry& registry) {
  registry.add_async("remote_set_github_pat", set_github_pat);
  registry.add_async("remote_sync_credentials", sync_credentials);
  registry.add_async("remote_clone_project", clone_project);
}

}  // namespace velkor::remote
