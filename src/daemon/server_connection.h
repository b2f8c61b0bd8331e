// What a connection of the daemon's server holds apart from its WebSocket
// stream: its flags, the reader's limits, its place on the broadcast, the
// keep-alive stall rule and the terminals and agent sessions its window
// holds through it (WindowLeases). `Connection` in server.cpp adds the
// stream and the three socket steps below, so that the code of the other
// server files never sees Beast.
//
// Everything here belongs to the server's I/O thread unless a member says
// otherwise: the request counts change on any thread, and `missed` is shared
// with Beast's control callback (which runs on the I/O thread too) but kept
// atomic as the missed-tick counter it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/daemon_events.h"
#include "daemon/desktop_scope.h"
#include "daemon/server.h"
#include "daemon/server_outbound.h"
#include "daemon/window_leases.h"
#include "proto/messages.h"
#include "util/channel.h"

namespace velkor::daemon {

// Requests of one connection being answered at once; the reader takes no
// further message from the socket while this many are under way. Only the
// requests the desktop bounds by its call limit count: the ones that wait
// without a limit (an agent's turn, a merge, a clone) may run side by side
// in any number, and a request that would cancel them is still read.
inline constexpr std::size_t kRequestsInFlight = 16;
// The requests that wait without a limit (see above) are not held back by
// that count, but a connection may have at most this many of them under
// way: each can hold a process (a clone, an agent starting) for minutes,
// and goes on after its client has gone. One more is answered at once
// with an error; the reader goes on, so that a cancel is still read.
inline constexpr std::size_t kLongRequestsInFlight = 64;
// A request counted above that waits on a lock another process holds is
// not counted while it waits (util/wait_notice.h): it holds nothing of the
// connection's, and the requests after it are read and run. At most this
// many of one connection's requests are let go of so; one more keeps its
// place while it waits.
inline constexpr std::size_t kRequestsWaitingOutside = 256;
// Replies of one connection waiting for the writer, in bytes: past this the
// reader takes no further message until the client has taken some. A
// client that sends requests and never reads holds at most this much, plus
// the replies of the requests already under way.
inline constexpr std::size_t kQueuedReplyBudget = 32u << 20;
// After a reply this large has gone, sent or dropped, the allocator is
// asked to give its free memory back to the system.
inline constexpr std::size_t kTrimAfterBytes = 4u << 20;
// Keep-alive ticks in a row at which the writer waits in a write and the
// client has taken nothing since the tick before; at this many it is reset.
inline constexpr int kStalledTicksLimit = 2;

// One client connection, less its stream.
struct ConnectionState {
  using Clock = std::chrono::steady_clock;

  // `net`: the I/O thread's executor the connection's socket lives on.
  ConnectionState(boost::asio::any_io_executor net, std::shared_ptr<Server::State> owner,
                  std::string peer_text, bool unix_socket);
  virtual ~ConnectionState();
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  const boost::asio::any_io_executor net;
  std::shared_ptr<Server::State> server;
  const std::string peer;
  // Accepted on the Unix socket (see `accept_local_loop`).
  const bool local = false;
  std::atomic<std::uint32_t> missed{0};
  bool authenticated = false;   // the upgrade carried the token
  bool crowded_out = false;     // closed to make room for a newer unauthenticated one
  bool fell_behind = false;     // missed events: closed with a reason, nothing more sent
  bool closed_by_peer = false;  // the client closed the link on purpose (a close frame)
  // The window it serves (`WindowLeases`): the one its upgrade names, else
  // a window of its own.
  std::string window;
  // The desktop it serves (desktop_scope.h): the one its upgrade names,
  // else the one of every client that names none.
  DesktopScope scope;
  // What this connection's window has here (keys of `WindowLeases`).
  std::set<std::string> held;
  // Set once the connection has let everything go: how it ended. What it
  // opens after that (a terminal whose spawn was under way, a session whose
  // start was) goes the same way.
  std::optional<WindowLeases::Release> gone;
  // Starts of the window's agent sessions under way, by session key: one
  // key stands for every start of it, so the hold of a start that failed
  // is let go only once no other start of that key is under way.
  std::map<std::string, int> starts_under_way;
  // The connection's place on the broadcast, while its forwarder runs.
  std::optional<BroadcastReceiver<base::DaemonEvent>> events;
  bool reader_done = false;
  bool dead = false;     // the writer gave the peer up
  bool closing = false;  // we closed the socket ourselves
  bool writing = false;  // the writer waits in a write to the socket
  bool told_aside = false;
  // The reader queued the answer to the request it just read (one the
  // daemon answers at once): the writer goes first (see read_loop).
  bool answered_here = false;
  // The writer waits for its next item (see `send_now`).
  bool writer_parked = false;
  // Messages the reader has taken from the stream, text or binary.
  std::uint64_t messages_taken = 0;
  // The stall rule, kept by the ticker: what the peer had taken at the last
  // tick, the ticks in a row that found the writer waiting and nothing
  // taken, and when a tick last found it otherwise.
  std::optional<std::uint64_t> taken_at_tick;
  // Bytes of ours the socket held for the peer at the last tick.
  std::uint64_t waiting_at_tick = 0;
  int stalled_ticks = 0;
  Clock::time_point last_taking = Clock::now();
  std::optional<boost::asio::steady_timer> ticker;
  // A keep-alive tick waits in the writer's queue: the ticker queues no
  // other until the writer has taken it. Ticks that waited behind a backlog
  // would otherwise reach the writer one after another, each counted as a
  // silent period, though no time passed between them.
  bool tick_queued = false;
  boost::asio::cancellation_signal stop_forwarder;
  // The reader's limits (see kRequestsInFlight, kQueuedReplyBudget). The
  // counts change on any thread; the reader waits on `room`, which is woken
  // on the I/O thread.
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> long_in_flight{0};   // see kLongRequestsInFlight
  std::atomic<std::size_t> waiting_outside{0};  // see kRequestsWaitingOutside
  std::atomic<std::size_t> queued_reply_bytes{0};
  std::optional<boost::asio::steady_timer> room;

