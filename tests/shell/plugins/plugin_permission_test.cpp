// The capability each framework plugin asks for a command, and none for a
// command it does not have (the call is then refused as unknown rather than
// run by a plugin that would treat it as one of its own).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/plugins/plugins.h"

namespace velkor::shell {
namespace {

TEST(PluginPermission, CommandsNeedTheirCapabilityAndUnknownOnesNone) {
  struct Row {
    std::unique_ptr<Plugin> (*make)();
    const char* plugin;
    const char* command;
    std::optional<std::string> permission;
  };
  const Row rows[] = {
      {make_core_event_plugin, "event", "unlisten", "core:event:default"},
      {make_core_event_plugin, "event", "label", std::nullopt},
      {make_core_window_plugin, "window", "label", "core:window:default"},
      {make_core_window_plugin, "window", "destroy", "core:window:allow-destroy"},
      {make_core_window_plugin, "window", "emit", std::nullopt},
      {make_core_app_plugin, "app", "identifier", "core:app:default"},
      {make_core_app_plugin, "app", "set_title", std::nullopt},
      {make_fs_plugin, "fs", "read_text_file", "fs:allow-read-text-file"},
      {make_fs_plugin, "fs", "write_text_file", std::nullopt},
      {make_dialog_plugin, "dialog", "message", "dialog:allow-message"},
      {make_updater_plugin, "updater", "download_and_install",
       "updater:allow-download-and-install"},
      {make_process_plugin, "process", "restart", "process:allow-restart"},
      {make_process_plugin, "process", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.plugin) + "|" + row.command);
    std::unique_ptr<Plugin> plugin = row.make();
    EXPECT_EQ(plugin->name(), row.plugin);
    EXPECT_EQ(plugin->permission(row.command), row.permission);
  }
}

}  // namespace
}  // namespace velkor::shell
