/*
 * Turns a framework invocation into a CommandCall, with a reply that answers the page, and hands
 * it to the registry.
 */
#include "app/command_invocation.h"

#include <memory>
#include <utility>

namespace velkor::app {

bool dispatch_invocation(const base::CommandRegistry& registry, shell::Invocation& invocation) {
  // Must come first: the arguments are moved out below, and an unknown command has to leave the
  // invocation intact for the caller.
  if (!registry.kind(invocation.command)) return false;
  base::CommandCall call;
  call.command = invocation.command;
  call.args = std::move(invocation.args);
  call.window = invocation.window;
  call.reply = base::CommandReply(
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
  return registry.dispatch(std::move(call));
}

}  // namespace velkor::app
