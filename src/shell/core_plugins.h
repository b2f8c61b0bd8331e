// The plugins built into the framework itself, which every application
// has, and the reading of a plugin command's arguments that every plugin
// (shell/plugins/plugins.h) shares. Built on the GUI thread.
#pragma once

#include <memory>
#include <string_view>

#include "shell/app.h"
#include "util/json/call_args.h"

namespace velkor::shell {

// A plugin command's arguments, read like those of every IPC command
// (util/json/call_args.h); the error is the argument error to reject with.
Result<CallArgs> plugin_args(std::string_view command, const Invocation& inv);

// Built into every application: "event" (emit), "window" (title, focus,
// close, destroy), "app" (name, version, identifier).
std::unique_ptr<Plugin> make_core_event_plugin();
std::unique_ptr<Plugin> make_core_window_plugin();
std::unique_ptr<Plugin> make_core_app_plugin();

}  // namespace velkor::shell
