// What the desktop does when a window closes: a task on the runtime calls
// off the window's agent starts, shuts down its agent sessions and forgets
// its coordinator memories. When the last window closes the app ends, and
// its end ends every agent's process group (app::run).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "acp/state.h"
#include "shell/app.h"
#include "util/result.h"

namespace velkor::app {

// The window-event handler; GUI thread. Fails, doing nothing, when the app
// manages no AcpState (the setup hook registers it before any window opens).
VoidResult on_window_event(const shell::AppHandle& app, const std::string& label,
                           shell::WindowEvent event);

// Calls off the starts and removes the sessions whose keys begin with
// `prefix`, sending each session Shutdown (a session that has already
// ended is skipped), then drops the window's hand-off memory and original
// intent.
boost::asio::awaitable<void> close_task(std::string label, std::string prefix, acp::AcpState state);

}  // namespace velkor::app
