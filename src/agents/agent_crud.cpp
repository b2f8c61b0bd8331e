#include "agents/agent_crud.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agents/sources.h"
#include "agents/storage.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace velkor::agents {

namespace fs = std::filesystem;

namespace {

const char* env(const char* name) { return std::getenv(name); }

fs::path claude_agents(const fs::path& base) { return base / ".claude" / "agents"; }

// Whether the file's metadata can be read (links followed).
bool file_exists(const fs::path& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0;
}

VoidResult check_id(const std::string& id) {
  if (!is_plain_file_component(id)) return Err("Invalid agent id '" + id + "'");
  return {};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> agent_create_impl(
    proto::ops::AgentCreate args) {
  fs::path base;
  if (args.scope == "global") {
    const char* home = env("HOME");
    if (home == nullptr) home = env("USERPROFILE");
    if (home == nullptr)
      co_return Err("HOME / USERPROFILE not set — cannot resolve global agents dir");
    base = home;
  } else {
    base = args.project_path;
  }
  auto slug = write_agent(base, args.name, args.description.value_or(""), args.model,
                          args.system_prompt.value_or(""), args.system_prompt_mode, args.bin_name,
                          args.provider, args.web_search);
  if (!slug) co_return Err(slug.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = *slug;
  out["name"] = args.name;
  out["scope"] = args.scope.value_or("project");
  co_return out;
}

boost::asio::awaitable<VoidResult> agent_update_impl(proto::ops::AgentUpdate args) {
  fs::path dir;
  if (args.source == "global") {
    const char* home = env("HOME");
    if (home == nullptr) co_return Err("HOME not set");
    dir = claude_agents(home);
  } else if (args.source == "project") {
    dir = claude_agents(args.project_path);
  } else if (args.source == "predefined") {
    dir = build_tree_agents_dir();
  } else {
    co_return Err("Cannot update agent with source '" + args.source + "'");
  }
  if (auto valid = check_id(args.id); !valid) co_return valid;
  fs::path file = dir / (args.id + ".md");

  PathLock lock = PathLocks::instance().lock(file);
  if (!file_exists(file)) co_return Err("Agent file not found: " + lossy_utf8(file.native()));
  // Keep what the form does not edit: read the old front matter first.
  auto old = read_file(file);
  if (!old) co_return Err("Failed to update agent file: " + old.error());
  std::string text =
      build_agent_md(args.name, args.description.value_or(""), args.model,
                     args.system_prompt.value_or(""), args.system_prompt_mode, args.bin_name,
                     args.provider, args.web_search, front_matter_lines_to_keep(*old));
  if (auto written = atomic_write_file(file, text); !written) {
    co_return Err("Failed to update agent file: " + written.error());
  }
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> agent_delete_impl(proto::ops::AgentDelete args) {
  const std::string& id = args.id;
  const std::string& source = args.source;
  const std::string& project_path = args.project_path;
  fs::path dir;
  if (source == "global") {
    const char* home = env("HOME");
    if (home == nullptr) co_return Err("HOME not set");
    dir = claude_agents(home);
  } else if (source == "project") {
    dir = claude_agents(project_path);
  } else {
    co_return Err("Cannot delete agent with source '" + source + "'");
  }
  if (auto valid = check_id(id); !valid) co_return valid;
  fs::path file = dir / (id + ".md");
  PathLock lock = PathLocks::instance().lock(file);
  if (!file_exists(file)) co_return VoidResult{};
  if (::unlink(file.c_str()) != 0) {
    co_return Err(std::string("Failed to delete agent file: ") + std::strerror(errno));
  }
  co_return VoidResult{};
}

}  // namespace velkor::agents
