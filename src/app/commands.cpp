/*
 * Keeps a table of named handlers that receive the invocation itself and answer it through its
 * reply.
 */
#include "app/commands.h"

#include "app/app_dirs.h"

namespace velkor::app {

// Adding a name again replaces the earlier handler.
void CommandRegistry::add(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

// Returns false without touching the invocation when the name is unknown.
bool CommandRegistry::dispatch(shell::Invocation& inv) const {
  auto it = handlers_.find(inv.command);
  if (it == handlers_.end()) return false;
  it->second(inv);
  return true;
}

void register_app_commands(CommandRegistry& registry) {
  // Synchronous; ignores any arguments.
  registry.add("get_settings_store_path",
               [](shell::Invocation& inv) { inv.reply.resolve(get_settings_store_path()); });
}

}  // namespace velkor::app
