#include "terminal/terminal_commands.h"

#include "app/command_registry.h"

namespace velkor::terminal {

void register_terminal_commands(app::CommandRegistry& registry) {
  // Not built yet: each answers "<name> is not available yet".
  for (const char* name : {
           "pty_kill",
           "pty_resize",
           "pty_spawn",
           "pty_write",
       }) {
    registry.add_unavailable(name);
  }
}

}  // namespace velkor::terminal
