#include "remote/commands/host_commands.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "remote/host_setup.h"
#include "remote/ssh_target_args.h"

namespace velkor::remote {

namespace {

namespace asio = boost::asio;
using base::CommandCall;
// Set-up results keep their declared key order on the way to the page.
using RecordReply = asio::awaitable<Result<nlohmann::ordered_json>>;
// A set-up step on the target, given the command's further arguments in the
// order they were named.
using HostStep = std::function<RecordReply(SshTarget, std::vector<std::string>)>;

// Reads the target and the string arguments `keys` (in this order: an
// argument error names the first that is wrong), then runs `step`.
RecordReply run_on_host(const CommandCall& call, std::vector<const char*> keys, HostStep step) {
  auto args = base::CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto target = read_ssh_target(*args);
  if (!target) co_return Err(target.error());
  std::vector<std::string> values;
  for (const char* key : keys) {
    auto value = args->string(key);
    if (!value) co_return Err(value.error());
    values.push_back(std::move(*value));
  }
  auto running = step(std::move(*target), std::move(values));
  Result<nlohmann::ordered_json> record = co_await std::move(running);
  co_return record;
}

template <typename Record>
Result<nlohmann::ordered_json> record_of(const Result<Record>& result) {
  if (!result) return Err(result.error());
  return to_json(*result);
}

RecordReply set_github_pat(const CommandCall& call) {
  return run_on_host(call, {"pat"},
                     [](SshTarget to, std::vector<std::string> values) -> RecordReply {
                       auto info = co_await remote_set_github_pat(
                           std::move(to.host), std::move(to.user), to.port, std::move(values[0]));
                       co_return record_of(info);
                     });
}

RecordReply sync_credentials(const CommandCall& call) {
  return run_on_host(call, {}, [](SshTarget to, std::vector<std::string>) -> RecordReply {
    auto result = co_await remote_sync_credentials(std::move(to.host), std::move(to.user), to.port);
    co_return record_of(result);
  });
}

RecordReply clone_project(const CommandCall& call) {
  return run_on_host(call, {"githubUrl", "projectName"},
                     [](SshTarget to, std::vector<std::string> values) -> RecordReply {
                       auto result = co_await remote_clone_project(
                           std::move(to.host), std::move(to.user), to.port, std::move(values[0]),
                           std::move(values[1]));
                       co_return record_of(result);
                     });
}

}  // namespace

void register_host_commands(base::CommandRegistry& registry) {
  registry.add_async("remote_set_github_pat", set_github_pat);
  registry.add_async("remote_sync_credentials", sync_credentials);
  registry.add_async("remote_clone_project", clone_project);
}

}  // namespace velkor::remote
