/*
 * Maps agent-session requests to the functions that run them on the process's sessions, and adds
 * extra steps on the desktop for some commands. A handle overload unpacks its request, passes on
 * what the function needs from Services and returns that function's awaitable. Five commands first
 * go through coroutines further down, which read the request from the call and then either hand it
 * to run_op or, for some remote cases, send it themselves. Those coroutines read what they need
 * from the request before they move it on.
 */
#include "acp/commands/session_commands.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/session_init.h"
#include "acp/session_key.h"
#include "acp/session_ops.h"
#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "remote/remote_agent_sessions.h"

namespace velkor::handler {

namespace asio = boost::asio;
namespace ops = proto::ops;
using nlohmann::json;

// ---- creation ----

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpInitialize op) {
  // Starting a session is the one request here that needs the runner, next to the sessions and the
  // event sink.
  return acp::initialize_acp_session(std::move(op), services.sessions, services.sink,
                                     services.runner);
}

// ---- prompt, cancel, shutdown, liveness ----

// These hand the next request to the session over once theirs is on the
// session's channel (acp/session_ops.h).
asio::awaitable<VoidResult> handle(const Services& services, ops::AcpSendPrompt op,
                                   StreamTurn turn) {
  return acp::acp_send_prompt_impl(services.sessions, std::move(op), std::move(turn));
}

// The turn goes along as for a prompt, so that a request after the cancel waits until the cancel
// is on the session's channel.
asio::awaitable<VoidResult> handle(const Services& services, ops::AcpCancel op, StreamTurn turn) {
  return acp::acp_cancel_impl(services.sessions, std::move(op.session_key), std::move(turn));
}

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpShutdown op) {
  return acp::acp_shutdown_impl(services.sessions, std::move(op.session_key));
}

// Joins the functions that write and read a resume reply as JSON into one codec. The
// specialization has to stand before the first use that would instantiate the codec for this type,
// so keep it above the registration at the end.
template <>
struct ReplyCodec<base::AgentResumeReply>
    : RecordCodec<base::AgentResumeReply, base::agent_resume_reply_json,
                  base::read_agent_resume_reply> {};

// Only the daemon answers it: a window whose link dropped asks for what it
// missed of one of its agent sessions.
asio::awaitable<Result<base::AgentResumeReply>> handle(const Services& services,
                                                       ops::AcpResume op) {
  return acp::acp_resume_impl(services.sessions, std::move(op.session_key), op.from);
}

asio::awaitable<Result<bool>> handle(const Services& services, ops::AcpIsActive op) {
  return acp::acp_is_active_impl(services.sessions, std::move(op.session_key));
}

// Names an agent and no session key, so finding the sessions concerned is left to the function
// called.
asio::awaitable<VoidResult> handle(const Services& services, ops::AcpOnAgentUpdated op) {
  return acp::acp_on_agent_updated_impl(services.sessions, std::move(op.agent_id));
}

// ---- modes and permission answers ----

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpSetMode op, StreamTurn turn) {
  return acp::acp_set_mode_impl(services.sessions, std::move(op), std::move(turn));
}

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpSetModeAll op) {
  return acp::acp_set_mode_all_impl(services.sessions, std::move(op));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpGetSessionModes op) {
  return acp::acp_get_session_modes_impl(services.sessions, std::move(op.session_key));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpGetAnySessionModes op) {
  return acp::acp_get_any_session_modes_impl(services.sessions, std::move(op.window_prefix));
}

asio::awaitable<VoidResult> handle(const Services& services, ops::AcpAnswerPermission op) {
  return acp::acp_answer_permission_impl(services.sessions, std::move(op));
}

// ---- configuration options, model, metadata ----

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpSetConfig op,
                                     StreamTurn turn) {
  return acp::acp_set_config_impl(services.sessions, std::move(op), std::move(turn));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpSetSessionModel op,
                                     StreamTurn turn) {
  return acp::acp_set_session_model_impl(services.sessions, std::move(op), std::move(turn));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpGetSessionMeta op) {
  return acp::acp_get_session_meta_impl(services.sessions, std::move(op.session_key));
}

