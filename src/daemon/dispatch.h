// `handle_request`: executes one desktop request on the daemon's host with
// the same command handlers the desktop runs locally, and gives the one reply
// that answers it. It never fails: a failing handler's message becomes the
// Err reply. Returns only when the handler has returned.
//
// Any thread; any number of calls at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/context.h"
#include "proto/messages.h"

namespace velkor::daemon {

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request);

}  // namespace velkor::daemon
