// One table for every forwarded command: each request of proto/op_list.inc
// has one handler,
//
//   boost::asio::awaitable<Result<T>> handle(const Services&, proto::ops::X);
//
// defined by the subsystem that owns it in its `commands/` folder (a handler
// that drives only the workflow engine takes `WorkflowEngine` in place of
// `const Services&`, and runs only where the process has one), and
// `add_op<X>(registry)` makes both of its users from that one handler:
//   - the desktop command named in op_list.inc, which reads the request from
//     the call's arguments (each from its source), runs the handler here in
//     local mode, or in remote mode translates the request's paths, sends it
//     to the daemon and accepts only the reply kind `T` travels as;
//   - the daemon's serving of the request (`CommandRegistry::serve`), which
//     runs the same handler and turns its result into the reply.
// `T` decides the reply on both sides (handler/reply_codec.h). A command that
// needs a check of its own before the generic path reads its request with
// `read_op` and finishes with `run_op`.
//
// A request marked VELKOR_ORDERED in op_list.inc keeps its order on its
// stream (base/command_registry.h): on both sides its handler runs once the
// requests before it on the stream have handed their ordered step over, and
// lets the next one go when it returns. A handler whose ordered step ends
// before its work does (a prompt is handed to its agent, then its turn runs)
// takes the turn as a third argument,
//
//   boost::asio::awaitable<Result<T>> handle(const Services&, proto::ops::X, StreamTurn);
//
// and calls `done` on it once that step is handed over. A request forwarded
// to the daemon hands its step over once it is on the link (remote/ws_client.h).
//
// Every handler is declared in this framework's namespace, velkor::handler,
// not in its folder's: the templates below call `handle` unqualified and find
// the overloads by argument-dependent lookup on `Services` or
// `WorkflowEngine` (the requests live in velkor::proto, so their namespace
// does not help). So a file of a `commands/` folder opens velkor::handler for
// its handle overloads and the `ReplyCodec`s of their answers: the one place
// outside this folder that declares this namespace.
//
// Handlers run on the async runtime; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/reply_codec.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/result.h"

namespace velkor::handler {

// The position of `T` among the alternatives of `Variant`; their count when
// it is not one of them.
template <typename T, typename Variant>
struct IndexIn;
template <typename T, typename... Ts>
struct IndexIn<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool is[] = {std::is_same_v<T, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (is[i]) return i;
    }
    return sizeof...(Ts);
  }();
};

template <typename Op>
struct OpIndex : IndexIn<Op, proto::WsRequest::Op> {
  static_assert(OpIndex::value < proto::kOpCount, "not a request of op_list.inc");
};

template <typename Op>
inline constexpr std::size_t op_index = OpIndex<Op>::value;

// Whether the handler of `Op` takes the workflow engine rather than the
// services.
template <typename Op>
concept DrivesEngine = requires(WorkflowEngine engine, Op op) {
  handle(engine, std::move(op));
};

// Whether the handler of `Op` takes its place in its stream's line and lets
// the next request go itself.
template <typename Op>
concept TakesTurn = requires(const Services& services, Op op, StreamTurn turn) {
  handle(services, std::move(op), std::move(turn));
};

// The awaitable the handler of `Op` returns.
template <typename Op>
struct HandlerOf {
  using type = decltype(handle(std::declval<const Services&>(), std::declval<Op>()));
};
template <DrivesEngine Op>
struct HandlerOf<Op> {
  using type = decltype(handle(std::declval<WorkflowEngine>(), std::declval<Op>()));
};
template <TakesTurn Op>
struct HandlerOf<Op> {
  using type = decltype(handle(std::declval<const Services&>(), std::declval<Op>(),
                               std::declval<StreamTurn>()));
};

// What the handler of `Op` answers with.
template <typename Op>
using Answer = typename HandlerOf<Op>::type::value_type::value_type;

// Runs the handler of `Op` with what it takes: the services, or the workflow
// engine once `Services::engine()` has found one (kNoOrchestrator otherwise),
// and the request's turn, whose next request goes once the handler has
// handed its ordered step over (by the end of the handler at the latest).
template <typename Op>
boost::asio::awaitable<Result<Answer<Op>>> run_handler(const Services& services, Op op,
                                                       StreamTurn turn = {}) {
  if constexpr (DrivesEngine<Op>) {
    Result<WorkflowEngine> engine = services.engine();
    if (!engine) co_return Err(engine.error());
    auto running = handle(*engine, std::move(op));
    Result<Answer<Op>> answer = co_await std::move(running);
    turn.done();
    co_return answer;
  } else if constexpr (TakesTurn<Op>) {
    auto running = handle(services, std::move(op), turn);
    Result<Answer<Op>> answer = co_await std::move(running);
    turn.done();
    co_return answer;
  } else {
    auto running = handle(services, std::move(op));
    Result<Answer<Op>> answer = co_await std::move(running);
    turn.done();
    co_return answer;
  }
}

