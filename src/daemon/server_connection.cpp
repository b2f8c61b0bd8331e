// The socket-free half of a connection of the daemon's server: its counts in
// the server's state, the reader's limits and the keep-alive stall rule.
// The socket steps are `Connection`'s (server.cpp); what the connection's
// window holds is in server_leases.cpp.
#include "daemon/server_connection.h"

#include <utility>

#include "daemon/server_state.h"

namespace velkor::daemon {

ConnectionState::ConnectionState(boost::asio::any_io_executor net_executor,
                                 std::shared_ptr<Server::State> owner, std::string peer_text,
                                 bool unix_socket)
    : net(std::move(net_executor)),
      server(std::move(owner)),
      peer(std::move(peer_text)),
      local(unix_socket) {
  ++server->open;
}

ConnectionState::~ConnectionState() {
  if (authenticated) --server->authenticated;
  --server->open;
}

bool ConnectionState::reader_may_go_on() const {
  return in_flight.load() < kRequestsInFlight && queued_reply_bytes.load() <= kQueuedReplyBudget;
}

void ConnectionState::wake_reader() {
  if (room) room->cancel();
}

bool ConnectionState::stalled_at_tick() {
  auto taken = bytes_taken();
  if (taken && taken_at_tick && *taken != *taken_at_tick && (writing || waiting_at_tick > 0))
    missed = 0;
  waiting_at_tick = bytes_waiting();
  if (!writing || taken != taken_at_tick) {
    stalled_ticks = 0;
    last_taking = Clock::now();
  } else {
    ++stalled_ticks;
  }
  taken_at_tick = taken;
  return stalled_ticks >= kStalledTicksLimit;
}

}  // namespace velkor::daemon
