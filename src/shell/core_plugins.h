// The plugins built into the framework itself, which every application
// has, and the reading of a plugin command's arguments that every plugin
// (shell/plugins/plugins.h) shares. Built on the GUI thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "util/json/call_args.h"

namespace velkor::shell {

// A plugin command's arguments, read like those of every IPC command
// (util/json/call_args.h); the error is the argument error to reject with.
Result<CallArgs> plugin_args(std::string_view command, const Invocation& inv);

// A plugin whose commands each need one fixed capability: its name and a
// table of {command, capability} answer `name()` and `permission()`; a
// command not in the table is none of the plugin's.
class CommandTablePlugin : public Plugin {
 public:
  struct Command {
    std::string_view name;
    std::string_view permission;
  };
  CommandTablePlugin(std::string name, std::vector<Command> commands);
  // Every command needs the same capability.
  CommandTablePlugin(std::string name, std::initializer_list<std::string_view> commands,
                     std::string_view permission);
  std::string name() const final;
  std::optional<std::string> permission(std::string_view command) const final;

 private:
  std::string name_;
  std::vector<Command> commands_;
};

// Built into every application: "event" (emit), "window" (title, focus,
// close, destroy), "app" (name, version, identifier).
std::unique_ptr<Plugin> make_core_event_plugin();
std::unique_ptr<Plugin> make_core_window_plugin();
std::unique_ptr<Plugin> make_core_app_plugin();

}  // namespace velkor::shell
