// Agent-assisted conflict analysis (`git_ai_analyze_conflicts`): the
// conflict blocks of one file in merge conflict are shown to the internal
// agent "git-conflict-resolver" in one turn on a session of its own, and
// every block comes back with the agent's resolution type, confidence,
// explanation, proposed text and review reason. Nothing in the repository
// changes; writing a chosen text is the conflict-resolution commands' work.
//
// Desktop only: a window in remote mode is refused, nothing is forwarded.
// The session ("<window>:git-ai-conflict-<hash of worktree and file>") is
// left open after the turn, so a later analysis of the same file in the
// same window goes on in the same conversation.
//
// Coroutines on the async runtime; the file and index reads run on the
// blocking pool.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "git/conflict_blocks.h"
#include "handler/handler_fwd.h"
#include "util/json/field_list.h"
#include "util/result.h"

namespace velkor::workflow {

// One entry of the agent's answer.
#define VELKOR_AGENT_ENTRY_FIELDS(X)  \
  X(std::uint64_t, index)             \
  X(std::string, resolution_type)     \
  X(std::string, confidence)          \
  X(std::string, explanation)         \
  X(std::string, proposed_resolution) \
  X(std::optional<std::string>, review_reason)

struct AgentEntry {
  VELKOR_FIELDS(VELKOR_AGENT_ENTRY_FIELDS)
};

// A block with the agent's verdict: written as the block's keys followed
// by the listed ones.
#define VELKOR_CONFLICT_BLOCK_ANALYSIS_FIELDS(X) \
  X(std::string, resolution_type)                \
  X(std::string, confidence)                     \
  X(std::string, ai_explanation)                 \
  X(std::string, ai_proposed_resolution)         \
  X(std::optional<std::string>, review_reason)

struct ConflictBlockAnalysis {
  git::ConflictBlock block;
  VELKOR_FIELDS(VELKOR_CONFLICT_BLOCK_ANALYSIS_FIELDS)
};

struct FileConflictAnalysis {
  std::string file_path;
  std::string conflicted_content;
  std::vector<ConflictBlockAnalysis> blocks;
};

// The block's eight keys, then "resolution_type", "confidence",
// "ai_explanation", "ai_proposed_resolution", "review_reason".
nlohmann::ordered_json to_json(const ConflictBlockAnalysis& analysis);
// "file_path", "conflicted_content", "blocks".
nlohmann::ordered_json to_json(const FileConflictAnalysis& analysis);

// "<window>:git-ai-conflict-<stable hash of worktree_path and file_path>".
std::string conflict_session_key(std::string_view window_label, std::string_view worktree_path,
                                 std::string_view file_path);

// The turn's prompt around the blocks' JSON text.
std::string conflict_analysis_prompt(std::string_view file_path, std::size_t block_count,
                                     std::string_view blocks_json);

// The agent's answer read as a list of entries: "Agent did not return a
// valid JSON array" without a "[" ... "]" span, "Failed to parse agent
// JSON: <reader's message>" for a span that is no array of entries.
Result<std::vector<AgentEntry>> read_agent_entries(std::string_view answer);

// Each block with the first entry of its index: "Agent missing analysis for
// block <index>" when a block has none.
Result<std::vector<ConflictBlockAnalysis>> match_entries(std::vector<git::ConflictBlock> blocks,
                                                         const std::vector<AgentEntry>& entries);

// Reads the working file of a conflicted path (`file_path` under
// `worktree_path`), after checking that the repository and its index can be
// read. Blocking.
using ConflictTextReader = std::function<Result<std::string>(const std::string& worktree_path,
                                                             const std::string& file_path)>;

// The working file of the conflict versions (git/conflict_versions.h): the
// repository at exactly `worktree_path` and its index must open, `file_path`
// must pass `check_conflict_file_path`; a working file that is missing,
// unreadable or not valid UTF-8 reads as empty text. Blocking.
Result<std::string> read_conflicted_working_file(const std::string& worktree_path,
                                                 const std::string& file_path);

// The analysis itself, for a local window labelled `window_label`.
boost::asio::awaitable<Result<FileConflictAnalysis>> git_ai_analyze_conflicts_impl(
    const handler::Services& services, std::string window_label, std::string worktree_path,
    std::string file_path, ConflictTextReader read_conflicted = read_conflicted_working_file);

void register_conflict_analysis_command(base::CommandRegistry& registry);

}  // namespace velkor::workflow