// ---- session lists, loading ----

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpListSessions op) {
  return acp::acp_list_sessions_impl(services.sessions, std::move(op));
}

asio::awaitable<Result<json>> handle(const Services& services, ops::AcpFindLatestSession op) {
  return acp::acp_find_latest_session_impl(services.sessions, std::move(op));
}

asio::awaitable<Result<bool>> handle(const Services& services, ops::AcpCanResume op) {
  return acp::acp_can_resume_impl(services.sessions, std::move(op.session_key));
}

// Like initialize, this is given the event sink; the other handlers in this file go without it.
asio::awaitable<Result<json>> handle(const Services& services, ops::AcpLoadSession op) {
  return acp::acp_load_session_impl(services.sessions, services.sink, std::move(op));
}

}  // namespace velkor::handler

namespace velkor::acp {

namespace {

namespace asio = boost::asio;
namespace ops = proto::ops;
using base::CommandCall;
using handler::OrderedJson;
using nlohmann::json;

// ---- commands with their own desktop side ----

// A remote window's sessions are recorded, so that a new link to the daemon
// names them again (remote/remote_agent_sessions.h).
asio::awaitable<Result<OrderedJson>> acp_initialize(const base::CommandCall& call) {
  Result<ops::AcpInitialize> op = handler::read_op<ops::AcpInitialize>(call);
  if (!op) co_return Err(op.error());
  // Worked out before run_op takes the op over. The resolved key, not the raw session_key field,
  // is what gets recorded after the start.
  const std::string key = resolve_key(op->window_label, op->session_key);
  auto running = handler::run_op<ops::AcpInitialize>(call, std::move(*op));
  Result<OrderedJson> out = co_await std::move(running);
  // A failed start is not recorded, so a later link does not name a session that never came to be.
  if (out) remote::note_remote_agent_session(call, key, true);
  co_return out;
}

// A remote window's prompt outlives a drop of the link that its session
// survives: its answer comes when the turn ends on the host.
asio::awaitable<Result<handler::OpIpcForm<ops::AcpSendPrompt>>> acp_send_prompt(
    const base::CommandCall& call) {
  Result<ops::AcpSendPrompt> op = handler::read_op<ops::AcpSendPrompt>(call);
  if (!op) co_return Err(op.error());
  auto route = remote::route_for(call);
  auto sessions = call.managed<remote::RemoteAgentSessions>("RemoteAgentSessions");
  // Three cases take the general way: no route, a local window, and no session record in this
  // process. A route error is not returned here, so the answer to it comes from run_op, which
  // still gets the whole op.
  if (!route || !route->remote() || !sessions) {
    auto running = handler::run_op<ops::AcpSendPrompt>(call, std::move(*op));
    Result<handler::OpIpcForm<ops::AcpSendPrompt>> out = co_await std::move(running);
    co_return out;
  }
  auto sending = remote::send_prompt_remote(route->client, *sessions, std::move(*op), call.turn);
  VoidResult sent = co_await std::move(sending);
  // The remote send gives a result without a value; the conversion brings it to the same form as
  // the answer of run_op above.
  co_return handler::to_ipc<void>(std::move(sent));
}

asio::awaitable<Result<handler::OpIpcForm<ops::AcpShutdown>>> acp_shutdown(
    const base::CommandCall& call) {
  Result<ops::AcpShutdown> op = handler::read_op<ops::AcpShutdown>(call);
  if (!op) co_return Err(op.error());
  // Dropped from the record before the shutdown is sent, and whatever its outcome: if the link
  // fails while the answer is awaited, the new link no longer names this session. It also has to
  // come before the op is moved, which takes the key along.
  remote::note_remote_agent_session(call, op->session_key, false);
  auto running = handler::run_op<ops::AcpShutdown>(call, std::move(*op));
  Result<handler::OpIpcForm<ops::AcpShutdown>> out = co_await std::move(running);
  co_return out;
}

// The key is used exactly as given, and another window's key answers null
// without asking anyone: those sessions are not this window's to inspect.
asio::awaitable<Result<OrderedJson>> acp_get_session_meta(const base::CommandCall& call) {
  Result<ops::AcpGetSessionMeta> op = handler::read_op<ops::AcpGetSessionMeta>(call);
  if (!op) co_return Err(op.error());
  // This is a success that holds null, not an error. It has to come before run_op, which would
  // pass the request on.
  if (!key_visible_to_window(op->session_key, call.window)) co_return OrderedJson(nullptr);
  auto running = handler::run_op<ops::AcpGetSessionMeta>(call, std::move(*op));
  Result<OrderedJson> out = co_await std::move(running);
  co_return out;
}

// Besides the daemon's Json answer, an Ok reply (the model taken, with no
// option list to show) reads as null.
asio::awaitable<Result<OrderedJson>> acp_set_session_model(const base::CommandCall& call) {
  Result<ops::AcpSetSessionModel> op = handler::read_op<ops::AcpSetSessionModel>(call);
  if (!op) co_return Err(op.error());
  auto route = remote::route_for(call);
  // A route error ends the command here, unlike in acp_send_prompt, because the remote branch
  // below uses the route's client.
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto running = handler::run_op<ops::AcpSetSessionModel>(call, std::move(*op));
    Result<OrderedJson> out = co_await std::move(running);
    co_return out;
  }
  // The local branch has returned by now, so the op is still whole. This path calls the daemon
  // itself because it has to look at the kind of reply before it is converted to JSON.
  proto::WsRequest request = std::move(*op);
  auto calling = route->client->call(std::move(request), call.turn);
  Result<proto::WsResponse> reply = co_await std::move(calling);
  if (!reply) co_return Err(reply.error());
  // Tested ahead of the conversion below, which asks for a JSON value; any other kind of reply
  // goes on to from_wire.
  if (std::holds_alternative<proto::WsResponse::Ok>(reply->value)) co_return OrderedJson(nullptr);
  co_return handler::to_ipc<json>(handler::from_wire<json>(std::move(*reply), call.command));
}

}  // namespace

