// The requests of a connection of the daemon's server, from the moment the
// reader (server.cpp) has read one to its reply in the outbound queue.
// Called on the server's I/O thread.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/server_outbound.h"
#include "proto/messages.h"

namespace velkor::daemon {

struct ConnectionState;

// One request: answered at once when the daemon can, refused when too many
// that wait without a limit are under way, else run as a task on the
// runtime whose reply comes back through the queue. It is taken here,
// without a coroutine of its own, unless it names a terminal (which the
// daemon is asked about first) or its answer finds the queue full: then the
// task returned does the rest, and the reader awaits it before it reads on.
std::optional<boost::asio::awaitable<void>> take_request(std::shared_ptr<ConnectionState> c,
                                                         ChannelSender<OutFrame>& out,
                                                         proto::ClientMsg::Request request);

}  // namespace velkor::daemon
