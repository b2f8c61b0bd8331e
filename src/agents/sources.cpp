/*
 * Finds agent definitions in three places, in falling precedence: the predefined folder, the
 * project's agents folder and the one in the user's home. Listing shares one set of seen ids
 * across the three, so an id found earlier hides later ones, and a lookup by name stops at the
 * first hit. Project and home folders are read through an open directory descriptor without
 * following links, while the predefined folder is walked by path. The same places also define
 * where a session's prompt file may come from.
 */
#include "agents/sources.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "agents/storage.h"
#include "base/app_dirs.h"
#include "util/file_read.h"
#include "util/logging.h"
#include "util/open_beneath.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace fs = std::filesystem;

namespace {

// Keeps unset apart from empty: a variable set to "" comes back as an empty string, not nullopt.
// The value is copied, so later changes to the environment do not affect it.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Both paths must run out together: /a/b and /a/b/c agree on every shared component, yet differ
// because only one iterator reaches its end.
bool same_components(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  return i == a.end() && j == b.end();
}

}  // namespace

fs::path get_predefined_agents_dir(const shell::AppHandle& app) {
  return base::resolve_predefined_agents_dir(app);
}

fs::path build_tree_agents_base() { return fs::path(VELKOR_SOURCE_DIR); }

fs::path build_tree_agents_dir() { return agents_dir_of(build_tree_agents_base()); }

// Appends to agents in whatever order the directory yields; there is no sorting. A folder that
// cannot be opened adds nothing and is not an error.
void read_agents_from_dir(const fs::path& dir, const std::string& source,
                          std::set<std::string>& seen, std::vector<AgentInfo>& agents) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".md") continue;
    std::string id = lossy_utf8(path.stem().native());
    // The id is claimed before the file is parsed, so a file that yields no agent still hides the
    // same id in folders read later.
    if (!seen.insert(id).second) continue;
    if (auto agent = parse_agent_md(path, source)) agents.push_back(std::move(*agent));
  }
}

namespace {

// The agents of a scope's folder (<base>/.claude/agents, of a project or
// the home folder), reached as `open_agents_dir` reaches it and without
// following a link at a file: a linked folder or file is skipped, and the
// log says so. Otherwise as `read_agents_from_dir`.
void read_scope_agents(const fs::path& base, const std::string& source, std::set<std::string>& seen,
                       std::vector<AgentInfo>& agents) {
  auto dir = open_agents_dir(base, false);
  if (!dir) {
    // Only a link is logged; other failures, such as a folder that does not exist, end the listing
    // quietly.
    if (dir.error().kind == AgentsDirError::link) {
      log::logger("Agents").warn("not listing the {} agents: {}", source, dir.error().message);
    }
    return;
  }
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
  // duplicate; dir keeps its own for the open_beneath calls in the loop.
  DIR* listing = ::fdopendir(::dup(dir->get()));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    // This path supplies the extension, the id and the log text. The file itself is opened by name
    // relative to the held descriptor, so the folder's path is not walked again.
    const fs::path path = agents_dir_of(base) / name;
    if (path.extension() != ".md") continue;
    std::string id = lossy_utf8(path.stem().native());
    if (!seen.insert(id).second) continue;
    auto opened = open_beneath(dir->get(), name, kFileReadFlags);
    if (!opened) {
      if (opened.error() == ELOOP) {
        log::logger("Agents").warn("not reading {}: it is a symbolic link",
                                   lossy_utf8(path.native()));
      }
      continue;
    }
    // Reads from the descriptor just opened, so the bytes parsed belong to the very file that
    // passed the link check.
    auto read = read_regular_file(std::move(*opened));
    if (!read) continue;
    if (auto agent = parse_agent_md_bytes(path, std::move(*read), source)) {
      agents.push_back(std::move(*agent));
    }
  }
  ::closedir(listing);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<AgentInfo>>> read_agents_impl(std::string project_path,
                                                                        fs::path predefined_dir) {
  std::set<std::string> seen;
  std::vector<AgentInfo> agents;
  std::error_code ec;
  fs::path predefined_real = fs::canonical(predefined_dir, ec);
  // Saved now because ec is reused for the project folder below.
  bool predefined_resolved = !ec;
  read_agents_from_dir(predefined_dir, "predefined", seen, agents);

  if (!project_path.empty()) {
    fs::path project_dir = agents_dir_of(project_path);
    fs::path project_real = fs::canonical(project_dir, ec);
    // A project whose agents folder is the predefined one, for example when the app's own source
    // tree is open, is not listed a second time. If either path cannot be resolved they count as
    // different and the project is read; seen still keeps ids unique.
    bool same = predefined_resolved && !ec && same_components(predefined_real, project_real);
    if (!same) read_scope_agents(project_path, "project", seen, agents);
  }
  if (auto home = env("HOME")) read_scope_agents(*home, "global", seen, agents);
  co_return agents;
}

// Uses the same precedence as the listing, so a predefined agent wins over a project or home agent
// of the same name. A place that gives no config just passes the search on, and the error comes
// only after the last one.
Result<AgentFullConfig> get_internal_agent_at(const std::string& name,
                                              const std::optional<std::string>& project_path,
                                              const fs::path& predefined_dir) {
  // The name becomes a file name: one plain component, nothing that walks
  // out of the agents directories.
  if (!is_plain_file_component(name)) return Err("Invalid agent name '" + name + "'");
  if (auto config = read_agent_config(predefined_dir, name)) return *config;
  if (project_path && !project_path->empty()) {
    if (auto config = read_scope_agent_config(*project_path, name)) return *config;
  }
  // One home folder is searched, not both: HOME counts only when USERPROFILE is unset.
  auto home = env("USERPROFILE");
  if (!home) home = env("HOME");
  if (home) {
    if (auto config = read_scope_agent_config(*home, name)) return *config;
  }
  return Err("Agent '" + name + "' not found in any agents directory");
}

Result<AgentFullConfig> get_internal_agent(const std::string& name,
                                           const std::optional<std::string>& project_path,
                                           const shell::AppHandle& app) {
  return get_internal_agent_at(name, project_path, get_predefined_agents_dir(app));
}

}  // namespace velkor::agents

namespace velkor::agents {

PromptFileRules session_prompt_file_rules(const std::string& project_path,
                                          const fs::path& predefined_dir) {
  PromptFileRules rules;
  rules.max_bytes = kMaxSystemPromptFileBytes;
  // The whole project folder is allowed, but of a home folder only its agents folder:
  // HOME=/home/user adds /home/user/.claude/agents. Empty values are skipped so that no empty base
  // gets into the list.
  if (!project_path.empty()) rules.allowed_bases.emplace_back(project_path);
  // Both variables contribute when both are set, unlike the lookup above, which picks one.
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto home = env(name); home && !home->empty())
      rules.allowed_bases.push_back(agents_dir_of(*home));
  }
  rules.allowed_bases.push_back(predefined_dir);
  return rules;
}

}  // namespace velkor::agents
