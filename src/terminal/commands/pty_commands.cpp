#include "terminal/commands/pty_commands.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/repository_variables.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace velkor::terminal {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::shared_ptr<PtySession>> find(PtyState& terminals, const std::string& id) {
  auto locking = terminals.mutex.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  auto it = terminals.sessions.find(id);
  co_return it == terminals.sessions.end() ? nullptr : it->second;
}

std::string unknown_terminal(const std::string& id) {
  return "Unknown terminal " + id + ": it was closed or never opened here";
}

}  // namespace

asio::awaitable<Result<std::string>> pty_spawn_inner(PtyOutput output, PtyState& terminals,
                                                     std::string cwd, std::uint16_t rows,
                                                     std::uint16_t cols, std::string shell,
                                                     std::string id,
                                                     std::shared_ptr<PtyBacklog> backlog) {
  PtyOpenSpec spec;
  spec.program = trim_unicode(shell).empty() ? default_shell() : std::move(shell);
  spec.cwd = std::move(cwd);
  spec.rows = rows;
  spec.cols = cols;
  // The shell's git works on the folder it was opened in, not on a
  // repository our own environment names.
  spec.env_remove = base::repository_variables_left_out();
  auto executor = co_await asio::this_coro::executor;
  // Forking and waiting for the exec are brief but blocking.
  auto opening = run_blocking([executor, spec, output = std::move(output)]() mutable {
    return PtySession::open(executor, spec, std::move(output));
  });
  Result<std::shared_ptr<PtySession>> session = co_await std::move(opening);
  if (!session) co_return Err(session.error());
  if (id.empty()) id = new_uuid();
  auto locking = terminals.mutex.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  terminals.sessions.emplace(id, std::move(*session));
  if (backlog) terminals.backlogs.emplace(id, std::move(backlog));
  co_return id;
}

asio::awaitable<Result<std::string>> pty_spawn_daemon_impl(base::EventSink sink,
                                                           PtyState& terminals, std::string cwd,
                                                           std::uint16_t rows, std::uint16_t cols,
                                                           std::string shell) {
  std::string id = new_uuid();
  auto backlog = std::make_shared<PtyBacklog>();
  PtyOutput output;
  // Each message is numbered and kept before it goes out, so a window that
  // misses it can still ask for it. A terminal the daemon ended says why
  // before its end.
  output.send = [sink, backlog, data_name = pty_data_event(id),
                 exit_name = pty_exit_event(id)](const PtyEvent& event) {
    if (event.type == PtyEvent::Type::Exit) {
      if (auto why = backlog->take_end_note())
        sink.emit_json(data_name, to_json_value(backlog->record(PtyEvent::notice(*why))));
    }
    PtyEvent numbered = backlog->record(event);
    sink.emit_json(event.type == PtyEvent::Type::Data ? data_name : exit_name,
                   to_json_value(numbered));
  };
  // Only the clients that have this terminal open hold its output up.
  output.room = [sink, id]() { return sink.wait_for_room(id); };
  auto spawning = pty_spawn_inner(std::move(output), terminals, std::move(cwd), rows, cols,
                                  std::move(shell), id, std::move(backlog));
  Result<std::string> spawned = co_await std::move(spawning);
  co_return spawned;
}

asio::awaitable<VoidResult> pty_write_impl(PtyState& terminals, std::string id, std::string data) {
  auto bytes = base64_decode(data);
  if (!bytes) co_return Err("Failed to decode base64 data: " + bytes.error());
  auto finding = find(terminals, id);
  std::shared_ptr<PtySession> session = co_await std::move(finding);
  if (!session) co_return Err(unknown_terminal(id));
  if (bytes->empty()) co_return VoidResult{};
  // The map's lock is not held: a terminal that does not read its input
  // holds up only its own writers.
  auto writing = session->write(std::move(*bytes));
  VoidResult written = co_await std::move(writing);
  if (!written) co_return Err("Failed to write to PTY session " + id + ": " + written.error());
  co_return VoidResult{};
}

asio::awaitable<VoidResult> pty_resize_impl(PtyState& terminals, std::string id, std::uint16_t rows,
                                            std::uint16_t cols) {
  auto finding = find(terminals, id);
  std::shared_ptr<PtySession> session = co_await std::move(finding);
  if (!session) co_return Err(unknown_terminal(id));
  auto resizing = session->resize(rows, cols);
  VoidResult resized = co_await std::move(resizing);
  if (!resized) co_return Err("Failed to resize PTY session " + id + ": " + resized.error());
  co_return VoidResult{};
}

