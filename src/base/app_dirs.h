// The per-user configuration directory ($HOME/.velkor_drom, or
// ".velkor_drom" under the working directory when HOME is unusable), the
// move of configuration files from older locations into it, the settings
// store's path and the predefined agents directory. Any thread, except
// `migrate_legacy_files` which the setup hook runs on the GUI thread.
#pragma once

#include "shell/app.h"

#include <filesystem>
#include <optional>
#include <string>

namespace velkor::base {

// Creates the directory (mode 0700) when missing; a failure is ignored and
// the path returned all the same. Nothing is cached.
std::filesystem::path config_dir();

// Copies env.json, session_ownership.json, settings.json and
// mcp_servers.json from the older locations when the configuration
// directory lacks them; never overwrites. Reports on stdout/stderr.
void migrate_legacy_files();

// config_dir()/settings.json as text.
std::string get_settings_store_path();

// The first of: <project root of the build>/.claude/agents if it exists;
// <resource dir>/.claude/agents; <folder of the executable>/.claude/agents;
// ".claude/agents".
std::filesystem::path resolve_predefined_agents_dir(const shell::AppHandle& app);

// The same choice with its inputs given (for tests): the build's source
// directory, the resource directory if known, the executable's path if
// known.
std::filesystem::path resolve_predefined_agents_dir_from(
    const std::filesystem::path& build_source_dir,
    const std::optional<std::filesystem::path>& resource_dir,
    const std::optional<std::filesystem::path>& executable);

}  // namespace velkor::base
