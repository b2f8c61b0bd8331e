// The command table behind the invoke handler: command names, matched
// exactly, to handlers that reply through the invocation (before returning
// for synchronous commands, or from a task they start on the runtime).
// Built once at start-up, read-only afterwards; `dispatch` runs on the GUI
// thread.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "shell/app.h"

namespace velkor::app {

class CommandRegistry {
 public:
  using Handler = std::function<void(shell::Invocation&)>;

  void add(std::string name, Handler handler);
  // False, having done nothing, when the name is not in the table.
  bool dispatch(shell::Invocation& inv) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

// The shell's own commands: `get_settings_store_path`.
void register_app_commands(CommandRegistry& registry);

}  // namespace velkor::app
