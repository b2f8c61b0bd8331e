#include "agents/project_template.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "agents/storage.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace fs = std::filesystem;

std::string mcp_template() {
  // The package is pinned: an unpinned npx would run whatever is published
  // at the moment the server starts.
  return "{\n"
         "  \"_comment\": \"Add MCP servers below. Rename `github_example` to `github` (or any "
         "name without _example suffix) and replace the placeholder token to activate. See "
         "https://registry.modelcontextprotocol.io for the registry.\",\n"
         "  \"mcpServers\": {\n"
         "    \"github_example\": {\n"
         "      \"command\": \"npx\",\n"
         "      \"args\": [\"-y\", \"@modelcontextprotocol/server-github@2025.4.8\"],\n"
         "      \"env\": { \"GITHUB_TOKEN\": \"ghp_REPLACE_WITH_YOUR_TOKEN\" }\n"
         "    }\n"
         "  }\n"
         "}\n";
}

Result<bool> ensure_velkordrom_config_impl(const std::string& cwd) {
  if (trim_unicode(cwd).empty()) return false;
  fs::path dir = fs::path(cwd) / kProjectConfigDir;
  fs::path file = dir / kProjectMcpFile;
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) return false;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("Failed to create " + lossy_utf8(dir.native()) + ": " + ec.message());
  // The user puts a token into this file: only the owner may read it.
  if (auto written = atomic_write_file(file, mcp_template(), 0600); !written) {
    return Err("Failed to write " + lossy_utf8(file.native()) + ": " + written.error());
  }
  std::cout << "[mcp] wrote template to " << lossy_utf8(file.native()) << std::endl;
  return true;
}

}  // namespace velkor::agents
