// `handle_request`: executes one desktop request on the daemon's host with
// the same command handlers the desktop runs locally, and gives the one reply
// that answers it. It never fails: a failing handler's message becomes the
// Err reply. Returns only when the handler has returned.
//
// A request addressed to a stream whose order is its meaning (the input of a
// terminal, an agent session) runs once the requests that arrived before it
// on that stream have handed their ordered step over: each takes its place
// with `request_turn` as it arrives, in arrival order, and hands it to
// `handle_request`.
//
// Any thread; any number of calls at once.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.h"
#include "proto/messages.h"
#include "util/stream_order.h"

namespace velkor::daemon {

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request,
                                                         StreamTurn turn = {});

// The request's place in the line of the stream it addresses; none for a
// request in no order. Never waits.
StreamTurn request_turn(const proto::WsRequest& request);

// The reply `handle_request` gives without running anything (Ping); none for
// every other request. Cheap and never blocks: the server gives it on the
// connection's own thread.
std::optional<proto::WsResponse> immediate_answer(const proto::WsRequest& request);

}  // namespace velkor::daemon
