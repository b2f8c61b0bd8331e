// A connection's requests. A request the daemon answers at once (a Ping) is
// answered by the reader on the I/O thread, straight to the socket when
// nothing else is on its way out (ConnectionState::send_now). Every other
// request runs as a task on the server's executor (the daemon's runtime),
// so a slow handler never holds up the sockets; its reply comes back
// through the outbound queue (server_outbound.h): one hop each way. Before
// it runs, the names it gives are put in its desktop's terms
// (desktop_scope.h) and it is noted with what it holds for the connection's
// window (server_leases.cpp). The reader's limits on requests under way and on
// replies not yet taken (server_connection.h) are counted here; a request
// that waits on another process's lock is not counted while it waits.
#include "daemon/server_requests.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/desktop_scope.h"
#include "daemon/server_connection.h"
#include "daemon/server_state.h"
#include "proto/messages.h"
#include "proto/reply_frame.h"
#include "util/free_memory.h"
#include "util/wait_notice.h"

namespace velkor::daemon {

namespace asio = boost::asio;

namespace {

// A counted request's place among the connection's requests under way. It
// gives the place up while the request waits on another process's lock, so
// that the reader goes on meanwhile, and takes it back when the wait ends
// (the reader may then find more under way than its limit, and waits).
class RequestPlace final : public WaitNotice {
 public:
  explicit RequestPlace(std::weak_ptr<ConnectionState> connection)
      : connection_(std::move(connection)) {}

  void wait_began() override {
    std::shared_ptr<ConnectionState> c;
    {
      std::lock_guard lock(mutex_);
      if (ended_ || waits_++ > 0) return;
      c = connection_.lock();
      if (!c) return;
      if (c->waiting_outside.fetch_add(1) >= kRequestsWaitingOutside) {
        --c->waiting_outside;
        return;
      }
      given_up_ = true;
      --c->in_flight;
    }
    asio::post(c->net, [c] { c->wake_reader(); });
  }

  void wait_ended() override {
    std::lock_guard lock(mutex_);
    if (ended_ || --waits_ > 0 || !given_up_) return;
    given_up_ = false;
    if (auto c = connection_.lock()) {
      ++c->in_flight;
      --c->waiting_outside;
    }
  }

  // At the request's end: whether it still holds its place, which the
  // caller then lets go of. A wait that goes on past it (work the request
  // left running) changes nothing more.
  bool end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (!given_up_) return true;
    given_up_ = false;
    if (auto c = connection_.lock()) --c->waiting_outside;
    return false;
  }

