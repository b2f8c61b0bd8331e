// The agent process's command line and environment before it starts: the
// search path, none of our variables that name a repository, the user's
// env.json entries, the model variable every agent gets, and the arguments
// and variables of particular agent kinds.
// Synchronous; runs on the session thread during the launch; never fails.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/process.h"

namespace velkor::acp {

struct AgentCommandSettings {
  std::string bin;  // executable name as the agent definition gives it
  std::string cwd;
  std::string session_key;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> system_prompt;
};

// The web-search MCP server started for a goose session ("brave",
// "tavily"; any other value: the fetch server), in the protocol's stdio
// form, pinned to an exact release: nothing unpinned is ever downloaded.
nlohmann::json web_search_server(const std::string& web_search);

// Changes `spec` (arguments after the defaults, environment variables).
void prepare_agent_command(ProcessSpec& spec, const AgentCommandSettings& settings);

}  // namespace velkor::acp
