/*
 * Connects the coordinator requests to the functions that carry them out, and registers them as
 * commands. The handle overloads pass on what those functions need from Services and return their
 * awaitables directly, with no coroutine frame of their own. Four commands use the plain form of
 * add_op. Starting a coordinator goes through a coroutine here instead, which notes the session's
 * key once the start has succeeded.
 */
#include "acp/commands/coordinator_commands.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/coordinator_session.h"
#include "acp/last_turn.h"
#include "acp/routing.h"
#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "remote/remote_agent_sessions.h"

namespace velkor::handler {

namespace asio = boost::asio;
namespace ops = proto::ops;
using nlohmann::json;

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpInitCoordinator op) {
  return acp::acp_init_coordinator_impl(services.sessions, services.sink, std::move(op));
}

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpStopOrchestration op) {
  return acp::acp_stop_orchestration_impl(services.sessions, services.sink,
                                          std::move(op.window_label));
}

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpResetOrchestration op) {
  return acp::acp_reset_orchestration_impl(services.sessions, std::move(op.window_label));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpRouteNext op) {
  return acp::acp_route_next_impl(services.sessions, std::move(op));
}

asio::awaitable<Result<json>> handle(const Services&, ops::AcpReadLastTurn op) {
  return acp::acp_read_last_turn_impl(std::move(op));
}

}  // namespace velkor::handler

namespace velkor::acp {

namespace {

// A remote window's coordinator is recorded with its other agent sessions
// (remote/remote_agent_sessions.h).
boost::asio::awaitable<Result<handler::OpIpcForm<proto::ops::AcpInitCoordinator>>>
acp_init_coordinator(const base::CommandCall& call) {
  using Op = proto::ops::AcpInitCoordinator;
  Result<Op> op = handler::read_op<Op>(call);
  if (!op) co_return Err(op.error());
  // The key is built while the op is still whole, since run_op takes the op over on the next line.
  // Window label "main" gives "main:co-ordinator".
  const std::string key = coordinator_key(op->window_label);
  auto running = handler::run_op<Op>(call, std::move(*op));
  Result<handler::OpIpcForm<Op>> out = co_await std::move(running);
  // A failed start skips this, so no key is noted for a coordinator that is not there.
  if (out) remote::note_remote_agent_session(call, key, true);
  co_return out;
}

}  // namespace

void register_coordinator_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::AcpInitCoordinator>(registry, acp_init_coordinator);
  handler::add_op<proto::ops::AcpReadLastTurn>(registry);
  handler::add_op<proto::ops::AcpResetOrchestration>(registry);
  handler::add_op<proto::ops::AcpRouteNext>(registry);
  handler::add_op<proto::ops::AcpStopOrchestration>(registry);
}

}  // namespace velkor::acp
