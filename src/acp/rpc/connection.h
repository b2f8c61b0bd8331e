// Connection: JSON-RPC 2.0 over an agent's standard input and output, one
// JSON object per line. It sends requests (matched to their responses by
// id) and notifications, and hands every request and notification that the
// agent sends to a `Handler`, answering each incoming request exactly once.
//
// Incoming lines: only a line whose first byte is "{" is a message. Other
// lines (banners, log output, blank lines) are skipped. A "{" line that is
// not valid UTF-8 or not a JSON object is dropped and logged; it never ends
// the connection. Lines longer than the limit are dropped the same way;
// when the bytes kept of one hold its id, a request is answered with an
// error and an answer fails the request of ours it answers.
//
// Incoming lines are read with the strict JSON reader into storage that is
// kept from line to line. A notification is first offered, as read, to the
// handler's `take_notification` (the hot stream of session updates needs
// only a few of its fields, with no generic value made); what that does not
// take becomes generic values for `on_notification`.
//
// Ordering: notifications are handed to the handler one at a time in
// arrival order (the next one starts when the previous handler returned);
// each incoming request runs as a task of its own, started after every
// notification that arrived before it, so a long request (a permission
// question) never holds up the stream. Responses are matched as they are
// read, or, while notifications wait for the handler, after them.
//
// `run` is the I/O loop: it reads until the input ends or fails; then every
// request still waiting fails with the closed-connection error, and later
// requests fail at once. Everything runs on one executor (a session
// thread's single-threaded context); the object is not thread-safe. Keep it
// in a shared_ptr: `run` and the tasks it starts hold references.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/async_mutex.h"
#include "util/channel.h"
#include "util/json/strict_reader.h"
#include "util/oneshot.h"
#include "util/result.h"
#include "util/stream_order.h"

namespace velkor::acp::rpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// The protocol's "Resource not found": what an agent answers for a session
// it does not know.
inline constexpr int kResourceNotFound = -32002;

struct RpcError {
  int code = kInternalError;
  std::string message;
  std::optional<nlohmann::json> data;

  // The message (or the code when the message is empty), then ": " and the
  // data as JSON indented by two spaces when there is data.
  std::string to_text() const;
  nlohmann::json to_json() const;
  static RpcError from_json(const nlohmann::json& value);
};

using RpcResult = tl::expected<nlohmann::json, RpcError>;

// The error of a request that cannot be answered because the connection
// has ended.
RpcError connection_closed_error();

// What the peer's requests and notifications reach.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<RpcResult> on_request(std::string method,
                                                       nlohmann::json params) = 0;
  virtual boost::asio::awaitable<void> on_notification(std::string method,
                                                       nlohmann::json params) = 0;
  // A notification with params, offered as read and only while no earlier
  // one waits for `on_notification`, so arrival order holds. `params` is
  // valid during the call only. True when it was handled here in full;
  // false hands it on to `on_notification`.
  virtual bool take_notification(std::string_view method, JsonValue params) {
    (void)method;
    (void)params;
    return false;
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;
  // Requests of ours waiting for their responses at one time.
  static constexpr std::size_t kMaxPending = 4096;

  // `outgoing` is the agent's standard input; `handler` must outlive the
  // connection's tasks (the connection keeps it alive).
  static std::shared_ptr<Connection> create(Pipe outgoing, std::shared_ptr<Handler> handler);

  // Sends a request and waits for its response, without a time limit.
  // Messages are written whole, one after the other, in the order they
  // were sent; `written` is done once this one is (or could not be).
  boost::asio::awaitable<RpcResult> request(std::string method, nlohmann::json params,
                                            StreamTurn written = {});
  // Sends a notification; false when it could not be written.
  boost::asio::awaitable<bool> notify(std::string method, nlohmann::json params,
                                      StreamTurn written = {});

  // The I/O loop over `incoming` (the agent's standard output). Returns
  // success at end of input, or the read error's text.
  boost::asio::awaitable<Result<void>> run(Pipe incoming);

  bool closed() const { return closed_; }
  // Lines dropped so far because they were not valid messages.
  std::uint64_t dropped_lines() const { return dropped_lines_; }

 private:
  Connection(Pipe outgoing, std::shared_ptr<Handler> handler);

  // A request or notification of the agent's on its way to the handler.
  // Or an answer to one of ours that arrived while notifications were still
  // queued (`response`; the whole message is in `params`).
  struct Incoming {
    std::optional<nlohmann::json> id;  // requests only
    std::string method;
    nlohmann::json params;
    bool response = false;
  };

  boost::asio::awaitable<bool> write_message(const nlohmann::json& message);
  void handle_response(JsonValue message);
  void handle_response(const nlohmann::json& message);
  boost::asio::awaitable<void> serve_request(nlohmann::json id, std::string method,
                                             nlohmann::json params);
  // Ends (and says so on `drained`) once the channel is closed and empty.
  boost::asio::awaitable<void> dispatch_loop(ChannelReceiver<Incoming> rx,
                                             OneshotSender<bool> drained);
  void fail_pending();
  // An oversized line: a request whose kept bytes hold an id gets an error
  // answer; an answer to one of ours fails that request.
  void answer_oversized(std::string_view kept, const boost::asio::any_io_executor& executor);

  Pipe out_;
  std::shared_ptr<Handler> handler_;
  AsyncMutex write_lock_;
  std::int64_t next_id_ = 0;
  std::map<std::int64_t, OneshotSender<RpcResult>> pending_;
  bool closed_ = false;
  bool write_failed_ = false;
  std::uint64_t dropped_lines_ = 0;
  std::size_t queued_ = 0;  // incoming messages not yet through the dispatch loop
};

}  // namespace velkor::acp::rpc
