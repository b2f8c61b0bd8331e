// Last-turn files: the small JSON document that something outside this
// system writes for an agent after each of its turns, under
// <cwd>/.claude/last_turn/<name>.json. This system only reads them: the UI
// fetches one whole (`acp_read_last_turn_impl`), and the routing step
// condenses the finished agent's file into a turn digest
// (`build_turn_digest`), which goes into the coordinator's context packet
// and into hand-off messages.
//
// Pure functions and blocking file reads; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "util/result.h"

namespace velkor::acp {

// The file name stem for a session key: each of  " * / : < > ? \ |  becomes
// "_"; every other character is copied unchanged.
std::string sanitize_key(std::string_view key);

// "STATUS: …\nFILES_MODIFIED: …\nPLAN_ENTRIES: …\nFINAL_MESSAGE:\n…" of one
// last-turn document; a final message over 1,500 bytes is cut on a
// character boundary and followed by a note with its whole byte length.
// Never fails; a document that is not an object reads as one without keys.
std::string build_turn_digest(const nlohmann::json& document);

// The routing step's reading of the last-turn file
// <cwd>/.claude/last_turn/<name>.json (read beneath the project, through no
// link): the parsed document, or an empty object when the file cannot be
// read, is not UTF-8 or is not JSON.
nlohmann::json read_last_turn_document(const std::string& cwd, const std::string& name);

// <cwd>/.claude/last_turn/<agent_id>.json, parsed. Fails with "Cannot read
// last_turn: …" (also for an agent id that is not one plain file name) or
// "Invalid JSON in last_turn: …".
boost::asio::awaitable<Result<nlohmann::json>> acp_read_last_turn_impl(
    proto::ops::AcpReadLastTurn request);

}  // namespace velkor::acp