  bool reader_may_go_on() const;
  // On the I/O thread: wakes the reader if it waits for room.
  void wake_reader();

  // How many of our bytes the peer has taken so far; none when the socket
  // does not say.
  virtual std::optional<std::uint64_t> bytes_taken() = 0;
  // Bytes of ours the socket holds that the peer has not taken yet.
  virtual std::uint64_t bytes_waiting() = 0;
  // Closes the socket ourselves; the reader's read ends with it.
  virtual void close_socket() = 0;
  // On the reader, for an answer it gives at once: sends `text` as one
  // message straight to the socket, with one system call, when nothing is
  // on its way out before it (the writer waits with `out` empty and nothing
  // held) and no further message is already here (whose answer would join
  // the writer's batch instead). False when it sent nothing: the caller
  // queues it. What the socket does not take at once is sent by the writer
  // before anything else (ahead of an empty pong, a frame the WebSocket
  // stream writes itself).
  virtual bool send_now(const ChannelSender<OutFrame>& out, std::string_view text) = 0;
  // The peer takes nothing: nothing queued for it can leave, so the
  // connection is reset rather than closed, and the kernel does not hold
  // the unsent bytes for a peer that may never come back.
  virtual void give_up_stalled() = 0;

  // At a keep-alive tick: true once the writer has waited in a write at
  // `kStalledTicksLimit` ticks in a row without the peer taking a byte since
  // the tick before. A peer that has taken bytes that were waiting for it
  // since the tick before is reading: that counts as a sign of life as a
  // frame from it does (its pong may wait behind the data it is reading).
  bool stalled_at_tick();

  // ---- what the window holds (server_leases.cpp) ----

  // The output of terminal `id` waits for this client from now on (it has
  // the terminal open), or no longer.
  void hold_terminal(const std::string& id);
  // The same for a request that names terminal `id`, when the daemon has
  // it: an id it does not have is answered with an error and holds
  // nothing, so a client naming ever new ids grows nothing here.
  boost::asio::awaitable<void> hold_terminal_if_open(std::string id);
  void release_terminal(const std::string& id);
  // A window's own agent session (its key carries the window's label);
  // workflow sessions belong to their plans, not to a window. Only one the
  // daemon has is held, unless the request starts it (`starts`).
  void hold_session(const std::string& key, bool starts = false);
  void release_session(const std::string& key);
  // A start of session `key` is under way, and then answered: a failed
  // one lets the key go unless the daemon has the session all the same or
  // another start of it is still under way; a start that succeeded after
  // the connection let everything go is held and let go as the rest was.
  void start_begins(const std::string& key);
  void start_answered(const std::string& key, bool failed);
  // Whether the daemon has agent session `key` at this moment.
  bool daemon_has_session(const std::string& key) const;
  // The connection is over: what its window has ends with it, at once when
  // the client closed on purpose, after the grace when the link dropped.
  // Not when the daemon itself stops.
  void let_everything_go();
  void hold(const std::string& key, WindowLeases::End end, WindowLeases::End abandoned = {});
  void let_go(const std::string& key);
};

// The key of the window's agent session `op` starts, if it starts one.
std::string starting_session(const proto::WsRequest::Op& op);

// A request that names one of its window's agent sessions holds it for the
// connection (an initialise, a coordinator's start, a prompt, any question
// about it); a shutdown lets it go.
void note_sessions(ConnectionState& c, const proto::WsRequest::Op& op);

// A client that writes to, resizes or resumes a terminal has it open; one
// that kills it no longer does. Only the first three wait (the daemon is
// asked whether it has the terminal): `terminal_to_hold` names the terminal
// for them, and `note_terminals_now` does the rest for any other request.
boost::asio::awaitable<void> note_terminals(ConnectionState& c, const proto::WsRequest::Op& op);
const std::string* terminal_to_hold(const proto::WsRequest::Op& op);
void note_terminals_now(ConnectionState& c, const proto::WsRequest::Op& op);

}  // namespace velkor::daemon
