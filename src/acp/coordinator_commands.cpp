/*
 * Carries the five coordinator commands from a window's call to the place where its sessions run.
 * Each command reads its arguments, if it takes any, and then asks for the window's route. For a
 * local window it calls the matching impl function in this process; for a remote one it builds the
 * request, sends it over the route's client and awaits the reply. Both ways give the same result:
 * null for init, stop and reset, and the JSON answer for the routing decision and the last turn.
 * The first error ends the command.
 */
#include "acp/coordinator_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/coordinator_session.h"
#include "acp/last_turn.h"
#include "acp/routing.h"
#include "acp/state.h"
#include "app/command_registry.h"
#include "app/event_sink.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"

namespace velkor::acp {

namespace {

namespace asio = boost::asio;
using app::CommandArgs;
using app::CommandCall;
using nlohmann::json;
using proto::WsResponse;
using Reply = asio::awaitable<Result<json>>;

// A required argument that CommandArgs has no reader for (a boolean, a list
// of any JSON values), with the same error texts.
template <typename T>
Result<T> required(const CommandCall& call, std::string_view key) {
  // For autoAccept of acp_route_next the text starts with "invalid args `autoAccept` for command
  // `acp_route_next`: " and the reason follows.
  auto error = [&](const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + reason;
  };
  const json& args = call.args;
  // Arguments that are not an object count as a missing field. The key is looked for first because
  // at throws when it is absent.
  if (!args.is_object() || !args.contains(key)) return Err(error(missing_field(key)));
  // The strict reader works on a document, so the single argument is turned into one first. Either
  // step can fail, and both failures name the key.
  auto document = json_document_from(args.at(std::string(key)));
  if (!document) return Err(error(document.error()));
  T value{};
  if (auto read = read_into(document->root(), value); !read) return Err(error(read.error()));
  return value;
}

// Asked for on the local path alone, so a remote window's command does not depend on an AcpState
// in this process.
Result<std::shared_ptr<AcpState>> acp_state(const CommandCall& call) {
  return call.managed<AcpState>("AcpState");
}

std::string unexpected(const CommandCall& call) {
  return "unexpected " + call.command + " response: ";
}

// Sends the request; an Ok reply gives null.
asio::awaitable<Result<json>> forward_ok(std::shared_ptr<remote::WsClient> client,
                                         proto::WsRequest request, std::string unexpected_text) {
  // The parameters are taken by value, so the coroutine owns the client, request and text while it
  // is suspended. The type argument names the kind of reply that is accepted.
  auto sending = remote::forward<WsResponse::Ok>(std::move(client), std::move(request),
                                                 std::move(unexpected_text));
  Result<WsResponse::Ok> reply = co_await std::move(sending);
  if (!reply) co_return Err(reply.error());
  co_return json(nullptr);
}

asio::awaitable<Result<json>> forward_json(std::shared_ptr<remote::WsClient> client,
                                           proto::WsRequest request, std::string unexpected_text) {
  auto sending = remote::forward<WsResponse::Json>(std::move(client), std::move(request),
                                                   std::move(unexpected_text));
  Result<WsResponse::Json> reply = co_await std::move(sending);
  if (!reply) co_return Err(reply.error());
  co_return std::move(reply->value);
}

// The body first runs when the awaitable is awaited, and it reads the call by reference, so the
// call must stay alive until the command has finished. The same holds for the other commands here.
Reply acp_init_coordinator(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto bin_name = args->optional_string("binName");
  if (!bin_name) co_return Err(bin_name.error());
  auto model = args->optional_string("model");
  if (!model) co_return Err(model.error());
  // All arguments have been read by now, so a bad one gives the same error for a local and a
  // remote window.
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = acp_state(call);
    if (!state) co_return Err(state.error());
    AcpState acp = **state;
    app::EventSink sink = app::EventSink::webview(call.app);
    // Moving the arguments is fine here because this branch returns; the remote request below
    // needs them whole.
    auto starting =
        acp_init_coordinator_impl(std::move(acp), std::move(sink), call.window, std::move(*cwd),
                                  std::move(*bin_name), std::move(*model));
    VoidResult started = co_await std::move(starting);
    if (!started) co_return Err(started.error());
    co_return json(nullptr);
  }
  // Of the fields only cwd is translated, since it is a path that has to mean something on the
  // host. The binary name and model go as given.
  proto::WsRequest request =
      proto::ops::AcpInitCoordinator{call.window, route->translate(call, *cwd), *bin_name, *model};
  auto sending = forward_ok(route->client, std::move(request), unexpected(call));
  Result<json> value = co_await std::move(sending);
  co_return value;
}

// Reads no arguments: the calling window is the whole input, so a window stops its own
// orchestration.
Reply acp_stop_orchestration(const CommandCall& call) {
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = acp_state(call);
    if (!state) co_return Err(state.error());
    AcpState acp = **state;
    // The stop ends with an event, which a local window receives through its webview; reset sends
    // none and so takes no sink.
    app::EventSink sink = app::EventSink::webview(call.app);
    auto stopping = acp_stop_orchestration_impl(std::move(acp), std::move(sink), call.window);
    VoidResult done = co_await std::move(stopping);
    if (!done) co_return Err(done.error());
    co_return json(nullptr);
  }
  proto::WsRequest request = proto::ops::AcpStopOrchestration{call.window};
  auto sending = forward_ok(route->client, std::move(request), unexpected(call));
  Result<json> value = co_await std::move(sending);
  co_return value;
}

