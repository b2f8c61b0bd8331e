// WsClient: the desktop's one WebSocket connection to the daemon, shared by
// every remote window. One is built at start-up (disconnected) and kept as
// managed state; copies of a WsClient are handles to the same client.
//
// It connects directly to a URL or through an SSH local port forward that
// it starts (and restarts) itself, multiplexes any number of concurrent
// `call`s over the one socket by request id, keeps the link alive with
// pings, relays the daemon's events to the UI under their own names, and
// after a loss tells the UI ("remote:disconnected", "remote:reconnecting"
// with the delay in seconds, "remote:connected") and reconnects after 1, 2,
// 5, 10, then every 30 seconds until it succeeds or `disconnect` is called.
//
// Every connection carries a generation number: a reader, timer or call
// time-out of an older connection never tears down a newer one or kills
// the ssh forward it uses. Every attempt (a connect's, or a reconnect's)
// carries the number of the connect it belongs to, and once `disconnect` or
// a newer connect has come it ends at its next step: it never starts,
// replaces or kills a forward, and never stores a link. No lock is held
// across an attempt's network waits, so neither `disconnect` nor
// `is_connected` waits for a host that does not answer.
//
// The daemon wants `Authorization: Bearer <token>` on the upgrade: through a
// tunnel the token is read on the host (from ~/.velkor-drom/daemon.token,
// over ssh) before every attempt, and used only when the same command shows
// that the daemon's port there is held by the user's own daemon
// (daemon_listener_check.h); for a direct URL it comes from the environment
// variable VELKOR_DROM_DAEMON_TOKEN. It is never logged.
//
// All operations are coroutines for the async runtime and may be called
// from any number of tasks at once. The reconnect loop runs on the executor
// of the `connect` call, the connection's tasks on the I/O thread of that
// executor's context (util/runtime.h). Before that executor's io_context
// goes away, call `disconnect` (it also ends waiting reconnect loops).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/event_sink.h"
#include "proto/messages.h"
#include "util/process.h"
#include "util/result.h"
#include "util/stream_order.h"

namespace velkor::remote {

// The client's durations; tests shorten them.
struct WsTimings {
  // Reply limit of a `call` (operations without a limit excepted).
  std::chrono::milliseconds call_limit{15000};
  // Keep-alive tick; the link is judged dead at the third tick without any
  // frame received.
  std::chrono::milliseconds keepalive_interval{25000};
  // Waiting for the tunnel's local port, and the pause between tries.
  std::chrono::milliseconds port_wait_limit{15000};
  std::chrono::milliseconds port_retry{150};
  // TCP connect plus opening handshake.
  std::chrono::milliseconds handshake_limit{30000};
  // The closing handshake: a host that does not take the close within it
  // is given up on (`disconnect` waits no longer).
  std::chrono::milliseconds close_limit{2000};
  // The reconnect delays, in units of `reconnect_unit`; "remote:reconnecting"
  // carries the number itself.
  std::vector<std::uint32_t> reconnect_delays{1, 2, 5, 10, 30};
  std::chrono::milliseconds reconnect_unit{1000};
};

// How the client reaches ssh: starting the forward and running one remote
// command (for the token). Production uses the SSH runner.
struct SshOps {
  std::function<Result<Process>(const boost::asio::any_io_executor&, const std::string& host,
                                const std::string& user, std::uint16_t ssh_port,
                                std::uint16_t local_port, const std::string& remote_socket)>
      spawn_tunnel;
  std::function<boost::asio::awaitable<Result<std::string>>(
      std::string host, std::string user, std::uint16_t port, std::string command)>
      ssh_exec;

  static SshOps system();
};

// Requests of these operations wait for their reply without a time limit.
bool has_no_call_limit(const proto::WsRequest& request);

class WsClient {
 public:
  using CallHandler =
      std::function<boost::asio::awaitable<Result<proto::WsResponse>>(proto::WsRequest)>;

  WsClient();

  // Direct connection to a daemon URL ("ws://host:port"). Drops any tunnel
  // left from earlier (its ssh is killed). On success "remote:connected" is
  // emitted; on failure the error comes back ("connect failed: …") and no
  // reconnect loop starts.
  boost::asio::awaitable<VoidResult> connect(base::EventSink sink, std::string url);

