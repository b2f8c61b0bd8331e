// `handle_request`: executes one desktop request on the daemon's host with
// the same command handlers the desktop runs locally, and gives the one reply
// that answers it. It never fails: a failing handler's message becomes the
// Err reply. Returns only when the handler has returned.
//
// Any thread; any number of calls at once.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.h"
#include "proto/messages.h"

namespace velkor::daemon {

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request);

// The reply `handle_request` gives without running anything (Ping); none for
// every other request. Cheap and never blocks: the server gives it on the
// connection's own thread.
std::optional<proto::WsResponse> immediate_answer(const proto::WsRequest& request);

}  // namespace velkor::daemon