Reply acp_reset_orchestration(const CommandCall& call) {
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = acp_state(call);
    if (!state) co_return Err(state.error());
    AcpState acp = **state;
    auto resetting = acp_reset_orchestration_impl(std::move(acp), call.window);
    VoidResult done = co_await std::move(resetting);
    if (!done) co_return Err(done.error());
    co_return json(nullptr);
  }
  proto::WsRequest request = proto::ops::AcpResetOrchestration{call.window};
  auto sending = forward_ok(route->client, std::move(request), unexpected(call));
  Result<json> value = co_await std::move(sending);
  co_return value;
}

Reply acp_route_next(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto completed = args->string("completedAgentId");
  if (!completed) co_return Err(completed.error());
  auto intent = args->string("originalIntent");
  if (!intent) co_return Err(intent.error());
  // The entries stay JSON values as they came, so their content is left to the routing function.
  auto agents = required<std::vector<json>>(call, "availableAgents");
  if (!agents) co_return Err(agents.error());
  auto auto_accept = required<bool>(call, "autoAccept");
  if (!auto_accept) co_return Err(auto_accept.error());
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = acp_state(call);
    if (!state) co_return Err(state.error());
    AcpState acp = **state;
    auto routing = acp_route_next_impl(std::move(acp), call.window, std::move(*completed),
                                       std::move(*intent), std::move(*agents), *auto_accept);
    Result<json> decision = co_await std::move(routing);
    co_return decision;
  }
  proto::WsRequest request =
      proto::ops::AcpRouteNext{call.window, *completed, *intent, *agents, *auto_accept};
  auto sending = forward_json(route->client, std::move(request), unexpected(call));
  Result<json> value = co_await std::move(sending);
  co_return value;
}

Reply acp_read_last_turn(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto agent_id = args->string("agentId");
  if (!agent_id) co_return Err(agent_id.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    // Works from the agent id and the folder alone, so this branch asks for no AcpState.
    Result<json> turn = co_await acp_read_last_turn_impl(*agent_id, *cwd);
    co_return turn;
  }
  proto::WsRequest request = proto::ops::AcpReadLastTurn{*agent_id, route->translate(call, *cwd)};
  auto sending = forward_json(route->client, std::move(request), unexpected(call));
  Result<json> value = co_await std::move(sending);
  co_return value;
}

}  // namespace

void register_coordinator_commands(app::CommandRegistry& registry) {
  registry.add_async("acp_init_coordinator", acp_init_coordinator);
  registry.add_async("acp_read_last_turn", acp_read_last_turn);
  registry.add_async("acp_reset_orchestration", acp_reset_orchestration);
  registry.add_async("acp_route_next", acp_route_next);
  registry.add_async("acp_stop_orchestration", acp_stop_orchestration);
}

}  // namespace velkor::acp
