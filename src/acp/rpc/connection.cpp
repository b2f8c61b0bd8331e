/*
 * Speaks JSON-RPC 2.0 with an agent process over two pipes, in both directions at once. Outgoing
 * messages share one locked write path; a request also leaves a one-shot sender in `pending_`
 * under its id, and the code that reads the answer takes that sender out and completes it. The
 * read loop settles what it can on the spot and passes the rest through a bounded channel to the
 * dispatch loop. `queued_` ties the two together: whole messages take the short way only while it
 * is zero, which keeps arrival order. This state has no lock, so everything must stay on one
 * single-threaded executor.
 */
#include "acp/rpc/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "acp/rpc/line_reader.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velkor::acp::rpc {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto& rpc_log = log::component_logger<"ACP">;

// Incoming messages waiting for the dispatcher; the reader waits when full.
constexpr std::size_t kIncomingCapacity = 1024;

// The cut is made by bytes and may split a multi-byte character, and callers also pass lines that
// failed the UTF-8 check, so the text goes through the lossy conversion before it is logged.
std::string shorten(std::string_view text) {
  constexpr std::size_t kMax = 200;
  std::string out = lossy_utf8(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  return out;
}

// What the kept first bytes of an oversized line tell: its id (a number or
// a string at the top level) and whether it names a method (a request).
struct CutMessage {
  std::optional<json> id;
  bool request = false;
};

// A small scanner instead of a parser, because text cut at the limit is not complete JSON. It
// tracks nesting depth and looks at members at depth 1. For
// `{"id":7,"method":"x","params":{"a":"...` it stops inside the last string and returns id 7 with
// `request` set; an id that comes after the cut stays unknown.
CutMessage read_cut_message(std::string_view t) {
  CutMessage out;
  int depth = 0;
  // What the scan expects next at depth 1. `other` means the current member is finished or of no
  // interest, and lasts until the next comma.
  enum class At { key, colon, value, other } at = At::other;
  std::string_view member;
  auto take_value = [&](std::string_view token, bool is_string) {
    // `member` is the raw token with its quotes still on, hence the quoted names compared here.
    if (member == "\"id\"") {
      // Parsing without exceptions: a malformed token comes back discarded and leaves `id` unset,
      // as does a null or boolean.
      json id = json::parse(token, nullptr, false);
      if (!id.is_discarded() && (id.is_string() || id.is_number())) out.id = std::move(id);
    } else if (member == "\"method\"" && is_string) {
      out.request = true;
    }
    at = At::other;
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      // A backslash skips the byte after it, so an escaped quote does not end the string. That
      // step of two can land past the end of the text, so the test below uses `>=`.
      std::size_t end = i + 1;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      if (end >= t.size()) break;  // cut inside a string
      const std::string_view token = t.substr(i, end + 1 - i);
      i = end + 1;
      if (depth == 1 && at == At::key) {
        member = token;
        at = At::colon;
      } else if (depth == 1 && at == At::value) {
        take_value(token, true);
      }
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == 1) at = At::other;
      ++depth;
      // Only an object at the outermost level has keys to look for; after an outer `[` nothing is
      // matched as a key until a comma.
      if (depth == 1) at = c == '{' ? At::key : At::other;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (depth == 1 && c == ':' && at == At::colon) {
      at = At::value;
    } else if (depth == 1 && c == ',') {
      at = At::key;
    } else if (depth == 1 && at == At::value && c != ' ' && c != '\t' && c != '\r') {
      std::size_t end = i;
      while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ' ') ++end;
      // A number that touches the end of the kept bytes may have lost digits: 12 could be the
      // start of 123 and would name a different request, so it is not used.
      if (end >= t.size()) break;  // cut inside the value
      take_value(t.substr(i, end - i), false);
      // The scan resumes on the delimiter itself, so the comma or brace that ended the value still
      // updates `at` or `depth`.
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

}  // namespace

std::string RpcError::to_text() const {
  std::string text = message.empty() ? std::to_string(code) : message;
  if (data) {
    text += ": ";
    // With `replace`, invalid UTF-8 inside the data becomes replacement characters; the default
    // handler would throw while an error is being reported.
    text += data->dump(2, ' ', false, json::error_handler_t::replace);
  }
  return text;
}

json RpcError::to_json() const {
  json out = {{"code", code}, {"message", message}};
  if (data) out["data"] = *data;
  return out;
}

// Takes what is usable and never rejects: a missing or non-integer code leaves the default
// `kInternalError`, a non-string message stays empty, and null data counts as no data.
RpcError RpcError::from_json(const json& value) {
  RpcError e;
  if (!value.is_object()) {
    e.message = "invalid error object";
    return e;
  }
  if (auto it = value.find("code"); it != value.end() && it->is_number_integer()) {
    e.code = it->get<int>();
  }
  if (auto it = value.find("message"); it != value.end() && it->is_string()) {
    e.message = it->get<std::string>();
  }
  if (auto it = value.find("data"); it != value.end() && !it->is_null()) e.data = *it;
  return e;
}

RpcError connection_closed_error() { return RpcError{kInternalError, "connection closed", {}}; }

// The constructor is private, which rules out `make_shared`. Shared ownership is required because
// the coroutines call `shared_from_this`.
std::shared_ptr<Connection> Connection::create(Pipe outgoing, std::shared_ptr<Handler> handler) {
  return std::shared_ptr<Connection>(new Connection(std::move(outgoing), std::move(handler)));
}

Connection::Connection(Pipe outgoing, std::shared_ptr<Handler> handler)
    : out_(std::move(outgoing)), handler_(std::move(handler)) {}

asio::awaitable<bool> Connection::write_message(const json& message) {
  auto self = shared_from_this();
  // Without indentation the dump is a single line, and line breaks inside strings are escaped, so
  // the newline added below is the only one and marks the message's end.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  // Held across the whole write, since `async_write` may take several partial writes and another
  // message could otherwise land between them.
  auto guard = co_await write_lock_.lock();
  // Tested after the lock is obtained: the write that was ahead may have failed while this one
  // waited.
  if (write_failed_) co_return false;
  boost::system::error_code ec;
  co_await asio::async_write(out_, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // The agent's input is gone; nothing further can reach it.
    write_failed_ = true;
    rpc_log().warn("write to agent failed: {}", ec.message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<RpcResult> Connection::request(std::string method, json params,
                                               StreamTurn written) {
  auto self = shared_from_this();
  // Every early return marks `written` done too, so messages ordered behind this one are not held
  // up by a request that was never sent.
  if (closed_ || write_failed_) {
    written.done();
    co_return tl::unexpected(connection_closed_error());
  }
  if (pending_.size() >= kMaxPending) {
    written.done();
    co_return tl::unexpected(
        RpcError{kInternalError, "too many requests waiting for a response", {}});
  }
  const std::int64_t id = next_id_++;
  auto [tx, rx] = make_oneshot<RpcResult>();
  // Registered before the write, because the read loop can run while the write is suspended and
  // may already meet the answer.
  pending_.emplace(id, std::move(tx));
  json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  const bool sent = co_await write_message(message);
  written.done();
  if (!sent) {
    // No answer can come for an unsent request, so its entry must not go on counting towards
    // `kMaxPending`.
    pending_.erase(id);
    co_return tl::unexpected(connection_closed_error());
  }
  auto answer = co_await rx.recv();
  // An empty result means the sender was dropped without a value, which is how `fail_pending` ends
  // a waiting request.
  if (!answer) co_return tl::unexpected(connection_closed_error());
  co_return std::move(*answer);
}

asio::awaitable<bool> Connection::notify(std::string method, json params, StreamTurn written) {
  auto self = shared_from_this();
  if (closed_) {
    written.done();
    co_return false;
  }
  json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  // A failed pipe is noticed inside `write_message`. True says that the line was written, not that
  // the agent acted on it.
  const bool sent = co_await write_message(message);
  written.done();
  co_return sent;
}

void Connection::handle_response(JsonValue message) {
  JsonValue id_value = message.find("id");
  if (!id_value.valid() || !id_value.is_integer()) {
    ++dropped_lines_;
    rpc_log().warn("dropped a response without a known id");
    return;
  }
  // Our ids are never above the int64 range; a larger one matches nothing.
  const bool in_range = id_value.kind() == JsonKind::integer ||
                        id_value.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX);
  // For an unsigned id above INT64_MAX this cast wraps to a negative number, so the lookup and the
  // log line both consult `in_range` before using `id`.
  const std::int64_t id = id_value.kind() == JsonKind::integer
                              ? id_value.as_int64()
                              : static_cast<std::int64_t>(id_value.as_uint64());
  auto it = in_range ? pending_.find(id) : pending_.end();
  if (it == pending_.end()) {
    ++dropped_lines_;
    if (in_range) {
      rpc_log().warn("dropped a response to unknown request {}", id);
    } else {
      rpc_log().warn("dropped a response to unknown request {}", id_value.as_uint64());
    }
    return;
  }
  auto tx = std::move(it->second);
  // The entry goes before the answer is delivered, so a second response with the same id finds
  // nothing and is counted as dropped.
  pending_.erase(it);
  if (JsonValue err = message.find("error"); err.valid()) {
    std::move(tx).send(tl::unexpected(RpcError::from_json(to_json(err))));
  } else if (JsonValue res = message.find("result"); res.valid()) {
    std::move(tx).send(to_json(res));
  } else {
    // A response with neither member still completes the request, with a null result, rather than
    // leaving the caller waiting.
    std::move(tx).send(json(nullptr));
  }
}

asio::awaitable<void> Connection::serve_request(json id, std::string method, json params) {
  auto self = shared_from_this();
  RpcResult result = tl::unexpected(RpcError{kInternalError, "request handler failed", {}});
  try {
    // `method` is copied into the call because the log line in the catch block still needs it. An
    // exception becomes an error reply, so the agent is not left without an answer.
    result = co_await handler_->on_request(method, std::move(params));
  } catch (const std::exception& e) {
    rpc_log().error("handler of '{}' failed: {}", method, e.what());
    result = tl::unexpected(RpcError{kInternalError, e.what(), {}});
  }
  json reply = {{"jsonrpc", "2.0"}, {"id", std::move(id)}};
  if (result) {
    reply["result"] = std::move(*result);
  } else {
    reply["error"] = result.error().to_json();
  }
  co_await write_message(reply);
}

// The same matching for an answer that went through the queue and was therefore turned into a
// generic value.
void Connection::handle_response(const json& message) {
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) {
    ++dropped_lines_;
    rpc_log().warn("dropped a response without a known id");
    return;
  }
  // `is_number_integer` holds for unsigned values as well, and reading one above INT64_MAX as
  // signed would wrap and could hit a wrong id.
  const bool in_range = id->is_number_unsigned()
                            ? id->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                            : true;
  auto it = in_range ? pending_.find(id->get<std::int64_t>()) : pending_.end();
  if (it == pending_.end()) {
    ++dropped_lines_;
    rpc_log().warn("dropped a response to unknown request {}", id->dump());
    return;
  }
  auto tx = std::move(it->second);
  pending_.erase(it);
  if (auto err = message.find("error"); err != message.end()) {
    std::move(tx).send(tl::unexpected(RpcError::from_json(*err)));
  } else if (auto res = message.find("result"); res != message.end()) {
    std::move(tx).send(*res);
  } else {
    std::move(tx).send(json(nullptr));
  }
}

asio::awaitable<void> Connection::dispatch_loop(ChannelReceiver<Incoming> rx,
                                                OneshotSender<bool> drained) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  while (auto message = co_await rx.async_recv()) {
    if (message->response) {
      handle_response(message->params);
      --queued_;
      continue;
    }
    if (message->id) {
      // Spawned rather than awaited, so the loop moves on at once; `queued_` then drops although
      // the request's handler may still be running.
      asio::co_spawn(executor,
                     serve_request(std::move(*message->id), std::move(message->method),
                                   std::move(message->params)),
                     asio::detached);
      --queued_;
      continue;
    }
    try {
      co_await handler_->on_notification(std::move(message->method), std::move(message->params));
    } catch (const std::exception& e) {
      rpc_log().error("notification handler failed: {}", e.what());
    }
    // Lowered only after the handler has returned. While it is suspended the count stays above
    // zero, and the read loop keeps queueing instead of overtaking it.
    --queued_;
  }
  std::move(drained).send(true);
}

void Connection::answer_oversized(std::string_view kept, const asio::any_io_executor& executor) {
  CutMessage cut = read_cut_message(kept);
  if (!cut.id) return;
  // The default limit of 64 * 1024 * 1024 bytes divides to 64, giving "64 MiB per line".
  const std::string why = "message exceeds the limit of " +
                          std::to_string(LineReader::kDefaultMaxLine / (1024 * 1024)) +
                          " MiB per line";
  if (cut.request) {
    // The agent waits for an answer to its request: it gets an error now,
    // not its own time-out.
    json reply = {{"jsonrpc", "2.0"},
                  {"id", std::move(*cut.id)},
                  {"error", RpcError{kInvalidRequest, "Request too large: " + why, {}}.to_json()}};
    // Written from a task of its own, so the read loop does not wait for the write lock or for a
    // slow agent. The task owns the reply and a reference to the connection.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), reply = std::move(reply)]() -> asio::awaitable<void> {
          co_await self->write_message(reply);
        },
        asio::detached);
    return;
  }
  // An answer to one of ours that cannot be read: that request fails.
  if (!cut.id->is_number_integer()) return;
  auto it = pending_.find(cut.id->get<std::int64_t>());
  if (it == pending_.end()) return;
  auto tx = std::move(it->second);
  pending_.erase(it);
  std::move(tx).send(tl::unexpected(RpcError{kInternalError, "Response too large: " + why, {}}));
}

