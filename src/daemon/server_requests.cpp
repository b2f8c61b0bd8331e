// A connection's requests. A request the daemon answers at once (a Ping) is
// answered by the reader on the I/O thread. Every other request runs as a
// task on the server's executor (the daemon's runtime), so a slow handler
// never holds up the sockets; its reply comes back through the outbound
// queue (server_outbound.h): one hop each way. Before it runs, a request
// is noted with what it holds for the connection's window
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
#include "util/free_memory.h"

namespace velkor::daemon {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> request_task(RequestHandler handler, std::shared_ptr<const DaemonCtx> ctx,
                                   std::uint64_t id, proto::WsRequest request,
                                   ChannelSender<OutFrame> out, std::weak_ptr<ConnectionState> from,
                                   bool counted, std::shared_ptr<ConnectionState> spawner,
                                   std::string starting) {
  proto::WsResponse response;
  try {
    auto op = handler(std::move(ctx), std::move(request));
    response = co_await std::move(op);
  } catch (const std::exception& e) {
    response = proto::WsResponse::error(std::string("request failed: ") + e.what());
  }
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
  OutFrame frame = OutFrame::reply(proto::write_server_msg(reply));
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

// Queues the response to request `id`; false when the writer is gone.
asio::awaitable<bool> queue_response(const ChannelSender<OutFrame>& out, std::uint64_t id,
                                     proto::WsResponse response) {
  proto::ServerMsg reply{proto::ServerMsg::Response{id, std::move(response)}};
  auto queued = queue_frame(out, OutFrame::message(proto::write_server_msg(reply)));
  co_return co_await std::move(queued);
}

}  // namespace

asio::awaitable<void> take_request(std::shared_ptr<ConnectionState> c, ChannelSender<OutFrame>& out,
                                   proto::ClientMsg::Request request) {
  auto& server = *c->server;
  const auto& op = request.payload.op;
  auto noting = note_terminals(*c, op);
  co_await std::move(noting);
  note_sessions(*c, op);
  std::optional<proto::WsResponse> now;
  if (server.options.immediate) now = server.options.immediate(request.payload);
  if (now) {
    auto queued = queue_response(out, request.request_id, std::move(*now));
    co_await std::move(queued);
    co_return;
  }
  const bool counted =
      proto::op_table()[request.payload.index()].limit != proto::CallLimit::unlimited;
  if (!counted && c->long_in_flight.load() >= kLongRequestsInFlight) {
    auto refused = proto::WsResponse::error(
        fmt::format("refused: {} requests that wait for their work are already under way on this "
                    "connection; try again once one has ended",
                    kLongRequestsInFlight));
    auto queued = queue_response(out, request.request_id, std::move(refused));
    co_await std::move(queued);
    co_return;
  }
  ++(counted ? c->in_flight : c->long_in_flight);
  // A terminal belongs to the connection that asked for it even when the
  // connection ends while it opens: the task keeps the connection to let
  // it go.
  auto spawner = std::holds_alternative<proto::ops::PtySpawn>(op) ? c : nullptr;
  std::string starting = starting_session(op);
  auto task = request_task(server.options.handler, server.ctx, request.request_id,
                           std::move(request.payload), out, c, counted, std::move(spawner),
                           std::move(starting));
  asio::co_spawn(server.executor, std::move(task), asio::detached);
}

}  // namespace velkor::daemon
