// The IPC command dispatcher: a table that binds each command name, matched
// exactly, to its handler, and the reading of a call's JSON arguments.
//
// Synchronous commands run inside `dispatch` and reply before it returns;
// asynchronous ones are started as detached tasks on the call's executor
// (the async runtime) and reply from there. Every handler replies exactly
// once: a success value as JSON, a failure as its message (a JSON string).
// A handler that answers with records returns `nlohmann::ordered_json`, and
// the reply keeps each record's declared key order up to the page; generic
// values (`nlohmann::json`) reach it with their keys sorted. A handler whose
// answer is too large to build as a value returns `JsonText`, written
// straight from its records, and the page gets that text as it stands.
// Each subsystem lists its commands in one `register_*_commands` function in
// its own folder; `build_command_registry` (app/commands/all_commands.h)
// calls them all.
//
// The registry is also the ordering point of the requests whose order is
// their meaning (the writes to one terminal, the prompts and cancels of one
// agent session, the writes to one file): a call of a command ordered by a
// stream (`order_by`; every request of op_list.inc marked VELKOR_ORDERED)
// takes its place in that stream's line as it is dispatched, before its task
// starts, and its task begins only once the calls before it in the line have
// handed their ordered step over (util/stream_order.h). The daemon's
// requests take theirs with `arrive`, as its connection reads them.
//
// The table is filled at start-up and read-only afterwards, so `dispatch`
// may be called from any thread. The desktop framework's calls reach it
// through `dispatch_invocation` (app/command_invocation.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/proto_fwd.h"
#include "shell/app.h"
#include "shell/state.h"
#include "util/json/call_args.h"
#include "util/json/text_writer.h"
#include "util/result.h"
#include "util/stream_order.h"

namespace velkor::base {

// What the daemon serves a request with: the services of the handler
// framework above this layer, which registers the serving functions and is
// the only one to look inside. The registry passes it through untouched.
// Holds a reference: the services outlive the serving, as any argument
// taken by reference.
class ServeWith {
 public:
  template <typename Services>
  ServeWith(const Services& services)  // NOLINT: implicit on purpose
      : services_(&services), type_(&typeid(Services)) {}

  // The services, as the type they were passed as; asking for another type
  // is a programming error (std::logic_error).
  template <typename Services>
  const Services& get() const {
    if (*type_ != typeid(Services)) throw std::logic_error("served with other services");
    return *static_cast<const Services*>(services_);
  }

 private:
  const void* services_;
  const std::type_info* type_;
};

// The daemon's serving of one request (handler/op_command.h), with its
// place in the line of the stream it addresses (`CommandRegistry::arrive`),
// its turn come.
using ServeOp = boost::asio::awaitable<proto::WsResponse> (*)(ServeWith, proto::WsRequest,
                                                              StreamTurn);

// The reply side of one call; copies share it. Only the first `send` or
// `send_text` counts.
class CommandReply {
 public:
  using Sink = std::function<void(const Result<nlohmann::ordered_json>&)>;
  // Takes a success written as JSON text (ASCII only) as it stands.
  using TextSink = std::function<void(JsonText)>;

  CommandReply() = default;
  explicit CommandReply(Sink sink, TextSink text_sink = {});

  void send(Result<nlohmann::ordered_json> result) const;
  // A success goes to the text sink; without one, the text is read back
  // into a value for the sink (as tests read replies). A failure goes to
  // the sink.
  void send_text(Result<JsonText> result) const;
  bool sent() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One call: what the web view sent, who sent it, and what a handler may use.
struct CommandCall {
  std::string command;
  nlohmann::json args;  // an object with camelCase keys
  std::string window;   // label of the calling window
  CommandReply reply;
  shell::AppHandle app;  // empty where no desktop runs (tests)
  std::shared_ptr<shell::StateManager> state;
  boost::asio::any_io_executor executor;
  // The call's place in the line of the stream it addresses, its turn come
  // when the handler runs; a handler lets the next call go (`done`) once
  // its ordered step is handed over, else the dispatcher does when the
  // handler returns. None for a call in no order.
  StreamTurn turn;