  // Connection through a new SSH forward from a free local port to the
  // daemon's Unix socket in the user's private state directory on the host
  // (its path is read there with the token); every reconnection restarts the
  // forward on the same local port. `remote_port` (the daemon's TCP port
  // there) only names the target (`target_of`).
  boost::asio::awaitable<VoidResult> connect_tunneled(base::EventSink sink, std::string host,
                                                      std::string user, std::uint16_t ssh_port,
                                                      std::uint16_t remote_port);

  // Sends one request and waits for its reply. A reply of any kind is a
  // success; a connection lost meanwhile answers Err("connection closed").
  // Errors: "not connected", "writer closed", "response channel dropped",
  // "ws call timed out — connection stalled, reconnecting" (the link is
  // torn down only when nothing at all arrived during the wait). Requests
  // leave in the order they are queued on the link; `turn` is done once this
  // one is (or has failed to be), so the next request to its stream goes
  // out behind it.
  boost::asio::awaitable<Result<proto::WsResponse>> call(proto::WsRequest request,
                                                         StreamTurn turn = {});

  // `call`, telling as well whether the request went out on a link that was
  // lost before its reply came (the daemon may still be at it).
  struct WatchedReply {
    Result<proto::WsResponse> reply;
    bool link_lost = false;
  };
  boost::asio::awaitable<WatchedReply> call_watched(proto::WsRequest request, StreamTurn turn = {});

  // True while a connection is stored; an attempt in progress is not
  // waited for.
  boost::asio::awaitable<bool> is_connected() const;

  // What the open connection leads to: the URL of a direct connection, or
  // "user@host:port" and the daemon's port for a tunnel (`target_of`).
  // None while not connected.
  boost::asio::awaitable<std::optional<std::string>> connected_target() const;
  static std::string target_of(const std::string& host, const std::string& user,
                               std::uint16_t ssh_port, std::uint16_t remote_port);

  // Ends the connection and the tunnel until the next connect; emits
  // "remote:disconnected" when a connect was ever made. A connect begun
  // while it waits for the host is left alone: its tunnel stays, and
  // nothing is emitted. Never fails. The
  // close goes to the daemon first, and is waited for at most
  // `close_limit`; an attempt in progress is dropped, not waited for. True
  // when the daemon took the goodbye (it answered the close of a stored
  // connection, so it has ended what this window alone held there); false
  // when there was no link, or the host did not answer in time.
  boost::asio::awaitable<bool> disconnect();

  // What the latest connect leads to (`connected_target`'s text), without
  // waiting, connected or not; empty before any. A link observer reads the
  // host of the link being made here.
  std::string link_target() const;

  // Binds 127.0.0.1:0 and returns the port the system gave.
  static Result<std::uint16_t> pick_free_local_port();

  // Sees every event the daemon sends, in arrival order and before it is
  // emitted to the UI, on the connection's reader (so it must not block).
  // The desktop's remote terminals take their output from here. Set before
  // connecting.
  using EventObserver = std::function<void(std::string_view name, const nlohmann::json& payload)>;
  void set_event_observer(EventObserver observer);
  // One more, after those already there (`set_event_observer` replaces them
  // all).
  void add_event_observer(EventObserver observer);
  // The only road of the events whose name starts with `prefix`: it sees
  // those events alone (after the observers) and emits them to the UI
  // itself (a window's agent sessions put theirs in order after a lost
  // link); every other event reaches the UI once, without it.
  void add_event_road(std::string prefix, EventObserver observer);

  // Called for each new link, before the first event of it is read, with
  // the executor of the connecting task and the sink the link's events go
  // to; it must not block. Calls it starts there wait until the link is
  // stored. The desktop's remote terminals resume from here after a loss,
  // and its remote agent sessions are named again. Set before connecting.
  using LinkObserver =
      std::function<void(const boost::asio::any_io_executor&, const base::EventSink&)>;
  void set_link_observer(LinkObserver observer);
  // One more, after those already there.
  void add_link_observer(LinkObserver observer);

  // Called as each `disconnect` ends, with the target (`link_target`) of
  // the link it left and whether the host took the goodbye. It must not
  // block. The desktop's remote terminals on that host end here.
  using LeaveObserver = std::function<void(const std::string& target, bool taken)>;
  void add_leave_observer(LeaveObserver observer);

  // Test seams. Set before connecting.
  void set_timings(WsTimings timings);
  void set_ssh_ops(SshOps ops);
  // Every later `call` goes to `handler` instead of a connection, and
  // `is_connected` is true (a stand-in for the daemon in command tests).
  void set_call_handler(CallHandler handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::remote
