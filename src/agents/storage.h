// Agent definition files: one markdown file per agent, a block of front
// matter between two "---" lines followed by the system prompt. This is the
// writer (`name_to_slug`, `build_agent_md`, `agents_dir`, `write_agent`)
// and the three readers, each with its own dialect of the format:
// `parse_agent_md` (listings), `parse_md_config` / `parse_md_config_str`
// (launch settings) and `read_agent_config` (agents the system runs itself).
//
// Front-matter values are written verbatim except that a line break inside
// one is written as a blank, so no value can add a line of its own to the
// front matter. Agent ids and names that become file names must be one plain
// path component (`is_plain_file_component`).
//
// Stateless synchronous functions, any thread; they block for the file
// access they do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_records.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace velkor::agents {

// Non-empty, no "/", "\\" or NUL, not "." or "..".
bool is_plain_file_component(std::string_view name);

// The file id made of an agent name; may be empty.
std::string name_to_slug(std::string_view name);

// What an agent's file says, each key by name (empty or absent keys are
// left out of the file).
struct AgentFileFields {
  std::string_view name{};
  std::string_view description{};
  std::string_view model{};
  std::string_view system_prompt{};
  std::optional<std::string> system_prompt_mode{};
  std::optional<std::string> bin_name{};
  std::optional<std::string> provider{};
  std::optional<std::string> web_search{};
};

// The file's text; `extra_lines` (from `front_matter_lines_to_keep`) are
// added to the front matter after the written keys.
std::string build_agent_md(const AgentFileFields& agent,
                           const std::vector<std::string>& extra_lines = {});

// <base>/.claude/agents.
std::filesystem::path agents_dir_of(const std::filesystem::path& base);

// Why the agents folder of a base could not be opened.
struct AgentsDirError {
  enum Kind {
    missing,  // it does not exist (only when not creating it)
    link,     // ".claude" or "agents" is a symbolic link
    failed,   // anything else: "Failed to create agents dir: …" (or, not
              // creating, "Cannot open agents dir <dir>: …")
  } kind;
  std::string message;
};

// Opens <base>/.claude/agents, creating it (and ".claude") when `create`.
// `base` itself may be reached through links; ".claude" and "agents" must
// be plain folders: agent files are never written or removed through a
// link that could lead out of the scope's folder.
tl::expected<UniqueFd, AgentsDirError> open_agents_dir(const std::filesystem::path& base,
                                                       bool create);

// Writes <base>/.claude/agents/<slug>.md as a new file and returns the
// slug; an existing file of that name is never replaced ("An agent with id
// '<slug>' already exists").
Result<std::string> write_agent(const std::filesystem::path& base, const AgentFileFields& agent);

// Nothing for an unreadable or non-UTF-8 file, a path without a stem, the
// stem "co-ordinator" and a file whose role is "coordinator".
std::optional<AgentInfo> parse_agent_md(const std::filesystem::path& path, std::string_view source);

// The same for a file's bytes read by the caller (nothing when they are not
// UTF-8); `path` gives the id.
std::optional<AgentInfo> parse_agent_md_bytes(const std::filesystem::path& path, std::string bytes,
                                              std::string_view source);

Result<MdConfig> parse_md_config(const std::filesystem::path& path);
// The same for a file's bytes read by the caller; `path` names it in the
// error ("Failed to read <path>: stream did not contain valid UTF-8").
Result<MdConfig> parse_md_config_bytes(const std::filesystem::path& path, std::string bytes);
MdConfig parse_md_config_str(std::string_view text);

// Reads <dir>/<name>.md; nothing when it cannot be read or when `name` is
// not a plain file name.
std::optional<AgentFullConfig> read_agent_config(const std::filesystem::path& dir,
                                                 std::string_view name);
// The same for <base>/.claude/agents/<name>.md of a scope (a project or the
// home folder), reached as `open_agents_dir` reaches the folder and without
// following a link at the file; a link is skipped and the log says so.
std::optional<AgentFullConfig> read_scope_agent_config(const std::filesystem::path& base,
                                                       std::string_view name);
// The configuration an agent file's UTF-8 text gives.
AgentFullConfig agent_config_of(std::string text);

// Where a system prompt argument may name a file: only files inside one of
// `allowed_bases` (compared after resolving symbolic links) and no larger
// than `max_bytes` are read.
struct PromptFileRules {
  std::vector<std::filesystem::path> allowed_bases;
  std::uintmax_t max_bytes = 0;
};

// The trimmed text, or, when it names a readable regular UTF-8 file, that
// file's contents trimmed. With `rules`, only files they allow are read.
std::string preprocess_system_prompt(std::string_view text, const PromptFileRules* rules = nullptr);

// The lines of an existing file's front matter that `build_agent_md` does
// not produce (list keys with their items, role, unknown keys, comments),
// in their order; items that no kept key owns are left out. Empty without
// front matter. Used to rewrite a file without losing them.
std::vector<std::string> front_matter_lines_to_keep(std::string_view text);

}  // namespace velkor::agents
