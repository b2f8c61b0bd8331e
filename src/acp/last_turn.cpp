/*
 * Reads an agent's last-turn JSON from disk and condenses such a document into plain text. Both
 * readers share the same file and parse helpers but differ on failure: one reports the reason, the
 * other falls back to an empty object, which the digest accepts like any document. The digest
 * checks the type of each value before using it, so missing or mistyped fields become defaults
 * instead of exceptions.
 */
#include "acp/last_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agents/storage.h"
#include "util/file_read.h"
#include "util/json/strict_reader.h"
#include "util/project_file.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace {

constexpr std::size_t kFinalMessageLimit = 1500;

// The pointer leads into `document` and lasts only as long as that is alive and unchanged. Null
// covers both a missing key and a non-object, so array elements of any type can be passed in
// unchecked.
const nlohmann::json* member(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

// A value of the wrong type counts as missing: a status of 5 gives the fallback, not "5".
std::string string_or(const nlohmann::json& document, const char* key, std::string fallback) {
  const nlohmann::json* value = member(document, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

const nlohmann::json* array_member(const nlohmann::json& document, const char* key) {
  const nlohmann::json* value = member(document, key);
  return value && value->is_array() ? value : nullptr;
}

// <cwd>/.claude/last_turn/<name>.json whole, or the reason why not. The
// file lies in a project, so it may be anything: it is read beneath the
// project through no link, and only a regular file of at most the common
// cap is read.
Result<std::string> read_file(const std::string& cwd, const std::string& name) {
  auto text = read_project_file(
      ProjectFile{cwd, std::filesystem::path(".claude") / "last_turn" / (name + ".json")});
  if (!text) return Err(std::move(text.error().reason));
  return std::move(*text);
}

Result<nlohmann::json> parse_document(std::string text) {
  auto document = parse_json(std::move(text));
  if (!document) return Err(document.error());
  return to_json(document->root());
}

}  // namespace

// Replaces byte for byte, so the length stays the same: "main:co-ordinator" becomes
// "main_co-ordinator". Different keys can meet in one name, as "a:b" and "a/b" both give "a_b".
std::string sanitize_key(std::string_view key) {
  std::string out(key);
  // The nine characters are ASCII, so no byte of a multi-byte character
  // can match one of them.
  for (char& c : out) {
    switch (c) {
      case '"':
      case '*':
      case '/':
      case ':':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

std::string build_turn_digest(const nlohmann::json& document) {
  const std::string status = string_or(document, "status", "unknown");
  // Gives `message` a lasting empty string to refer to, so that either way it is bound by
  // reference and a long message is not copied.
  static const std::string kNoMessage;
  const nlohmann::json* message_value = member(document, "assistantMessage");
  const std::string& message = message_value && message_value->is_string()
                                   ? message_value->get_ref<const std::string&>()
                                   : kNoMessage;

  std::string paths;
  if (const nlohmann::json* files = array_member(document, "modifiedFiles")) {
    for (const nlohmann::json& file : *files) {
      const nlohmann::json* path = member(file, "path");
      // An entry without a string path is left out, separator included, so "a.cpp", 7, "b.cpp" as
      // paths give "a.cpp, b.cpp".
      if (!path || !path->is_string()) continue;
      if (!paths.empty()) paths += ", ";
      paths += path->get_ref<const std::string&>();
    }
  }
  if (paths.empty()) paths = "(none)";

  std::string plan;
  if (const nlohmann::json* entries = array_member(document, "planEntries")) {
    std::size_t position = 0;
    for (const nlohmann::json& entry : *entries) {
      // Counted before the skip below, so the numbers are places in the source list: if the second
      // of three entries has no content, the plan shows 1 and 3.
      ++position;
      const nlohmann::json* content = member(entry, "content");
      if (!content || !content->is_string()) continue;
      // The leading line break puts each entry on its own line under the label, e.g. "  1.
      // [pending] Add tests".
      plan += "\n  " + std::to_string(position) + ". [" + string_or(entry, "status", "pending") +
              "] " + content->get_ref<const std::string&>();
    }
  }
  if (plan.empty()) plan = "(none)";

  std::string final_message;
  // Exactly 1,500 bytes still pass whole. An ASCII message of 2,000 keeps its first 1,500 and ends
  // in "(truncated, 2000 chars total)".
  if (message.size() <= kFinalMessageLimit) {
    final_message = message;
  } else {
    final_message = std::string(utf8_prefix(message, kFinalMessageLimit)) + "\u2026 (truncated, " +
                    std::to_string(message.size()) + " chars total)";
  }
  return "STATUS: " + status + "\nFILES_MODIFIED: " + paths + "\nPLAN_ENTRIES: " + plan +
         "\nFINAL_MESSAGE:\n" + final_message;
}

nlohmann::json read_last_turn_document(const std::string& cwd, const std::string& name) {
  // No separate UTF-8 pass: the parser refuses ill-formed text itself.
  auto text = read_file(cwd, name);
  // From an empty object the digest has status "unknown", "(none)" for files and plan, and an
  // empty final message, so a missing file still gives a usable text.
  if (!text) return nlohmann::json::object();
  auto document = parse_document(std::move(*text));
  return document ? std::move(*document) : nlohmann::json::object();
}

boost::asio::awaitable<Result<nlohmann::json>> acp_read_last_turn_impl(
    proto::ops::AcpReadLastTurn request) {
  const std::string& agent_id = request.agent_id;
  const std::string& cwd = request.cwd;
  // The id becomes a file name: one plain component, nothing that climbs
  // out of the last_turn folder.
  if (!agents::is_plain_file_component(agent_id)) {
    co_return Err("Cannot read last_turn: invalid agent id: " + agent_id);
  }
  auto text = read_file(cwd, agent_id);
  if (!text) co_return Err("Cannot read last_turn: " + text.error());
  // The parser would refuse such text too, but then the error would begin with "Invalid JSON"
  // rather than "Cannot read".
  if (!is_valid_utf8(*text))
    co_return Err("Cannot read last_turn: stream did not contain valid UTF-8");
  auto document = parse_document(std::move(*text));
  if (!document) co_return Err("Invalid JSON in last_turn: " + document.error());
  co_return document;
}

}  // namespace velkor::acp
