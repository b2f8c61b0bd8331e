// The launch settings of one agent file as the UI reads them
// (`acp_parse_md_config_impl`), and the list of installed agent
// executables. Synchronous, any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/agent_records.h"
#include "util/result.h"

namespace velkor::agents {

// {"systemPrompt", "allowedTools", "autoApproveTools", "provider", "webSearch"}.
nlohmann::ordered_json md_config_json(const MdConfig& config);
boost::asio::awaitable<Result<nlohmann::ordered_json>> acp_parse_md_config_impl(std::string path);

// The records {"bin_name", "resolved_path"} of the names that `resolve`
// finds, in the order of preference of known agent executables (unknown
// names after them, in their given order).
using AgentResolver = std::function<Result<std::string>(const std::string&)>;
std::vector<nlohmann::ordered_json> installed_binaries(const std::vector<std::string>& names,
                                                       const AgentResolver& resolve);
// Stable sort of such records by their "bin_name".
void sort_installed_binaries(std::vector<nlohmann::ordered_json>& records);

// The agent executables of the default-argument table that resolve on this
// machine. Never fails.
boost::asio::awaitable<Result<std::vector<nlohmann::ordered_json>>>
acp_list_installed_binaries_impl();

}  // namespace velkor::agents
