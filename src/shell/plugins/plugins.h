// The framework plugins, each addressed from the page as
// "plugin:<name>|<command>" and allowed by the context's capability list.
// Built on the GUI thread; commands run there or hand work to the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/app.h"
#include "shell/core_plugins.h"
#include "util/json/call_args.h"

namespace velkor::shell {

// "fs": read_dir, read_text_file, watch (into a channel; not recursive),
// unwatch.
std::unique_ptr<Plugin> make_fs_plugin();
// "dialog": open, save, message, as GTK dialogs.
std::unique_ptr<Plugin> make_dialog_plugin();
// "store": a JSON key-value file at the path `store_path` gives (asked at
// start), shared with the user's other processes: every command reads the
// file as it is now and every change is applied to it (store_file.h).
std::unique_ptr<Plugin> make_store_plugin(std::function<std::filesystem::path()> store_path);
// "updater": no endpoint is reachable, so a check finds no update.
std::unique_ptr<Plugin> make_updater_plugin();
// "process": exit {code}, restart.
std::unique_ptr<Plugin> make_process_plugin();
// "log": at setup makes the application's logging (util/logging.h) write at
// `level` and above to standard output and to every web view, as the event
// "log://log" {level: 1 trace … 5 error, message}.
enum class LogLevel { Trace = 1, Debug, Info, Warn, Error };
std::unique_ptr<Plugin> make_log_plugin(LogLevel level);

}  // namespace velkor::shell
