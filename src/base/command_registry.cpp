/*
 * Turns a named call into one run of its handler and one reply. Synchronous handlers run inline;
 * asynchronous ones are wrapped in a coroutine that waits for the call's turn, runs the handler,
 * hands the turn on and then replies. Standard and other exceptions from either kind become error
 * replies. A second table, indexed by request number, holds the daemon's serving functions, and
 * both paths take their places from one shared line order. Registration writes the tables without
 * a lock, so it must be finished before calls are dispatched.
 */
#include "base/command_registry.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "proto/ws_request.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"

namespace velkor::base {

namespace asio = boost::asio;

// ---- CommandReply ----

struct CommandReply::State {
  Sink sink;
  TextSink text_sink;
  std::atomic<bool> done{false};
};

CommandReply::CommandReply(Sink sink, TextSink text_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
}

void CommandReply::send(Result<nlohmann::ordered_json> result) const {
  // The exchange picks one winner when two threads reply at once; a default-made reply has no
  // state and drops everything.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(result);
}

void CommandReply::send_text(Result<JsonText> result) const {
  if (!state_ || state_->done.exchange(true)) return;
  if (result && state_->text_sink) {
    state_->text_sink(std::move(*result));
    return;
  }
  if (!state_->sink) return;
  if (!result) {
    state_->sink(Err(std::move(result.error())));
    return;
  }
  // Parsed without exceptions: bad text comes back as a discarded value and becomes an error here,
  // since the reply is already marked as sent and no later send could report it.
  auto value = nlohmann::ordered_json::parse(result->text, nullptr, false);
  if (value.is_discarded()) {
    state_->sink(Err("the reply is not JSON"));
    return;
  }
  state_->sink(std::move(value));
}

// A reply without state counts as sent, as there is nobody to answer.
bool CommandReply::sent() const { return !state_ || state_->done.load(); }

// ---- CommandArgs ----

Result<CommandArgs> CommandArgs::of(const CommandCall& call) {
  auto args = CallArgs::of(call.command, call.args);
  if (!args) return Err(args.error());
  return CommandArgs(std::move(*args));
}

// ---- CommandRegistry ----

namespace {

// A generic value: its members sorted.
Result<nlohmann::ordered_json> as_reply(Result<nlohmann::json> result) {
  if (!result) return Err(std::move(result.error()));
  return nlohmann::ordered_json(std::move(*result));
}

// Handler and call are taken by value so that they live in the coroutine frame: `dispatch` may
// have returned by the time the task runs, and the handler is given a reference to the call.
template <typename Handler>
asio::awaitable<void> run_async(Handler handler, CommandCall call) {
  Result<nlohmann::ordered_json> result;
  try {
    auto turn = call.turn.wait();
    co_await std::move(turn);
    auto task = handler(call);
    auto value = co_await std::move(task);
    // The turn is passed on before the reply is delivered, so the next call in line does not wait
    // for the sink.
    call.turn.done();
    if constexpr (std::is_same_v<decltype(value), Result<JsonText>>) {
      call.reply.send_text(std::move(value));
      co_return;
    } else if constexpr (std::is_same_v<decltype(value), Result<nlohmann::ordered_json>>) {
      result = std::move(value);
    } else {
      result = as_reply(std::move(value));
    }
  } catch (const std::exception& e) {
    result = Err(e.what());
  } catch (...) {
    result = Err(call.command + " failed");
  }
  // Reached after a throw too, so a failed handler still lets the next call in line go; after a
  // normal return this repeats the call above.
  call.turn.done();
  call.reply.send(std::move(result));
}

}  // namespace

void CommandRegistry::add(std::string name, Entry entry) {
  // Checked first because `emplace` would silently keep the old entry.
  if (entries_.contains(name)) throw std::logic_error("command registered twice: " + name);
  entries_.emplace(std::move(name), std::move(entry));
}

void CommandRegistry::add_sync(std::string name, SyncCommand handler) {
  add(std::move(name), Entry{CommandKind::sync, std::move(handler), {}, {}, {}, {}});
}

void CommandRegistry::add_async(std::string name, AsyncCommand handler) {
  add(std::move(name), Entry{CommandKind::async, {}, std::move(handler), {}, {}, {}});
}

void CommandRegistry::add_async(std::string name, OrderedAsyncCommand handler) {
  add(std::move(name), Entry{CommandKind::async, {}, {}, std::move(handler), {}, {}});
}

// Records the serving function even when no desktop command results, which is the case when the
// desktop handler or the request's command name is empty.
bool CommandRegistry::add_served(std::size_t index, ServeOp serve, std::size_t reply_kind,
                                 bool desktop) {
  if (index >= proto::kOpCount) throw std::logic_error("no request at this index");
  if (served_.empty()) served_.resize(proto::kOpCount);
  if (served_[index].serve) {
    throw std::logic_error("request registered twice: " + std::string(proto::op_name(index)));
  }
  served_[index] = Served{serve, reply_kind};
  return desktop && !proto::op_table()[index].command.empty();
}

void CommandRegistry::add_op(std::size_t index, OrderedAsyncCommand desktop, ServeOp serve,
                             std::size_t reply_kind) {
  if (add_served(index, serve, reply_kind, static_cast<bool>(desktop))) {
    add_async(std::string(proto::op_table()[index].command), std::move(desktop));
  }
}

void CommandRegistry::add_op(std::size_t index, TextAsyncCommand desktop, ServeOp serve,
                             std::size_t reply_kind) {
  if (add_served(index, serve, reply_kind, static_cast<bool>(desktop))) {
    add(std::string(proto::op_table()[index].command),
        Entry{CommandKind::async, {}, {}, {}, std::move(desktop), {}});
  }
}

void CommandRegistry::order_by(std::string_view name, CallStream stream) {
  auto it = entries_.find(name);
  // The command must already be added; synchronous ones are refused because `dispatch` runs them
  // before it looks at the stream.
  if (it == entries_.end() || it->second.kind != CommandKind::async) {
    throw std::logic_error("no asynchronous command to order: " + std::string(name));
  }
  it->second.stream = std::move(stream);
}

StreamTurn CommandRegistry::arrive(const proto::WsRequest& request) const {
  std::optional<std::string> key = proto::stream_key(request);
  if (!key) return {};
  return order_->take(std::move(*key));
}

ServeOp CommandRegistry::serve(std::size_t index) const {
  // The table is empty until the first `add_op`, so the size check also covers a registry with no
  // requests.
  return index < served_.size() ? served_[index].serve : nullptr;
}

std::optional<std::size_t> CommandRegistry::reply_kind(std::size_t index) const {
  if (index >= served_.size() || !served_[index].serve) return std::nullopt;
  return served_[index].reply_kind;
}

bool CommandRegistry::dispatch(CommandCall call) const {
  auto it = entries_.find(std::string_view(call.command));
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  if (entry.kind == CommandKind::sync) {
    Result<nlohmann::json> result;
    try {
      result = entry.sync(call);
    } catch (const std::exception& e) {
      result = Err(e.what());
    } catch (...) {
      result = Err(call.command + " failed");
    }
    call.reply.send(as_reply(std::move(result)));
    return true;
  }
  // Its place in line is taken here, in the order calls are dispatched.
  if (entry.stream) {
    if (std::optional<std::string> key = entry.stream(call)) call.turn = order_->take(*key);
  }
  // Copied out first, because `call` is moved from in the same expression that passes the
  // executor.
  asio::any_io_executor executor = call.executor;
  // The add functions fill at most one handler of an asynchronous entry, so the order of these
  // tests does not matter.
  if (entry.text) {
    asio::co_spawn(executor, run_async(entry.text, std::move(call)), asio::detached);
  } else if (entry.ordered) {
    asio::co_spawn(executor, run_async(entry.ordered, std::move(call)), asio::detached);
  } else {
    asio::co_spawn(executor, run_async(entry.async, std::move(call)), asio::detached);
  }
  return true;
}

std::optional<CommandKind> CommandRegistry::kind(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.kind;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velkor::base
