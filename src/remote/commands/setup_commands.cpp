/*
 * Connects IPC calls about a remote host to the coroutines that do the work, and turns their
 * records into ordered JSON or passes their error on. The two SSH probes share one template, which
 * reads the target from the call before it connects. The plan snapshot instead works through the
 * managed WsClient. register_setup_commands binds the names to these wrappers.
 */
#include "remote/commands/setup_commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "remote/host_probe.h"
#include "remote/local_key.h"
#include "remote/plan_snapshot.h"
#include "remote/ssh_target_args.h"
#include "remote/ws_client.h"

namespace velkor::remote {

namespace {

namespace asio = boost::asio;
using base::CommandCall;
using Json = nlohmann::json;
// Set-up results keep their declared key order on the way to the page.
using RecordReply = asio::awaitable<Result<nlohmann::ordered_json>>;

template <typename Record>
using HostProbe = asio::awaitable<Result<Record>> (*)(std::string, std::string, std::uint16_t);

// Runs `probe` on the call's target and writes its record.
template <typename Record>
RecordReply probe_target(const CommandCall& call, HostProbe<Record> probe) {
  // The coroutine holds the call by reference, so the call must outlive the awaitable that the two
  // wrappers below hand back without awaiting it.
  auto target = read_ssh_target(call);
  if (!target) co_return Err(target.error());
  auto probing = probe(target->host, target->user, target->port);
  Result<Record> found = co_await std::move(probing);
  if (!found) co_return Err(found.error());
  co_return nlohmann::ordered_json(*found);
}

RecordReply remote_ssh_test(const CommandCall& call) {
  return probe_target<RemoteEnvInfo>(call, remote_ssh_test_impl);
}

RecordReply remote_verify_existing(const CommandCall& call) {
  return probe_target<RemoteVerifyResult>(call, remote_verify_existing_impl);
}

RecordReply remote_local_public_key(const CommandCall&) {
  Result<LocalSshKey> key = co_await remote_local_public_key_impl();
  if (!key) co_return Err(key.error());
  co_return nlohmann::ordered_json(*key);
}

asio::awaitable<Result<Json>> remote_snapshot_plan_state(const CommandCall& call) {
  auto client = call.managed<WsClient>("WsClient");
  if (!client) co_return Err(client.error());
  // Holding a share of its own, which is then moved into the request, keeps the client alive while
  // the snapshot is awaited.
  std::shared_ptr<WsClient> shared = *client;
  Result<Json> snapshot = co_await remote_snapshot_plan_state_impl(std::move(shared));
  co_return snapshot;
}

}  // namespace

void register_setup_commands(base::CommandRegistry& registry) {
  // A caller finds a command by this string, so it must stay the same when a wrapper is renamed.
  registry.add_async("remote_ssh_test", remote_ssh_test);
  registry.add_async("remote_verify_existing", remote_verify_existing);
  registry.add_async("remote_local_public_key", remote_local_public_key);
  registry.add_async("remote_snapshot_plan_state", remote_snapshot_plan_state);
}

}  // namespace velkor::remote
