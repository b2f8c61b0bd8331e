/*
 * Has an agent propose a resolution for each conflict block of one file and joins its answer to
 * the blocks. The command handler checks the arguments and refuses remote mode; the impl then
 * finds the agent, reads and parses the file, sends the blocks as JSON in one unattended turn, and
 * matches the returned entries by block index. The first step to fail ends the command with an
 * error, so no partial analysis is returned. The agent's session is left open.
 */
#include "workflow/commands/conflict_analysis.h"

#include <filesystem>
#include <memory>
#include <utility>

#include "agents/sources.h"
#include "base/command_registry.h"
#include "git/conflict_versions.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "remote/forward.h"
#include "util/blocking.h"
#include "util/json/record_io.h"
#include "util/json/strict_reader.h"
#include "util/nul_check.h"
#include "util/stable_key_hash.h"
#include "workflow/agent_turn.h"
#include "workflow/commands/agent_answer.h"
#include "workflow/commands/string_args.h"

namespace velkor::workflow {

using nlohmann::ordered_json;

namespace {

constexpr const char* kResolverAgent = "git-conflict-resolver";

Result<std::uint64_t> read_entry_index(JsonValue value) {
  return read_unsigned(value, UnsignedType::usize);
}

Result<AgentEntry> read_agent_entry(JsonValue value) {
  return read_listed<AgentEntry>(value, {.expecting = "struct AgentEntry"}, &read_entry_index);
}

}  // namespace

// The analysis fields are added to the block's own object, after the block's fields, so a reader
// sees one flat record per block.
ordered_json to_json(const ConflictBlockAnalysis& analysis) {
  ordered_json out = git::to_json(analysis.block);
  write_fields(out, analysis);
  return out;
}

ordered_json to_json(const FileConflictAnalysis& analysis) {
  ordered_json out;
  out["file_path"] = analysis.file_path;
  out["conflicted_content"] = analysis.conflicted_content;
  ordered_json blocks = ordered_json::array();
  for (const auto& block : analysis.blocks) blocks.push_back(to_json(block));
  out["blocks"] = std::move(blocks);
  return out;
}

// The label before the first ':' lets session_window_label find the window again:
// "main:git-ai-conflict-…" gives "main". The same window, worktree and file give the same key, so
// a repeated request reuses the session and waits for a turn still running there.
std::string conflict_session_key(std::string_view window_label, std::string_view worktree_path,
                                 std::string_view file_path) {
  return std::string(window_label) + ":git-ai-conflict-" +
         stable_key_hash(worktree_path, file_path);
}

std::string conflict_analysis_prompt(std::string_view file_path, std::size_t block_count,
                                     std::string_view blocks_json) {
  std::string prompt = "Analyze the merge conflict blocks in: ";
  prompt += file_path;
  prompt += "\n\nThere are " + std::to_string(block_count) +
            " conflict block(s). Here they are as JSON:\n\n";
  prompt += blocks_json;
  prompt +=
      "\n\nReturn a JSON array with one entry per block.\n"
      "Output the raw JSON array only. No prose. No markdown fences.";
  return prompt;
}

// Tolerates prose around the array but not brackets within that prose: "see [1]: [{…}]" is cut
// from "[1]" onwards and ends as a parse error.
Result<std::vector<AgentEntry>> read_agent_entries(std::string_view answer) {
  const std::optional<std::string_view> span = extract_json_array(answer);
  if (!span) return Err("Agent did not return a valid JSON array");
  auto document = parse_json(std::string(*span));
  if (!document) return Err("Failed to parse agent JSON: " + document.error());
  auto entries = read_list(document->root(), read_agent_entry);
  if (!entries) return Err("Failed to parse agent JSON: " + entries.error());
  return std::move(*entries);
}

// The result follows the order of the blocks, not of the answer. For blocks 0 and 1 and entries
// indexed 1, 0, 1, block 0 takes the second entry and block 1 the first; the duplicate is ignored,
// as is an entry whose index matches no block. One block without an entry fails the whole call.
Result<std::vector<ConflictBlockAnalysis>> match_entries(std::vector<git::ConflictBlock> blocks,
                                                         const std::vector<AgentEntry>& entries) {
  std::vector<ConflictBlockAnalysis> out;
  out.reserve(blocks.size());
  for (auto& block : blocks) {
    const AgentEntry* match = nullptr;
    for (const auto& entry : entries) {
      if (entry.index == block.index) {
        match = &entry;
        break;
      }
    }
    if (!match) return Err("Agent missing analysis for block " + std::to_string(block.index));
    out.push_back(ConflictBlockAnalysis{std::move(block), match->resolution_type, match->confidence,
                                        match->explanation, match->proposed_resolution,
                                        match->review_reason});
  }
  return out;
}

Result<std::string> read_conflicted_working_file(const std::string& worktree_path,
                                                 const std::string& file_path) {
  auto versions = git::git_get_conflict_versions_impl(worktree_path, file_path);
  if (!versions) return Err(versions.error());
  return std::move(versions->conflicted);
}

boost::asio::awaitable<Result<FileConflictAnalysis>> git_ai_analyze_conflicts_impl(
    const handler::Services& services, std::string window_label, std::string worktree_path,
    std::string file_path, ConflictTextReader read_conflicted) {
  if (auto ok = refuse_nul(worktree_path, "worktreePath"); !ok) co_return Err(ok.error());
  if (auto ok = refuse_nul(file_path, "filePath"); !ok) co_return Err(ok.error());
  // Looked up before the file is read, so a missing agent fails without that work.
  auto config = agents::get_internal_agent_at(kResolverAgent, worktree_path,
                                              services.predefined_agents_dir());
  if (!config) co_return Err("Agent not found: " + config.error());

  // Captures copies, because the reader runs away from this coroutine and both paths are needed
  // again below.
  auto reading = [read_conflicted, worktree_path, file_path] {
    return read_conflicted(worktree_path, file_path);
  };
  Result<std::string> conflicted = co_await run_blocking(std::move(reading));
  if (!conflicted) co_return Err("Failed to read conflict versions: " + conflicted.error());

  std::vector<git::ConflictBlock> blocks = git::parse_conflict_blocks(*conflicted);
  // Stops here so that no agent turn is spent on a file with nothing to resolve.
  if (blocks.empty()) co_return Err("No conflict markers found in file");

  const std::string key = conflict_session_key(window_label, worktree_path, file_path);
  ordered_json listed = ordered_json::array();
  for (const auto& block : blocks) listed.push_back(git::to_json(block));
  std::string blocks_json;
  // dump throws when a string is not valid UTF-8, which a conflicted file may well contain; the
  // catch turns that into an ordinary error.
  try {
    blocks_json = listed.dump(2);
  } catch (const nlohmann::json::exception& e) {
    co_return Err(std::string("Failed to serialize blocks: ") + e.what());
  }
  std::string prompt = conflict_analysis_prompt(file_path, blocks.size(), blocks_json);

  // No limit is set, so the turn may take as long as the agent needs. The configuration is moved
  // out and must not be used after this.
  auto turn = run_acp_turn(AcpTurnRequest{.session_key = key,
                                          .cwd = worktree_path,
                                          .prompt = std::move(prompt),
                                          .agent = std::move(*config)},
                           services.sessions, services.sink, services.runner);
  Result<std::string> answer = co_await std::move(turn);
  if (!answer) co_return Err(answer.error());

  // A prompt the agent failed or cancelled still arrives as an answer with its text so far, so a
  // cut-off array surfaces here as an error.
  auto entries = read_agent_entries(*answer);
  if (!entries) co_return Err(entries.error());
  auto analysed = match_entries(std::move(blocks), *entries);
  if (!analysed) co_return Err(analysed.error());
  // Returns the very text the blocks were parsed from, so the two agree even if the file changed
  // during the turn.
  co_return FileConflictAnalysis{std::move(file_path), std::move(*conflicted),
                                 std::move(*analysed)};
}

namespace {

boost::asio::awaitable<Result<ordered_json>> git_ai_analyze_conflicts(
    const base::CommandCall& call) {
  std::string worktree_path, file_path;
  VoidResult read =
      read_string_args(call, {{"worktreePath", &worktree_path}, {"filePath", &file_path}});
  if (!read) co_return Err(read.error());

  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  // Refused before any file is read or agent started.
  if (route->remote()) co_return Err("AI conflict analysis is not available in remote mode");
  auto services = handler::services_of(call);
  if (!services) co_return Err(services.error());

  // The impl takes the services by reference, so the local holding them has to stay in this frame
  // until the await ends.
  auto analysing = git_ai_analyze_conflicts_impl(**services, call.window, std::move(worktree_path),
                                                 std::move(file_path));
  Result<FileConflictAnalysis> analysis = co_await std::move(analysing);
  if (!analysis) co_return Err(analysis.error());
  co_return to_json(*analysis);
}

}  // namespace

void register_conflict_analysis_command(base::CommandRegistry& registry) {
  registry.add_async("git_ai_analyze_conflicts",
                     base::OrderedAsyncCommand(git_ai_analyze_conflicts));
}

}  // namespace velkor::workflow
