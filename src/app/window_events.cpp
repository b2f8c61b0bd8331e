/*
 * Turns a window's close into a detached task, so the GUI thread does not wait for the agents. The
 * task stops pending starts, takes the window's sessions out of the shared map, tells each to shut
 * down, and then erases what was remembered under the window's label.
 */
#include "app/window_events.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/session_init.h"

namespace velkor::app {

VoidResult on_window_event(const shell::AppHandle& app, const std::string& label,
                           shell::WindowEvent event) {
  if (event != shell::WindowEvent::CloseRequested && event != shell::WindowEvent::Destroyed) {
    return {};
  }
  auto state = app.try_state<acp::AcpState>();
  if (!state) return Err("AcpState is not managed");
  // The colon keeps windows apart: \"main:\" does not match a key beginning \"main2:\". The
  // coroutine takes its arguments by value because it outlives this call.
  boost::asio::co_spawn(app.executor(), close_task(label, label + ":", *state),
                        boost::asio::detached);
  return {};
}

boost::asio::awaitable<void> close_task(std::string label, std::string prefix,
                                        acp::AcpState state) {
  // Starts in progress in this window end too, with their agents.
  acp::stop_starts(state, [&](const std::string& key) { return key.starts_with(prefix); });
  // Handles are moved out under the lock and messaged after it is released, since a mutex must not
  // be held across a `co_await` that may resume on another thread.
  std::vector<acp::AcpHandle> removed;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto& sessions = state.sessions->value;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->first.starts_with(prefix)) {
        removed.push_back(std::move(it->second));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& handle : removed) {
    // Fails only when the session's thread has already ended.
    acp::AcpCmd shutdown = acp::AcpCmdShutdown{};
    co_await handle.cmd_tx.async_send(std::move(shutdown));
  }
  removed.clear();
  {
    std::lock_guard lock(state.handoff_memory->mutex);
    state.handoff_memory->value.erase(label);
  }
  {
    std::lock_guard lock(state.original_intents->mutex);
    state.original_intents->value.erase(label);
  }
}

}  // namespace velkor::app