  // A managed state object, or the error that it is not registered.
  template <typename T>
  Result<std::shared_ptr<T>> managed(std::string_view type_name) const {
    std::shared_ptr<T> value = state ? state->try_get<T>() : nullptr;
    if (!value) return Err("state not managed: " + std::string(type_name));
    return value;
  }
};

// Reads a call's arguments by key (util/json/call_args.h). A missing or
// ill-typed argument gives the argument error "invalid args `key` for
// command `name`: <reader's text>", e.g. "missing field `url`" or "invalid
// type: integer `1`, expected a string".
class CommandArgs : public CallArgs {
 public:
  static Result<CommandArgs> of(const CommandCall& call);

 private:
  explicit CommandArgs(CallArgs args) : CallArgs(std::move(args)) {}
};

using SyncCommand = std::function<Result<nlohmann::json>(const CommandCall&)>;
// The call outlives the returned task.
using AsyncCommand =
    std::function<boost::asio::awaitable<Result<nlohmann::json>>(const CommandCall&)>;
// An asynchronous command whose result keeps its key order.
using OrderedAsyncCommand =
    std::function<boost::asio::awaitable<Result<nlohmann::ordered_json>>(const CommandCall&)>;
// An asynchronous command whose result is JSON text written beforehand.
using TextAsyncCommand =
    std::function<boost::asio::awaitable<Result<JsonText>>(const CommandCall&)>;

enum class CommandKind { sync, async };

// The key of the line a call keeps its order in (proto::stream_key), read
// from its arguments; none when the call names no stream (its arguments
// then fail to read anyway).
using CallStream = std::function<std::optional<std::string>(const CommandCall&)>;

class CommandRegistry {
 public:
  // A name may be added once; a second add is a programming error and
  // throws std::logic_error.
  void add_sync(std::string name, SyncCommand handler);
  void add_async(std::string name, AsyncCommand handler);
  void add_async(std::string name, OrderedAsyncCommand handler);
  // The request at `index` of proto/op_list.inc: its desktop command under
  // the name the list gives it (none when `desktop` is empty or the name
  // is), and its serving in the daemon. Use `add_op<Op>` (handler/op_command.h).
  // `reply_kind`: the index in `WsResponse::Value` of the one reply kind the
  // request is answered with on success.
  void add_op(std::size_t index, OrderedAsyncCommand desktop, ServeOp serve,
              std::size_t reply_kind);
  void add_op(std::size_t index, TextAsyncCommand desktop, ServeOp serve, std::size_t reply_kind);
  // How the daemon serves the request at `index`; null when no handler is
  // registered for it.
  ServeOp serve(std::size_t index) const;
  std::optional<std::size_t> reply_kind(std::size_t index) const;
  // Keeps the calls of the asynchronous command `name` in order on the
  // stream `stream` gives; an unknown or synchronous command is a
  // programming error (std::logic_error).
  void order_by(std::string_view name, CallStream stream);

  // A daemon request's place in the line of the stream it addresses; call
  // it as requests arrive, in their order. None for a request in no order.
  StreamTurn arrive(const proto::WsRequest& request) const;

  // False, having done nothing and replied nothing, when the name is not in
  // the table (exact, byte-for-byte match). Otherwise the reply comes from
  // the handler: before returning for a synchronous command, later from a
  // detached task for an asynchronous one.
  bool dispatch(CommandCall call) const;

  std::optional<CommandKind> kind(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    CommandKind kind;
    SyncCommand sync;
    AsyncCommand async;
    OrderedAsyncCommand ordered;
    TextAsyncCommand text;
    CallStream stream;
  };
  void add(std::string name, Entry entry);
  // The daemon's side of `add_op`; true when the request has a desktop
  // command to add.
  bool add_served(std::size_t index, ServeOp serve, std::size_t reply_kind, bool desktop);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  struct Served {
    ServeOp serve = nullptr;
    std::size_t reply_kind = 0;
  };
  std::vector<Served> served_;
  // Shared by copies: one ordering point for all of them.
  std::shared_ptr<StreamOrder> order_ = std::make_shared<StreamOrder>();
};

}  // namespace velkor::base
