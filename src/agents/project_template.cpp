#include "agents/project_template.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "agents/storage.h"
#include "util/atomic_file.h"
#include "util/keep_aside.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/project_file.h"
#include "util/project_folder.h"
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

boost::asio::awaitable<Result<bool>> ensure_velkordrom_config_impl(std::string cwd) {
  if (trim_unicode(cwd).empty()) co_return false;
  if (auto clean = refuse_nul(cwd, "path"); !clean) co_return Err(clean.error());
  // The project is there already: its folder chain is never made here.
  if (auto folder = require_project_folder(cwd, "Project path"); !folder)
    co_return Err(folder.error());
  // Beneath the project, through no link on the way.
  const ProjectFile place{cwd, fs::path(kProjectConfigDir) / kProjectMcpFile};
  const fs::path file = place.path();
  auto found = stat_project_file(place);
  if (!found && !found.error().missing()) {
    co_return Err("Failed to write " + lossy_utf8(file.native()) + ": " + found.error().reason);
  }
  struct stat st;
  if (found && !S_ISLNK(found->st_mode)) co_return false;
  if (found && ::stat(file.c_str(), &st) == 0) co_return false;
  // Nothing usable is there, but a dangling link may be: it is not ours, so
  // it is kept beside the file rather than followed to wherever it points.
  if (found) {
    auto kept = move_aside(place, ".velkor-backup");
    if (!kept) co_return Err("Failed to write " + lossy_utf8(file.native()) + ": " + kept.error());
    log::logger("mcp").info("kept the existing {} as {}", lossy_utf8(file.native()),
                            lossy_utf8(kept->native()));
  }
  // The user puts a token into this file: only the owner may read it. The
  // file is written in the template folder itself, never through a link.
  WriteOptions options{.mode = 0600, .create_only = true};
  if (auto written = write_project_file(place, mcp_template(), options, true); !written) {
    co_return Err("Failed to write " + lossy_utf8(file.native()) + ": " + written.error().reason);
  }
  std::cout << "[mcp] wrote template to " << lossy_utf8(file.native()) << std::endl;
  co_return true;
}

}  // namespace velkor::agents
