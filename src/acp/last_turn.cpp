#include "acp/last_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agents/storage.h"
#include "util/json/strict_reader.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace {

constexpr std::size_t kFinalMessageLimit = 1500;

const nlohmann::json* member(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(key);
  return it == document.end() ? nullptr : &*it;
}

std::string string_or(const nlohmann::json& document, const char* key, std::string fallback) {
  const nlohmann::json* value = member(document, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

const nlohmann::json* array_member(const nlohmann::json& document, const char* key) {
  const nlohmann::json* value = member(document, key);
  return value && value->is_array() ? value : nullptr;
}

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The whole file, or the system's reason why not.
Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  std::string text;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Err(os_error(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<nlohmann::json> parse_document(std::string text) {
  auto document = parse_json(std::move(text));
  if (!document) return Err(document.error());
  return to_json(document->root());
}

}  // namespace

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
  static const std::string kNoMessage;
  const nlohmann::json* message_value = member(document, "assistantMessage");
  const std::string& message = message_value && message_value->is_string()
                                   ? message_value->get_ref<const std::string&>()
                                   : kNoMessage;

  std::string paths;
  if (const nlohmann::json* files = array_member(document, "modifiedFiles")) {
    for (const nlohmann::json& file : *files) {
      const nlohmann::json* path = member(file, "path");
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
      ++position;
      const nlohmann::json* content = member(entry, "content");
      if (!content || !content->is_string()) continue;
      plan += "\n  " + std::to_string(position) + ". [" + string_or(entry, "status", "pending") +
              "] " + content->get_ref<const std::string&>();
    }
  }
  if (plan.empty()) plan = "(none)";

  std::string final_message;
  if (message.size() <= kFinalMessageLimit) {
    final_message = message;
  } else {
    final_message = std::string(utf8_prefix(message, kFinalMessageLimit)) + "\u2026 (truncated, " +
                    std::to_string(message.size()) + " chars total)";
  }
  return "STATUS: " + status + "\nFILES_MODIFIED: " + paths + "\nPLAN_ENTRIES: " + plan +
         "\nFINAL_MESSAGE:\n" + final_message;
}

nlohmann::json read_last_turn_document(const std::filesystem::path& path) {
  // No separate UTF-8 pass: the parser refuses ill-formed text itself.
  auto text = read_file(path);
  if (!text) return nlohmann::json::object();
  auto document = parse_document(std::move(*text));
  return document ? std::move(*document) : nlohmann::json::object();
}

Result<nlohmann::json> acp_read_last_turn_impl(const std::string& agent_id,
                                               const std::string& cwd) {
  // The id becomes a file name: one plain component, nothing that climbs
  // out of the last_turn folder.
  if (!agents::is_plain_file_component(agent_id)) {
    return Err("Cannot read last_turn: invalid agent id: " + agent_id);
  }
  const auto path = std::filesystem::path(cwd) / ".claude" / "last_turn" / (agent_id + ".json");
  auto text = read_file(path);
  if (!text) return Err("Cannot read last_turn: " + text.error());
  if (!is_valid_utf8(*text))
    return Err("Cannot read last_turn: stream did not contain valid UTF-8");
  auto document = parse_document(std::move(*text));
  if (!document) return Err("Invalid JSON in last_turn: " + document.error());
  return document;
}

}  // namespace velkor::acp
