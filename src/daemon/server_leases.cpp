// What a connection's window holds in the daemon through it: the terminals
// it spawned, wrote to, resized or resumed, and the window's own agent
// sessions it started or named in a request. Each is held in the server's
// WindowLeases under its key ("pty:<id>", "acp:<session key>") from the
// moment the connection opens or names it; when the connection ends it
// lets everything go (at once when the client closed on purpose, after the
// grace when the link dropped). The request path (server_requests.cpp)
// notes each request here before it runs; all of it on the I/O thread.
//
// A slow client slows at most the terminals it has open itself: a
// terminal's output waits for room on the broadcast only for the
// connections that hold it (Broadcast::hold_for).
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "acp/coordinator_session.h"
#include "acp/session_init.h"
#include "acp/session_key.h"
#include "acp/session_ops.h"
#include "daemon/server_connection.h"
#include "daemon/server_state.h"
#include "terminal/commands/pty_commands.h"
#include "util/async_mutex.h"

namespace velkor::daemon {

namespace asio = boost::asio;

void ConnectionState::hold_terminal(const std::string& id) {
  if (events) events->hold_for(id);
  auto terminals = server->terminals();
  auto closed = [terminals, id]() -> asio::awaitable<void> {
    if (!terminals) co_return;
    // Already closed by a window: nothing left to end.
    auto killing = terminal::pty_kill_impl(*terminals, id);
    (void)co_await std::move(killing);
  };
  // The window may yet come back: it learns why the terminal ended.
  const auto grace = std::chrono::ceil<std::chrono::seconds>(server->options.terminal_grace);
  auto abandoned = [terminals, id, grace]() -> asio::awaitable<void> {
    if (!terminals) co_return;
    auto ending = terminal::pty_end_for_window(
        terminals, id,
        fmt::format("the host ended this terminal because its window was gone for more than {} s",
                    grace.count()));
    co_await std::move(ending);
  };
  hold("pty:" + id, std::move(closed), std::move(abandoned));
}

asio::awaitable<void> ConnectionState::hold_terminal_if_open(std::string id) {
  auto terminals = server->terminals();
  if (!terminals) co_return;
  bool open = false;
  {
    auto locking = terminals->mutex.lock();
    AsyncMutexGuard guard = co_await std::move(locking);
    open = terminals->sessions.contains(id);
  }
  if (open) hold_terminal(id);
}

void ConnectionState::release_terminal(const std::string& id) {
  if (events) events->stop_holding_for(id);
  let_go("pty:" + id);
}

void ConnectionState::hold_session(const std::string& key, bool starts) {
  if (key.find(':') == std::string::npos || acp::is_workflow_key(key)) return;
  auto sessions = server->sessions();
  if (!sessions) return;
  if (!starts && !daemon_has_session(key)) return;
  // Ended, not shut down by the user: the window may reopen it later.
  hold("acp:" + key, [sessions = *sessions, key]() -> asio::awaitable<void> {
    auto ending = acp::end_session(sessions, key);
    (void)co_await std::move(ending);
  });
}

void ConnectionState::release_session(const std::string& key) { let_go("acp:" + key); }

void ConnectionState::start_begins(const std::string& key) { ++starts_under_way[key]; }

void ConnectionState::start_answered(const std::string& key, bool failed) {
  if (auto it = starts_under_way.find(key); it != starts_under_way.end() && --it->second == 0)
    starts_under_way.erase(it);
  if (!failed) {
    // The window went while it started: the session goes as the rest did.
    if (gone) hold_session(key, true);
    return;
  }
  if (!starts_under_way.contains(key) && !daemon_has_session(key)) let_go("acp:" + key);
}

bool ConnectionState::daemon_has_session(const std::string& key) const {
  auto sessions = server->sessions();
  if (!sessions) return false;
  std::lock_guard lock(sessions->sessions->mutex);
  return sessions->sessions->value.contains(key);
}

void ConnectionState::let_everything_go() {
  if (!server->leases || server->stopping) return;
  const auto why = closed_by_peer ? WindowLeases::Release::closed : WindowLeases::Release::dropped;
  gone = why;
  if (why == WindowLeases::Release::closed) {
    server->leases->close_window(window);
  } else {
    for (const auto& key : held) server->leases->release(key, window, why);
  }
  held.clear();
}

void ConnectionState::hold(const std::string& key, WindowLeases::End end,
                           WindowLeases::End abandoned) {
  if (!server->leases) return;
  if (gone) {
    server->leases->hold(key, window, std::move(end), std::move(abandoned));
    server->leases->release(key, window, *gone);
    return;
  }
  if (held.insert(key).second)
    server->leases->hold(key, window, std::move(end), std::move(abandoned));
}

void ConnectionState::let_go(const std::string& key) {
  if (held.erase(key) && server->leases)
    server->leases->release(key, window, WindowLeases::Release::ended);
}

std::string starting_session(const proto::WsRequest::Op& op) {
  if (const auto* chat = std::get_if<proto::ops::AcpInitialize>(&op))
    return acp::resolve_key(chat->window_label, chat->session_key);
  if (const auto* coordinator = std::get_if<proto::ops::AcpInitCoordinator>(&op))
    return acp::coordinator_key(coordinator->window_label);
  return {};
}

void note_sessions(ConnectionState& c, const proto::WsRequest::Op& op) {
  std::visit(
      [&c, &op](const auto& request) {
        using Op = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Op, proto::ops::AcpShutdown>) {
          c.release_session(request.session_key);
        } else if constexpr (std::is_same_v<Op, proto::ops::AcpInitialize> ||
                             std::is_same_v<Op, proto::ops::AcpInitCoordinator>) {
          c.hold_session(starting_session(op), true);
        } else if constexpr (requires { std::string_view(request.session_key); }) {
          c.hold_session(std::string(request.session_key));
        }
      },
      op);
}

const std::string* terminal_to_hold(const proto::WsRequest::Op& op) {
  if (const auto* write = std::get_if<proto::ops::PtyWrite>(&op)) return &write->id;
  if (const auto* resize = std::get_if<proto::ops::PtyResize>(&op)) return &resize->id;
  if (const auto* resume = std::get_if<proto::ops::PtyResume>(&op)) return &resume->id;
  return nullptr;
}

void note_terminals_now(ConnectionState& c, const proto::WsRequest::Op& op) {
  if (const auto* kill = std::get_if<proto::ops::PtyKill>(&op)) c.release_terminal(kill->id);
}

asio::awaitable<void> note_terminals(ConnectionState& c, const proto::WsRequest::Op& op) {
  if (const std::string* named = terminal_to_hold(op)) {
    auto holding = c.hold_terminal_if_open(*named);
    co_await std::move(holding);
  }
  note_terminals_now(c, op);
}

}  // namespace velkor::daemon
