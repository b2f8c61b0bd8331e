// The bodies of the agent create, update and delete commands: they write
// and remove agent files in the global (home) or project agents directory
// (and, for update, the build tree's predefined one). The desktop runs them
// in local mode, the daemon for the matching remote requests.
//
// An update rewrites the fields the UI edits and keeps every other line of
// the file's front matter (skills, tool lists, role, unknown keys), so an
// agent never loses its restrictions by being edited. Ids must be one plain
// file name. Synchronous, any thread; a rewrite holds the file's path lock.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace velkor::agents {

struct AgentCreateArgs {
  std::string name;
  std::optional<std::string> description;
  std::string model;
  std::optional<std::string> bin_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_mode;
  std::string project_path;
  std::optional<std::string> scope;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
};

struct AgentUpdateArgs {
  std::string id;
  std::string source;
  std::string name;
  std::optional<std::string> description;
  std::string model;
  std::optional<std::string> bin_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_mode;
  std::string project_path;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
};

// {"id": slug, "name": name, "scope": scope or "project"}.
Result<nlohmann::ordered_json> agent_create_impl(const AgentCreateArgs& args);
VoidResult agent_update_impl(const AgentUpdateArgs& args);
VoidResult agent_delete_impl(const std::string& id, const std::string& source,
                             const std::string& project_path);

}  // namespace velkor::agents
