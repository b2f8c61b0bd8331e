// A connection's requests. A request the daemon answers at once (a Ping) is
// answered by the reader on the I/O thread, straight to the socket when
// nothing else is on its way out (ConnectionState::send_now). Every other
// request runs as a task on the server's executor (the daemon's runtime),
// so a slow handler never holds up the sockets; its reply comes back
// through the outbound queue (server_outbound.h): one hop each way. Before
// it runs, a request is noted with what it holds for the connection's window
// (server_leases.cpp). The reader's limits on requests under way and on
// replies not yet taken (server_connection.h) are counted here.
#include "daemon/server_requests.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/server_connection.h"
#include "daemon/server_state.h"
#include "proto/messages.h"
#include "proto/reply_frame.h"
#include "util/free_memory.h"

namespace velkor::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> request_task(RequestHandler handler, std::shared_ptr<const DaemonCtx> ctx,
                                   std::uint64_t id, proto::WsRequest request, StreamTurn turn,
                                   ChannelSender<OutFrame> out, std::weak_ptr<ConnectionState> from,
                                   bool counted, std::shared_ptr<ConnectionState> spawner,
                                   std::string starting) {
  proto::WsResponse response;
  try {
    auto op = handler(std::move(ctx), std::move(request), turn);
    response = co_await std::move(op);
  } catch (const std::exception& e) {
    response = proto::WsResponse::error(std::string("request failed: ") + e.what());
  }
  turn.done();
  // The client that spawned a terminal has it open.
  const auto* spawned = std::get_if<proto::WsResponse::Text>(&response.value);
  if (spawner && spawned) {
    asio::post(spawner->net, [c = spawner, id = spawned->value] { c->hold_terminal(id); });
  }
  spawner.reset();
  // A session whose start failed is not kept held for the connection.
  if (!starting.empty() && std::holds_alternative<proto::WsResponse::Err>(response.value)) {
    if (auto c = from.lock()) {
      asio::post(c->net, [c, key = std::move(starting)] { c->let_go_unless_open(key); });
    }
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
  if (counted) {
    --c->in_flight;
  } else {
    --c->long_in_flight;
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
  if (!counted && c->long_in_flight.load() >= kLongRequestsInFlight) {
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
  std::string starting = starting_session(op);
  // Its place in its stream's line, in the order the connection read it.
  StreamTurn turn = server.options.order ? server.options.order(request.payload) : StreamTurn{};
  auto task = request_task(server.options.handler, server.ctx, request.request_id,
                           std::move(request.payload), std::move(turn), out, c, counted,
                           std::move(spawner), std::move(starting));
  asio::co_spawn(server.executor, std::move(task), asio::detached);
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
  if (terminal_to_hold(request.payload.op))
    return take_naming_terminal(std::move(c), out, std::move(request));
  note_terminals_now(*c, request.payload.op);
  return take_noted(c, out, std::move(request));
}

}  // namespace velkor::daemon