// A request type alone leaves the command to the general path and its handle overload, while a
// second argument puts one of the coroutines above in front. AcpResume goes through add_served_op
// because it is answered by the daemon and is not one of a window's IPC commands.
void register_session_commands(base::CommandRegistry& registry) {
  handler::add_op<ops::AcpInitialize>(registry, acp_initialize);
  handler::add_op<ops::AcpSendPrompt>(registry, acp_send_prompt);
  handler::add_op<ops::AcpCancel>(registry);
  handler::add_op<ops::AcpShutdown>(registry, acp_shutdown);
  handler::add_op<ops::AcpIsActive>(registry);
  handler::add_served_op<ops::AcpResume>(registry);
  handler::add_op<ops::AcpOnAgentUpdated>(registry);
  handler::add_op<ops::AcpSetMode>(registry);
  handler::add_op<ops::AcpSetModeAll>(registry);
  handler::add_op<ops::AcpGetSessionModes>(registry);
  handler::add_op<ops::AcpGetAnySessionModes>(registry);
  handler::add_op<ops::AcpAnswerPermission>(registry);
  handler::add_op<ops::AcpSetConfig>(registry);
  handler::add_op<ops::AcpSetSessionModel>(registry, acp_set_session_model);
  handler::add_op<ops::AcpGetSessionMeta>(registry, acp_get_session_meta);
  handler::add_op<ops::AcpListSessions>(registry);
  handler::add_op<ops::AcpFindLatestSession>(registry);
  handler::add_op<ops::AcpCanResume>(registry);
  handler::add_op<ops::AcpLoadSession>(registry);
}

}  // namespace velkor::acp