// The index in `WsResponse::Value` of the kind an answer of type `T` travels as.
template <typename T>
inline constexpr std::size_t reply_kind_of = IndexIn<WireKind<T>, proto::WsResponse::Value>::value;

// Fills the request's fields from the call: each argument from its source,
// in written order; the first that fails gives the argument error.
VoidResult read_op_fields(const base::CommandCall& call, const proto::OpDescriptor& op,
                          void* fields);
// The key of the stream line a call of `op` keeps its order in, read from
// its arguments as `read_op` reads them (its session key resolved for the
// calling window); none for an operation in no order.
std::optional<std::string> call_stream(const base::CommandCall& call,
                                       const proto::OpDescriptor& op);
// Translates the request's path arguments to the host's (remote mode).
void translate_op_paths(const remote::Route& route, const base::CommandCall& call,
                        const proto::OpDescriptor& op, void* fields);
// The services of this process, or why they are missing.
Result<std::shared_ptr<Services>> services_of(const base::CommandCall& call);

template <typename Op>
Result<Op> read_op(const base::CommandCall& call) {
  Op op{};
  if (auto read = read_op_fields(call, proto::op_table()[op_index<Op>], &op); !read) {
    return Err(std::move(read.error()));
  }
  return op;
}

// What the desktop command of `Op` replies to the page with.
template <typename Op>
using OpIpcForm = IpcForm<Answer<Op>>;

// A desktop command of `Op`: an `OrderedAsyncCommand`, or a
// `TextAsyncCommand` where the answer reaches the page as written text.
template <typename Op>
using OpDesktopCommand =
    std::function<boost::asio::awaitable<Result<OpIpcForm<Op>>>(const base::CommandCall&)>;

// Runs the request here or on the daemon, by the calling window's mode.
template <typename Op>
boost::asio::awaitable<Result<OpIpcForm<Op>>> run_op(const base::CommandCall& call, Op op) {
  using T = Answer<Op>;
  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (!route->remote()) {
    auto services = services_of(call);
    if (!services) co_return Err(services.error());
    auto running = run_handler(**services, std::move(op), call.turn);
    Result<T> answer = co_await std::move(running);
    co_return to_ipc<T>(std::move(answer));
  }
  translate_op_paths(*route, call, proto::op_table()[op_index<Op>], &op);
  proto::WsRequest request = std::move(op);
  auto calling = route->client->call(std::move(request), call.turn);
  Result<proto::WsResponse> reply = co_await std::move(calling);
  if (!reply) co_return Err(reply.error());
  Result<T> answer = from_wire<T>(std::move(*reply), call.command);
  co_return to_ipc<T>(std::move(answer));
}

template <typename Op>
boost::asio::awaitable<Result<OpIpcForm<Op>>> op_command(const base::CommandCall& call) {
  Result<Op> op = read_op<Op>(call);
  if (!op) co_return Err(op.error());
  auto running = run_op<Op>(call, std::move(*op));
  Result<OpIpcForm<Op>> out = co_await std::move(running);
  co_return out;
}

// The daemon's side: the same handler, its result as the reply.
template <typename Op>
boost::asio::awaitable<proto::WsResponse> serve_op(base::ServeWith with, proto::WsRequest request,
                                                   StreamTurn turn) {
  using T = Answer<Op>;
  const Services& services = with.get<Services>();
  auto running = run_handler(services, std::get<Op>(std::move(request.op)), std::move(turn));
  Result<T> answer = co_await std::move(running);
  co_return to_wire<T>(std::move(answer));
}

// Registers the request's desktop command (under its name in op_list.inc;
// `desktop` replaces the generic one where a command needs its own checks)
// and its serving in the daemon.
template <typename Op>
void add_op(base::CommandRegistry& registry, OpDesktopCommand<Op> desktop = op_command<Op>) {
  const proto::OpDescriptor& op = proto::op_table()[op_index<Op>];
  const bool desktop_command = static_cast<bool>(desktop) && !op.command.empty();
  registry.add_op(op_index<Op>, std::move(desktop), &serve_op<Op>, reply_kind_of<Answer<Op>>);
  if (desktop_command && !op.stream.empty()) {
    registry.order_by(op.command, [](const base::CommandCall& call) {
      return call_stream(call, proto::op_table()[op_index<Op>]);
    });
  }
}

// Only the daemon's serving: the desktop command is written by hand.
template <typename Op>
void add_served_op(base::CommandRegistry& registry) {
  registry.add_op(op_index<Op>, OpDesktopCommand<Op>(), &serve_op<Op>, reply_kind_of<Answer<Op>>);
}

}  // namespace velkor::handler
