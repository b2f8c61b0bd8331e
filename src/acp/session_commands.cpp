/*
 * Answers the window's session commands with JSON, either through a body in this process or
 * through a daemon reached over a client connection. A handler first reads its arguments and
 * settles which session or window is meant, then asks `route_for` which side serves the call.
 * Locally it copies the managed `AcpState` and awaits an `_impl` body; remotely it packs the same
 * values into a `proto::ops` request for `to_daemon`, which lets through only the reply kinds
 * named for that command. Both ways end in a `Result<Json>`, with null where there is nothing to
 * report, and the first failing step ends the handler with its error. The handlers become callable
 * once `register_session_commands` has bound them to their names.
 */
#include "acp/session_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/runner.h"
#include "acp/session_init.h"
#include "acp/session_key.h"
#include "acp/session_ops.h"
#include "acp/state.h"
#include "app/command_registry.h"
#include "app/event_sink.h"
#include "proto/messages.h"
#include "remote/forward.h"

namespace velkor::acp {

namespace {

namespace asio = boost::asio;
using app::CommandArgs;
using app::CommandCall;
using proto::WsResponse;
using remote::route_for;
using remote::WsClient;
using Json = nlohmann::json;
using Reply = asio::awaitable<Result<Json>>;

// Dereferences the Result and then the managed handle, and returns a copy of the state. A handler
// can therefore move its copy into a body while the managed one stays in place for the next
// command.
Result<AcpState> local_state(const CommandCall& call) {
  auto state = call.managed<AcpState>("AcpState");
  if (!state) return Err(state.error());
  return **state;
}

// One overload for each reply kind that can count as success; `accept` picks among them by type. A
// kind named in `Wanted` without an overload here does not compile.
Json value_of(WsResponse::Ok) { return nullptr; }
Json value_of(WsResponse::Bool reply) { return reply.value; }
Json value_of(WsResponse::Json reply) { return std::move(reply.value); }

// The reply's value when it is one of `Wanted` (Ok as null); an Err reply's
// message; otherwise "unexpected {command} response: {reply}".
template <typename... Wanted>
Result<Json> accept(Result<WsResponse> reply, const std::string& command) {
  // Failure comes in two layers: the call itself may fail, or it may succeed and carry an Err
  // reply. Both are ruled out before the wanted kinds are tried, so the daemon's own message
  // reaches the caller instead of the "unexpected" text.
  if (!reply) return Err(reply.error());
  if (auto* error = std::get_if<WsResponse::Err>(&reply->value)) return Err(error->message);
  // An optional, not a plain Json, because an Ok reply becomes null: a null that was matched must
  // stay distinct from no match at all.
  std::optional<Json> out;
  (
      [&] {
        // The fold tries the wanted kinds from left to right. With Ok and Json wanted and a Json
        // reply, the first step finds nothing and the second moves the value out; `!out` keeps any
        // later step from replacing it.
        if (auto* wanted = std::get_if<Wanted>(&reply->value); wanted && !out) {
          out = value_of(std::move(*wanted));
        }
      }(),
      ...);
  // The reply is moved from only on a match, so it is still whole here and can be described in the
  // message.
  if (!out) return Err("unexpected " + command + " response: " + proto::diagnostic_text(*reply));
  return std::move(*out);
}

// The request is a named value (see "g++ 12 and co_await" in the README).
template <typename... Wanted>
Reply to_daemon(std::shared_ptr<WsClient> client, proto::WsRequest request, std::string command) {
  // Client, request and command are taken by value, so the coroutine frame owns them across the
  // suspension. The shared pointer keeps the client alive until the reply is in, whatever happens
  // to the route it came from.
  Result<WsResponse> reply = co_await client->call(std::move(request));
  co_return accept<Wanted...>(std::move(reply), command);
}

// Gives a body without a result the same answer an Ok reply yields on the remote side: null on
// success, the error otherwise.
Result<Json> unit(const VoidResult& result) {
  if (!result) return Err(result.error());
  return Json(nullptr);
}

// An optional list argument: missing or null means none.
Result<std::optional<std::vector<std::string>>> optional_strings(const CommandCall& call,
                                                                 const CommandArgs& args,
                                                                 const char* key) {
  // The order matters: `[]` on a const json object with an absent key is undefined behavior, so
  // `contains` has to come first. For "allowedTools", both `{}` and `{"allowedTools": null}` stop
  // here, while `{"allowedTools": []}` goes on to `strings`.
  if (!call.args.is_object() || !call.args.contains(key) || call.args[key].is_null()) {
    // A success holding an empty optional. Callers test the outer Result for a malformed list and
    // pass the inner optional on, so "not given" is never reported as an error.
    return std::optional<std::vector<std::string>>();
  }
  auto list = args.strings(key);
  if (!list) return Err(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// The function-local static is built on the first call, which C++ guarantees to happen once even
// with concurrent callers. Every local session creation shares this runner; `RealAcpRunner` has no
// fields, so there is no state in it to guard.
std::shared_ptr<AcpRunner> real_runner() {
  static const std::shared_ptr<AcpRunner> runner = std::make_shared<RealAcpRunner>();
  return runner;
}

// Reads "sessionKey" (optional or required) and resolves it for the window.
Result<std::string> session_key(const CommandCall& call, const CommandArgs& args, bool required) {
  // `required` decides only what an absent key means. When it is set, a failed read ends the
  // lookup here; otherwise the absence travels on as an empty optional for `resolve_key` to settle
  // with the window.
  std::optional<std::string> key;
  if (required) {
    auto given = args.string("sessionKey");
    if (!given) return Err(given.error());
    key = std::move(*given);
  } else {
    auto given = args.optional_string("sessionKey");
    if (!given) return Err(given.error());
    key = std::move(*given);
  }
  // A key that was given passes through here too, required or not, so callers must use the
  // returned key and not the raw argument.
  return resolve_key(call.window, key);
}

// ---- creation ----

Reply acp_initialize(const CommandCall& call) {
  // `call` is a reference, and an asio awaitable starts running only when it is awaited, so the
  // caller must keep the call alive until the handler has finished. This holds for all handlers
  // here. Unlike most of them, this one does not resolve the key: it hands on the raw key together
  // with the window.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  // `names`, `fields` and the binding below line up by position alone: index 3 reads "binName"
  // into `fields[3]`, which is then called `bin_name`. All nine have the same type, so a swapped
  // pair would compile and silently exchange two settings.
  std::optional<std::string> fields[9];
  const char* names[9] = {"sessionKey",       "cwd",       "model",
                          "binName",          "provider",  "systemPrompt",
                          "systemPromptMode", "webSearch", "configMd"};
  // Stops at the first argument that cannot be read, in the order of `names`. An absent one is no
  // failure and leaves its field empty.
  for (int i = 0; i < 9; ++i) {
    auto value = args->optional_string(names[i]);
    if (!value) co_return Err(value.error());
    fields[i] = std::move(*value);
  }
  // Binds by reference, so the moves into `init` below empty the array's strings. The number of
  // names must equal the array's size or the code does not compile.
  auto& [key, cwd, model, bin_name, provider, system_prompt, system_prompt_mode, web_search,
         config_md] = fields;
  auto allowed = optional_strings(call, *args, "allowedTools");
  if (!allowed) co_return Err(allowed.error());
  auto auto_approve = optional_strings(call, *args, "autoApproveTools");
  if (!auto_approve) co_return Err(auto_approve.error());
  // Positional again, but in the operation's own field order, which differs from the reading
  // order: `model` comes before `cwd` here and after it in `names`.
  proto::ops::AcpInitialize init{
      call.window,          std::move(key),           std::move(model),
      std::move(cwd),       std::move(system_prompt), std::move(bin_name),
      std::move(*allowed),  std::move(*auto_approve), std::move(system_prompt_mode),
      std::move(config_md), std::move(provider),      std::move(web_search)};
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    app::EventSink sink = app::EventSink::webview(call.app);
    // The awaitable is created in this statement and first runs in the next, when the temporary
    // pointer from `real_runner()` is already gone. `initialize_acp_session` must therefore take
    // that parameter by value; a reference would dangle.
    auto creating =
        initialize_acp_session(std::move(init), std::move(*state), std::move(sink), real_runner());
    Result<Json> created = co_await std::move(creating);
    co_return created;
  }
  // The directory and `configMd` are rewritten for the daemon's side; the local branch uses them
  // as given. Absent values stay absent. This has to happen before `init` is moved into the
  // request.
  if (init.cwd) init.cwd = route->translate(call, *init.cwd);
  if (init.config_md) init.config_md = route->translate(call, *init.config_md);
  proto::WsRequest request = std::move(init);
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

// ---- prompt, cancel, shutdown, liveness ----

Reply acp_send_prompt(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  // The key may be left out here, in which case the window decides the session.
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto message = args->string("message");
  if (!message) co_return Err(message.error());
  // The route is looked up only after all arguments have been read, so a malformed call fails with
  // the same error whether the session is local or remote.
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    VoidResult sent = co_await acp_send_prompt_impl(std::move(*state), *key, std::move(*message));
    co_return unit(sent);
  }
  proto::WsRequest request = proto::ops::AcpSendPrompt{*key, std::move(*message)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Ok>(route->client, std::move(request), call.command);
  co_return result;
}

// The commands that take only a session key: the local body's answer (null
// for none), or the daemon's reply of kind `Wanted`; `Required`: the key must be
// given rather than resolved.
template <typename Op, typename Wanted, bool Required, typename T,
          asio::awaitable<Result<T>> (*Body)(AcpState, std::string)>
Reply key_only(const CommandCall& call) {
  // Everything that differs between these commands is a template argument, so each instantiation
  // is a plain function that can be registered like a handwritten handler. `T` is what the body's
  // Result holds and `Wanted` the matching daemon reply; the two must agree for both sides to
  // answer alike.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, Required);
  if (!key) co_return Err(key.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<T> answer = co_await Body(std::move(*state), *key);
    if (!answer) co_return Err(answer.error());
    // Must be `if constexpr`: a void Result has no value to convert, so the other branch may not
    // even be instantiated for it. With `bool`, a local true becomes JSON true, just as a Bool
    // reply does in `value_of`.
    if constexpr (std::is_void_v<T>) {
      co_return Json(nullptr);
    } else {
      co_return Json(*answer);
    }
  }
  proto::WsRequest request = Op{*key};
  Result<Json> result = co_await to_daemon<Wanted>(route->client, std::move(request), call.command);
  co_return result;
}

// Goes by agent, not by session: neither a session key nor the window is passed on, so the body or
// daemon has only the agent id to find what is affected.
Reply acp_on_agent_updated(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto agent_id = args->string("agentId");
  if (!agent_id) co_return Err(agent_id.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    VoidResult done = co_await acp_on_agent_updated_impl(std::move(*state), std::move(*agent_id));
    co_return unit(done);
  }
  proto::WsRequest request = proto::ops::AcpOnAgentUpdated{std::move(*agent_id)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Ok>(route->client, std::move(request), call.command);
  co_return result;
}

// ---- modes and permission answers ----

Reply acp_set_mode(const CommandCall& call) {
  // The mode id is handed on as given. Nothing here compares it with the modes the session offers,
  // so a refusal has to come from the body or the daemon.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto mode_id = args->string("modeId");
  if (!mode_id) co_return Err(mode_id.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    VoidResult set = co_await acp_set_mode_impl(std::move(*state), *key, std::move(*mode_id));
    co_return unit(set);
  }
  proto::WsRequest request = proto::ops::AcpSetMode{*key, std::move(*mode_id)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Ok>(route->client, std::move(request), call.command);
  co_return result;
}

// Addresses sessions by the window's key prefix instead of a single key. The prefix is worked out
// on this side for both routes, so the daemon receives the finished prefix and not the window's
// label.
Reply acp_set_mode_all(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto mode_id = args->string("modeId");
  if (!mode_id) co_return Err(mode_id.error());
  std::string prefix = window_prefix(call.window);
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    VoidResult done =
        co_await acp_set_mode_all_impl(std::move(*state), std::move(prefix), std::move(*mode_id));
    co_return unit(done);
  }
  proto::WsRequest request = proto::ops::AcpSetModeAll{std::move(prefix), std::move(*mode_id)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Ok>(route->client, std::move(request), call.command);
  co_return result;
}

// The key must be given; a missing one is not filled in from the window. The body already returns
// JSON, so its Result is passed back whole, error included, with no need for `unit`.
Reply acp_get_session_modes(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, true);
  if (!key) co_return Err(key.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> value = co_await acp_get_session_modes_impl(std::move(*state), *key);
    co_return value;
  }
  proto::WsRequest request = proto::ops::AcpGetSessionModes{*key};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

// Takes no session key: the window's prefix tells the body or the daemon which sessions may
// answer. The argument object is still checked, so a call that `CommandArgs::of` rejects fails
// here as it does elsewhere.
Reply acp_get_any_session_modes(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  std::string prefix = window_prefix(call.window);
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> value =
        co_await acp_get_any_session_modes_impl(std::move(*state), std::move(prefix));
    co_return value;
  }
  proto::WsRequest request = proto::ops::AcpGetAnySessionModes{std::move(prefix)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

// Requires the key, so an answer that names no session is an error and does not land on whichever
// session the window would resolve to.
Reply acp_answer_permission(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, true);
  if (!key) co_return Err(key.error());
  auto option_id = args->string("optionId");
  if (!option_id) co_return Err(option_id.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    VoidResult answered =
        co_await acp_answer_permission_impl(std::move(*state), *key, std::move(*option_id));
    co_return unit(answered);
  }
  proto::WsRequest request = proto::ops::AcpAnswerPermission{*key, std::move(*option_id)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Ok>(route->client, std::move(request), call.command);
  co_return result;
}

// ---- configuration options, model, metadata ----

Reply acp_set_config(const CommandCall& call) {
  // Both `configId` and `value` must be strings. Success carries JSON from the body or the daemon,
  // so an Ok reply, enough for `acp_set_mode`, would be reported as unexpected here.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto config_id = args->string("configId");
  if (!config_id) co_return Err(config_id.error());
  auto value = args->string("value");
  if (!value) co_return Err(value.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> result = co_await acp_set_config_impl(std::move(*state), *key,
                                                       std::move(*config_id), std::move(*value));
    co_return result;
  }
  proto::WsRequest request =
      proto::ops::AcpSetConfig{*key, std::move(*config_id), std::move(*value)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

Reply acp_set_session_model(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto config_id = args->string("configId");
  if (!config_id) co_return Err(config_id.error());
  auto value = args->string("value");
  if (!value) co_return Err(value.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> result = co_await acp_set_session_model_impl(
        std::move(*state), *key, std::move(*config_id), std::move(*value));
    co_return result;
  }
  proto::WsRequest request =
      proto::ops::AcpSetSessionModel{*key, std::move(*config_id), std::move(*value)};
  // The one command that accepts two reply kinds: Ok arrives as null and Json as its value. Code
  // that uses the answer must be ready for null even though the model was set.
  Result<Json> result = co_await to_daemon<WsResponse::Ok, WsResponse::Json>(
      route->client, std::move(request), call.command);
  co_return result;
}

Reply acp_get_session_meta(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  // Read directly and not through `session_key`, so the key is neither defaulted nor resolved. The
  // visibility check below takes over the window scoping; a foreign key gets null, not an error,
  // before any route is looked up.
  auto key = args->string("sessionKey");
  if (!key) co_return Err(key.error());
  // Another window's sessions are not this window's to inspect.
  if (!key_visible_to_window(*key, call.window)) co_return Json(nullptr);
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> value = co_await acp_get_session_meta_impl(std::move(*state), std::move(*key));
    co_return value;
  }
  proto::WsRequest request = proto::ops::AcpGetSessionMeta{std::move(*key)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

// ---- session lists, loading ----

template <typename Op, asio::awaitable<Result<Json>> (*Body)(AcpState, std::string, std::string)>
Reply key_and_cwd(const CommandCall& call) {
  // Unlike in `acp_initialize`, the directory is mandatory here. `Op` and `Body` must belong to
  // the same command, since one serves the remote branch and the other the local one.
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> result = co_await Body(std::move(*state), *key, std::move(*cwd));
    co_return result;
  }
  // Only the remote branch translates the directory. `Op` is filled by position with key first and
  // directory second, so any operation used with this template needs that field order.
  proto::WsRequest request = Op{*key, route->translate(call, *cwd)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

// Works with two identities: `sessionKey` is resolved for the window, while `targetSessionId` is
// passed on exactly as given. They travel next to each other as strings, so their order in the
// calls below matters.
Reply acp_load_session(const CommandCall& call) {
  auto args = CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto key = session_key(call, *args, false);
  if (!key) co_return Err(key.error());
  auto target = args->string("targetSessionId");
  if (!target) co_return Err(target.error());
  auto cwd = args->string("cwd");
  if (!cwd) co_return Err(cwd.error());
  auto route = route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto state = local_state(call);
    if (!state) co_return Err(state.error());
    Result<Json> result = co_await acp_load_session_impl(std::move(*state), *key,
                                                         std::move(*target), std::move(*cwd));
    co_return result;
  }
  // Of the three values only the directory means something different on the daemon's side and is
  // translated; the key and the target id go out unchanged.
  proto::WsRequest request =
      proto::ops::AcpLoadSession{*key, std::move(*target), route->translate(call, *cwd)};
  Result<Json> result =
      co_await to_daemon<WsResponse::Json>(route->client, std::move(request), call.command);
  co_return result;
}

}  // namespace

// Ties each command name to its handler. For the templated ones the operation, reply kind, key
// rule and local body are chosen here, so a mismatch between the two routes would arise in this
// list and not in the handlers.
void register_session_commands(app::CommandRegistry& registry) {
  registry.add_async("acp_initialize", acp_initialize);
  registry.add_async("acp_send_prompt", acp_send_prompt);
  // The `false` makes the session key optional, and `void` means the body has nothing to report,
  // so success is null on both routes.
  registry.add_async("acp_cancel",
                     key_only<proto::ops::AcpCancel, WsResponse::Ok, false, void, acp_cancel_impl>);
  registry.add_async(
      "acp_shutdown",
      key_only<proto::ops::AcpShutdown, WsResponse::Ok, false, void, acp_shutdown_impl>);
  // A `bool` body is paired with a Bool reply, so the caller gets a JSON boolean from either side.
  registry.add_async(
      "acp_is_active",
      key_only<proto::ops::AcpIsActive, WsResponse::Bool, false, bool, acp_is_active_impl>);
  registry.add_async("acp_on_agent_updated", acp_on_agent_updated);
  registry.add_async("acp_set_mode", acp_set_mode);
  registry.add_async("acp_set_mode_all", acp_set_mode_all);
  registry.add_async("acp_get_session_modes", acp_get_session_modes);
  registry.add_async("acp_get_any_session_modes", acp_get_any_session_modes);
  registry.add_async("acp_answer_permission", acp_answer_permission);
  registry.add_async("acp_set_config", acp_set_config);
  registry.add_async("acp_set_session_model", acp_set_session_model);
  registry.add_async("acp_get_session_meta", acp_get_session_meta);
  registry.add_async("acp_list_sessions",
                     key_and_cwd<proto::ops::AcpListSessions, acp_list_sessions_impl>);
  registry.add_async("acp_find_latest_session",
                     key_and_cwd<proto::ops::AcpFindLatestSession, acp_find_latest_session_impl>);
  // Differs from `acp_is_active` only in its `true`: the key must be given, so the question is not
  // answered for a session the caller did not name.
  registry.add_async(
      "acp_can_resume",
      key_only<proto::ops::AcpCanResume, WsResponse::Bool, true, bool, acp_can_resume_impl>);
  registry.add_async("acp_load_session", acp_load_session);
}

}  // namespace velkor::acp