 private:
  std::weak_ptr<ConnectionState> connection_;
  std::mutex mutex_;
  int waits_ = 0;
  bool given_up_ = false;
  bool ended_ = false;
};

asio::awaitable<void> request_task(RequestHandler handler, std::shared_ptr<const DaemonCtx> ctx,
                                   std::uint64_t id, proto::WsRequest request,
                                   ChannelSender<OutFrame> out, std::weak_ptr<ConnectionState> from,
                                   std::shared_ptr<RequestPlace> place,
                                   std::shared_ptr<ConnectionState> spawner,
                                   std::shared_ptr<ConnectionState> starter, std::string starting,
                                   DesktopScope scope) {
  proto::WsResponse response;
  const std::size_t op_index = request.index();
  try {
    auto op = handler(std::move(ctx), std::move(request));
    response = co_await std::move(op);
  } catch (const std::exception& e) {
    response = proto::WsResponse::error(std::string("request failed: ") + e.what());
  }
  localize_reply(scope, op_index, response);
  // The client that spawned a terminal has it open.
  const auto* spawned = std::get_if<proto::WsResponse::Text>(&response.value);
  if (spawner && spawned) {
    asio::post(spawner->net, [c = spawner, id = spawned->value] { c->hold_terminal(id); });
  }
  spawner.reset();
  // A session whose start failed is not kept held for the connection; one
  // that started is held by its window even if the window went meanwhile.
  if (starter) {
    const bool failed = std::holds_alternative<proto::WsResponse::Err>(response.value);
    asio::post(starter->net, [c = starter, key = std::move(starting), failed] {
      c->start_answered(key, failed);
    });
    starter.reset();
  }
  proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
  OutFrame frame = OutFrame::reply(proto::write_server_msg_taking(std::move(reply)));
  auto c = from.lock();
  if (c) c->queued_reply_bytes += frame.text().size();
  const std::size_t size = frame.text().size();
  // False when the connection is gone: the reply is dropped.
  auto queued = queue_frame(out, std::move(frame));
  const bool sent = co_await std::move(queued);
  if (!sent && size >= kTrimAfterBytes) give_back_free_memory(co_await asio::this_coro::executor);
  if (!c) co_return;
  if (!sent) c->queued_reply_bytes -= size;
  if (!place) {
    --c->long_in_flight;
  } else if (place->end()) {
    --c->in_flight;
  }
  asio::post(c->net, [c] { c->wake_reader(); });
}

// Waits for room in the queue for `frame`; the reader reads nothing meanwhile.
asio::awaitable<void> queue_when_room(const ChannelSender<OutFrame>& out, OutFrame frame) {
  auto queued = queue_frame(out, std::move(frame));
  co_await std::move(queued);
}

// Queues `text` (dropped when the writer is gone); the wait for room when
// the queue is full.
std::optional<asio::awaitable<void>> queue_text(const ChannelSender<OutFrame>& out,
                                                std::string text) {
  OutFrame frame = OutFrame::message(std::move(text));
  if (try_queue_frame(out, frame)) return std::nullopt;
  return queue_when_room(out, std::move(frame));
}

// The text of the response to request `id`.
std::string response_text(std::uint64_t id, proto::WsResponse response) {
  proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
  return proto::write_server_msg_taking(std::move(reply));
}

// `take_request` once what the request names of the connection's terminals
// is noted.
std::optional<asio::awaitable<void>> take_noted(const std::shared_ptr<ConnectionState>& c,
                                                ChannelSender<OutFrame>& out,
                                                proto::ClientMsg::Request request) {
  auto& server = *c->server;
  const auto& op = request.payload.op;
  note_sessions(*c, op);
  std::optional<proto::WsResponse> now;
  if (server.options.immediate) now = server.options.immediate(request.payload);
  if (now) {
    std::string text = response_text(request.request_id, std::move(*now));
    if (c->send_now(out, text)) return std::nullopt;
    c->answered_here = true;
    return queue_text(out, std::move(text));
  }
  const bool counted =
      proto::op_table()[request.payload.index()].limit != proto::CallLimit::unlimited;
  std::string starting = starting_session(op);
  if (!counted && c->long_in_flight.load() >= kLongRequestsInFlight) {
    if (!starting.empty()) {
      c->start_begins(starting);
      c->start_answered(starting, true);
    }
    auto refused = proto::WsResponse::error(
        fmt::format("refused: {} requests that wait for their work are already under way on this "
                    "connection; try again once one has ended",
                    kLongRequestsInFlight));
    return queue_text(out, response_text(request.request_id, std::move(refused)));
  }
  ++(counted ? c->in_flight : c->long_in_flight);
  // A terminal belongs to the connection that asked for it even when the
  // connection ends while it opens: the task keeps the connection to let
  // it go.
  auto spawner = std::holds_alternative<proto::ops::PtySpawn>(op) ? c : nullptr;
  // So is a session whose start is under way: the task keeps the
  // connection to tell it how the start went.
  std::shared_ptr<ConnectionState> starter;
  if (!starting.empty()) {
    c->start_begins(starting);
    starter = c;
  }
  auto place = counted ? std::make_shared<RequestPlace>(c) : nullptr;
  asio::any_io_executor runs_on =
      place ? with_wait_notice(server.executor, place) : server.executor;
  // The desktop's own context: the events its requests cause are its own.
  auto ctx = c->scope.ctx ? c->scope.ctx : server.ctx;
  auto task = request_task(server.options.handler, std::move(ctx), request.request_id,
                           std::move(request.payload), out, c, std::move(place), std::move(spawner),
                           std::move(starter), std::move(starting), c->scope);
  asio::co_spawn(runs_on, std::move(task), asio::detached);
  return std::nullopt;
}

// `take_request` for a request that names a terminal.
asio::awaitable<void> take_naming_terminal(std::shared_ptr<ConnectionState> c,
                                           ChannelSender<OutFrame>& out,
                                           proto::ClientMsg::Request request) {
  auto noting = note_terminals(*c, request.payload.op);
  co_await std::move(noting);
  if (auto rest = take_noted(c, out, std::move(request))) {
    auto waiting = std::move(*rest);
    co_await std::move(waiting);
  }
}

}  // namespace

std::optional<asio::awaitable<void>> take_request(std::shared_ptr<ConnectionState> c,
                                                  ChannelSender<OutFrame>& out,
                                                  proto::ClientMsg::Request request) {
  // The desktop's names as the daemon knows them, before anything is held.
  if (VoidResult scoped = scope_request(c->scope, request.payload); !scoped) {
    return queue_text(out, response_text(request.request_id,
                                         proto::WsResponse::error(std::move(scoped.error()))));
  }
  if (terminal_to_hold(request.payload.op))
    return take_naming_terminal(std::move(c), out, std::move(request));
  note_terminals_now(*c, request.payload.op);
  return take_noted(c, out, std::move(request));
}

}  // namespace velkor::daemon
