// The requests of a connection of the daemon's server, from the moment the
// reader (server.cpp) has read one to its reply in the outbound queue.
// Called on the server's I/O thread.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/server_outbound.h"
#include "proto/messages.h"

namespace velkor::daemon {

struct ConnectionState;

// One request: answered at once when the daemon can, refused when too many
// that wait without a limit are under way, else run as a task on the
// runtime whose reply comes back through the queue.
boost::asio::awaitable<void> take_request(std::shared_ptr<ConnectionState> c,
                                          ChannelSender<OutFrame>& out,
                                          proto::ClientMsg::Request request);

}  // namespace velkor::daemon