void Connection::fail_pending() {
  // Set before the waiting requests are woken, so a caller that reacts by sending again is refused
  // at once.
  closed_ = true;
  // Dropping the senders wakes every waiting request with the closed error.
  auto pending = std::move(pending_);
  // A moved-from map is valid but its content is unspecified; clearing it makes it surely empty.
  pending_.clear();
}

asio::awaitable<Result<void>> Connection::run(Pipe incoming) {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto [tx, rx] = make_channel<Incoming>(kIncomingCapacity);
  auto [drained_tx, drained_rx] = make_oneshot<bool>();
  asio::co_spawn(executor, dispatch_loop(std::move(rx), std::move(drained_tx)), asio::detached);

  LineReader reader(std::move(incoming));
  ReusableJsonParser parser;
  // The text is a view into the reader's buffer and ends with the next call, so whatever is queued
  // below is first copied into values of its own.
  while (auto line = co_await reader.next_view()) {
    const std::string_view text = line->text;
    if (text.empty() || text.front() != '{') continue;  // banners and logs
    if (line->oversized) {
      ++dropped_lines_;
      rpc_log().warn("dropped an oversized line from the agent ({} bytes kept)", text.size());
      answer_oversized(text, executor);
      continue;
    }
    // The reader checks the UTF-8 of every string (bytes outside strings
    // can only be ASCII), so the line is looked at again only to say why
    // it was dropped.
    auto parsed = parser.parse(text);
    if (!parsed) {
      ++dropped_lines_;
      if (!is_valid_utf8(text)) {
        rpc_log().warn("dropped a line that is not valid UTF-8: {}", shorten(text));
      } else {
        rpc_log().warn("dropped a line that is not JSON ({}): {}", parsed.error(), shorten(text));
      }
      continue;
    }
    const JsonValue message = *parsed;
    if (!message.is_object()) {
      ++dropped_lines_;
      continue;
    }
    // One pass over the members; a repeated key counts with its last value.
    const auto [method, id, params] = message.find_all("method", "id", "params");
    if (!method.valid()) {
      // With two notifications queued or in progress, an answer read now becomes the third entry
      // and is matched once both handlers have returned. With none, it is matched here without
      // building a generic message.
      if (queued_ == 0) {
        handle_response(message);
        continue;
      }
      // Behind notifications still on their way to the handler: an answer
      // never overtakes the updates the agent sent before it.
      Incoming in{std::nullopt, std::string(), to_json(message), true};
      // Raised before the send: the dispatcher may take the message while the send is suspended,
      // and its decrement would otherwise wrap the unsigned count below zero.
      ++queued_;
      if (!co_await tx.async_send(std::move(in))) break;
      continue;
    }
    if (!method.is_string()) {
      ++dropped_lines_;
      rpc_log().warn("dropped a message whose method is not a string");
      continue;
    }
    // Requests are not offered here since they need a reply, and a non-empty queue means an
    // earlier message must be handled first.
    if (!id.valid() && params.valid() && queued_ == 0) {
      bool taken = false;
      try {
        taken = handler_->take_notification(method.as_string(), params);
      } catch (const std::exception& e) {
        rpc_log().error("notification handler failed: {}", e.what());
        // A handler that threw may have done part of the work, so the notification counts as taken
        // and is not delivered a second time.
        taken = true;
      }
      if (taken) continue;
    }
    Incoming in{id.valid() ? std::optional<json>(to_json(id)) : std::nullopt,
                std::string(method.as_string()), params.valid() ? to_json(params) : json(nullptr),
                false};
    ++queued_;
    // When the channel is full this waits, which also pauses reading, so a fast agent is slowed by
    // its pipe instead of filling memory.
    if (!co_await tx.async_send(std::move(in))) break;
  }
  rpc_log().info("agent stdout closed");
  // What was read reaches the handler (and answers their requests) before
  // the requests still waiting fail.
  { [[maybe_unused]] auto closing = std::move(tx); }
  // The dispatcher empties the closed channel first, so queued answers still reach their requests
  // before `fail_pending` fails the rest. This waits for notification handlers to return, but not
  // for request tasks to finish.
  if (queued_ > 0) co_await drained_rx.recv();
  fail_pending();
  if (!reader.error().empty()) co_return Err(reader.error());
  co_return Result<void>{};
}

}  // namespace velkor::acp::rpc
