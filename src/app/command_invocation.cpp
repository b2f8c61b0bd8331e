// The desktop framework's calls into the command table. Built only into the
// desktop library: replying to a page needs the web view, which the daemon
// executable does not link.

#include <memory>
#include <utility>

#include "base/command_registry.h"

// A member of the registry, defined here: qualified in full rather than by
// opening its namespace in this folder.
bool velkor::base::CommandRegistry::dispatch(shell::Invocation& invocation) const {
  if (!entries_.contains(std::string_view(invocation.command))) return false;
  CommandCall call;
  call.command = invocation.command;
  call.args = std::move(invocation.args);
  call.window = invocation.window;
  call.reply = CommandReply(
      [reply = invocation.reply](const Result<nlohmann::ordered_json>& result) {
        if (result) {
          reply.resolve(*result);
        } else {
          reply.reject(nlohmann::json(result.error()));
        }
      },
      [reply = invocation.reply](JsonText text) { reply.resolve_text(std::move(text)); });
  call.app = invocation.app;
  if (invocation.app) {
    // Shares ownership with the application, which owns the state.
    call.state =
        std::shared_ptr<shell::StateManager>(invocation.app.core(), &invocation.app.state());
    call.executor = invocation.app.executor();
  }
  return dispatch(std::move(call));
}