asio::awaitable<VoidResult> pty_kill_impl(PtyState& terminals, std::string id) {
  std::shared_ptr<PtySession> session;
  {
    auto locking = terminals.mutex.lock();
    AsyncMutexGuard guard = co_await std::move(locking);
    auto it = terminals.sessions.find(id);
    // Closing what is not open (a tab closed twice) has nothing left to do.
    if (it == terminals.sessions.end()) co_return VoidResult{};
    session = std::move(it->second);
    terminals.sessions.erase(it);
    terminals.backlogs.erase(id);
  }
  auto closing = session->close();
  co_await std::move(closing);
  auto ending = session->ended();
  co_await std::move(ending);
  co_return VoidResult{};
}

namespace {

// Lets the ended terminal `id`'s backlog go after `keep`, unless it went
// already. The timer does not hold the backlog: one the map let go before
// (past the budget) is freed then, not when the timer ends.
asio::awaitable<void> let_ended_go(std::shared_ptr<PtyState> terminals, std::string id,
                                   std::weak_ptr<PtyBacklog> backlog,
                                   std::chrono::milliseconds keep) {
  asio::steady_timer timer(co_await asio::this_coro::executor, keep);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  auto locking = terminals->mutex.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  const std::shared_ptr<PtyBacklog> kept = backlog.lock();
  if (!kept) co_return;
  if (auto it = terminals->ended.find(id);
      it != terminals->ended.end() && it->second.backlog == kept)
    terminals->ended.erase(it);
}

// Under the map's lock: past `budget` bytes in all, the oldest ended
// terminals' backlogs go.
void keep_ended_within_budget(PtyState& terminals, std::size_t budget) {
  std::size_t total = 0;
  for (const auto& [id, ended] : terminals.ended) total += ended.backlog->kept_bytes();
  while (total > budget && terminals.ended.size() > 1) {
    auto oldest =
        std::min_element(terminals.ended.begin(), terminals.ended.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    total -= oldest->second.backlog->kept_bytes();
    terminals.ended.erase(oldest);
  }
}

}  // namespace

asio::awaitable<void> pty_end_for_window(std::shared_ptr<PtyState> map, std::string id,
                                         std::string why, std::chrono::milliseconds keep,
                                         std::size_t ended_bytes) {
  PtyState& terminals = *map;
  std::shared_ptr<PtySession> session;
  std::shared_ptr<PtyBacklog> backlog;
  {
    auto locking = terminals.mutex.lock();
    AsyncMutexGuard guard = co_await std::move(locking);
    auto it = terminals.sessions.find(id);
    if (it == terminals.sessions.end()) co_return;
    session = std::move(it->second);
    terminals.sessions.erase(it);
    if (auto kept = terminals.backlogs.find(id); kept != terminals.backlogs.end()) {
      backlog = std::move(kept->second);
      terminals.backlogs.erase(kept);
      terminals.ended[id] = PtyState::Ended{backlog, std::chrono::steady_clock::now()};
      keep_ended_within_budget(terminals, ended_bytes);
    }
  }
  // Before the hang-up: the reader tells it as it sends the `Exit`.
  if (backlog) backlog->note_end(std::move(why));
  auto closing = session->close();
  co_await std::move(closing);
  auto ending = session->ended();
  co_await std::move(ending);
  if (backlog) {
    auto executor = co_await asio::this_coro::executor;
    std::weak_ptr<PtyBacklog> watched = backlog;
    backlog.reset();
    asio::co_spawn(executor, let_ended_go(std::move(map), std::move(id), std::move(watched), keep),
                   asio::detached);
  }
}

asio::awaitable<PtyResumeReply> pty_resume_impl(PtyState& terminals, std::string id,
                                                std::uint64_t from) {
  std::shared_ptr<PtyBacklog> backlog;
  {
    auto locking = terminals.mutex.lock();
    AsyncMutexGuard guard = co_await std::move(locking);
    if (auto it = terminals.backlogs.find(id); it != terminals.backlogs.end()) {
      backlog = it->second;
    } else if (auto ended = terminals.ended.find(id); ended != terminals.ended.end()) {
      backlog = ended->second.backlog;
    }
  }
  co_return backlog ? backlog->since(from) : PtyResumeReply{};
}

asio::awaitable<void> pty_kill_all(PtyState& terminals) {
  std::map<std::string, std::shared_ptr<PtySession>> sessions;
  {
    auto locking = terminals.mutex.lock();
    AsyncMutexGuard guard = co_await std::move(locking);
    sessions = std::move(terminals.sessions);
    terminals.sessions.clear();
    terminals.backlogs.clear();
    terminals.ended.clear();
  }
  // All hang up at once, so their graces run side by side.
  for (auto& [id, session] : sessions) {
    auto closing = session->close();
    co_await std::move(closing);
  }
  for (auto& [id, session] : sessions) {
    auto ending = session->ended();
    co_await std::move(ending);
  }
}

}  // namespace velkor::terminal
