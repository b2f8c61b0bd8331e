// The transcripts of agent sessions, read for the user interface: the
// JSON-lines file an agent keeps for each ACP session under
// ~/.claude/projects (acp/transcript_location.h), found either from a
// working path and a session id, or through the session id the plan
// controller recorded for one agent of one task in a plan's tasks.json.
//
// A transcript is streamed: read in pieces and parsed line by line, each
// line's value written into the result's text at once. Blank lines, lines that are not
// one JSON value (a half-written last line among them) are skipped; the
// file must otherwise be UTF-8. Only a regular file is read, of at most
// kTranscriptReadCap bytes, found inside the transcripts folder. Objects
// come out as generic values do (keys in name order, the last of a repeated
// key).
//
// Coroutines on any runtime executor; the file work runs on the blocking
// pool. Nothing is written and no store is touched.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

// A transcript as a command's result: the JSON text of an array of the
// lines' values, written as the page receives it (compact, ASCII only,
// object keys in name order). It is kept as text, about the file's size: a
// value per line would cost many times that. It crosses the wire as that
// text too (a Text reply), and `read_transcript_text` checks a daemon's
// text before the page gets it: one JSON array, ASCII only (the JSON
// reader's message for anything else), without building its values.
struct TranscriptValues {
  std::string text;
};
Result<TranscriptValues> read_transcript_text(std::string text);

inline constexpr std::size_t kTranscriptReadCap = std::size_t{256} << 20;  // 256 MiB

// The values of the transcript's lines, in file order. The file must lie in
// `folder` once its links are resolved, and is opened beneath it. Errors are
// the reason alone (the file reader's, "the path leads outside its folder",
// or "stream did not contain valid UTF-8").
Result<TranscriptValues> read_transcript(const std::filesystem::path& path,
                                         const std::filesystem::path& folder,
                                         std::size_t cap = kTranscriptReadCap);

boost::asio::awaitable<Result<TranscriptValues>> read_agent_session_jsonl_impl(
    std::string worktree_path, std::string session_id);

// plan_path names a file of the plan folder, whose tasks.json is searched;
// cwd is the working path of a task that records no worktree.
boost::asio::awaitable<Result<TranscriptValues>> get_task_agent_session_impl(std::string plan_path,
                                                                             std::string task_id,
                                                                             std::string agent_name,
                                                                             std::string cwd);

}  // namespace velkor::workflow
