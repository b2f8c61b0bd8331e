// The project's MCP server template: `ensure_velkordrom_config_impl` writes
// `.velkor_drom/mcp_servers.json` under a project (the file the MCP loader
// reads a project's own servers from) when nothing is there yet, holding one
// example server that becomes active once it is renamed. An existing entry
// at that path, of any kind, is never touched. Synchronous, any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/result.h"

namespace velkor::agents {

// The folder under the project and the file in it.
inline constexpr std::string_view kProjectConfigDir = ".velkor_drom";
inline constexpr std::string_view kProjectMcpFile = "mcp_servers.json";

// The template's text (ten lines, each ending in a line feed).
std::string mcp_template();

// True when the template was written, false when `cwd` is blank or the file
// already exists.
boost::asio::awaitable<Result<bool>> ensure_velkordrom_config_impl(std::string cwd);

}  // namespace velkor::agents
