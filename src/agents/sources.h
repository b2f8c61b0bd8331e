// Where agent files live and how they are found: the predefined agents
// directory, `.claude/agents` under a project, and `.claude/agents` under
// the home directory. The listing for the UI (`read_agents_impl`) and the
// lookup of one agent by name for the agents the system runs itself
// (`get_internal_agent_at`). Nothing is cached; every call reads the file
// system and the environment again. Synchronous, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agent_records.h"
#include "agents/storage.h"
#include "shell/app.h"
#include "util/result.h"

namespace velkor::agents {

// The predefined agents directory for commands, determined on every call.
std::filesystem::path get_predefined_agents_dir(const shell::AppHandle& app);

// `.claude/agents` at the root of the source tree the executable was built
// from, whether or not it exists; the root is the predefined agents' base.
std::filesystem::path build_tree_agents_dir();
std::filesystem::path build_tree_agents_base();

// Appends the agents of one directory; ids already in `seen` are skipped
// (and every id met is added). A directory that cannot be listed adds
// nothing.
void read_agents_from_dir(const std::filesystem::path& dir, const std::string& source,
                          std::set<std::string>& seen, std::vector<AgentInfo>& agents);

// Predefined, then project (unless it is the predefined directory), then
// global ($HOME) agents; the first file of an id wins. Never fails.
boost::asio::awaitable<Result<std::vector<AgentInfo>>> read_agents_impl(
    std::string project_path, std::filesystem::path predefined_dir);

// The configuration of the agent `name` from the first of: the predefined
// directory, the project's, the home directory's (USERPROFILE, else HOME).
Result<AgentFullConfig> get_internal_agent_at(const std::string& name,
                                              const std::optional<std::string>& project_path,
                                              const std::filesystem::path& predefined_dir);
Result<AgentFullConfig> get_internal_agent(const std::string& name,
                                           const std::optional<std::string>& project_path,
                                           const shell::AppHandle& app);

// The largest system prompt file a session reads.
inline constexpr std::uintmax_t kMaxSystemPromptFileBytes = 1024 * 1024;

// Where a session's system prompt argument may name a file (for
// `preprocess_system_prompt`): inside the session's project directory, the
// home directory's agents directory (HOME and USERPROFILE) or the
// predefined agents directory, and no larger than
// `kMaxSystemPromptFileBytes`.
PromptFileRules session_prompt_file_rules(const std::string& project_path,
                                          const std::filesystem::path& predefined_dir);

}  // namespace velkor::agents
