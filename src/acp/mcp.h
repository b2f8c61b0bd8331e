// MCP server configuration: the "mcpServers" list given to an agent when a
// session is created or loaded, read from mcp_servers.json in the
// configuration directory and in the project's ".velkor_drom" folder (a
// project entry replaces a global one of the same name). Files are read on
// every call; nothing fails: bad files and entries are reported on standard
// error and left out. Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::acp {

// The server table of one file (name → entry), without names that begin
// with "_" or end with "_example".
std::map<std::string, nlohmann::json> load_file(const std::filesystem::path& path);
// The same for the project's ".velkor_drom/mcp_servers.json" in `cwd`, read
// beneath the project (util/project_file.h): a link there is not followed
// (the log says so).
std::map<std::string, nlohmann::json> load_project_file(const std::string& cwd);

// The merged servers in the protocol's form: stdio {name, command, args,
// env: [{name, value}]}, http/sse {type, name, url, headers: [{name, value}]}.
std::vector<nlohmann::json> load_mcp_servers(const std::string& cwd);
std::size_t count_mcp_servers(const std::string& cwd);

// Keys of the coordinator and internal sessions, which get no user servers.
bool is_internal_session_key(const std::string& session_key);

}  // namespace velkor::acp
