#include "workflow/agent_transcripts.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "acp/transcript_location.h"
#include "util/blocking.h"
#include "util/file_read.h"
#include "util/json/fields.h"
#include "util/json/json_check.h"
#include "util/json/strict_reader.h"
#include "util/json/value_writer.h"
#include "util/nul_check.h"
#include "util/open_beneath.h"
#include "util/path_components.h"
#include "util/utf8.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// True when `line` is well-formed UTF-8 but for an incomplete sequence at
// its very end: what a writer caught in the middle of a character leaves.
bool cut_inside_last_character(std::string_view line) {
  // A sequence is at most 4 bytes: look back for its lead byte.
  for (std::size_t back = 1; back <= 3 && back <= line.size(); ++back) {
    const auto byte = static_cast<unsigned char>(line[line.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const Utf8Lead lead = utf8_lead(byte);
    return lead.length > back && is_valid_utf8(line.substr(0, line.size() - back));
  }
  return false;
}

// Splits the streamed bytes into lines and writes the value of each line
// that parses into the array's text. A line is the bytes before a line feed, without a carriage
// return just before it; what follows the last line feed is a last line.
class TranscriptLines {
 public:
  // The text gets room for twice the file at once, so that it is never
  // moved while it grows: ASCII-only text passes the file's size only by
  // its text outside ASCII (written as \u escapes), and the room costs no
  // memory until it is written (pages are taken as they are touched). The
  // rest of the room holds the page's script around the text.
  explicit TranscriptLines(std::size_t file_size) { text_.reserve(2 * file_size + 4096); }

  VoidResult feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t feed = chunk.find('\n');
      if (feed == std::string_view::npos) {
        carry_.append(chunk);
        return {};
      }
      VoidResult taken;
      if (carry_.empty()) {
        taken = take_line(chunk.substr(0, feed), false);
      } else {
        carry_.append(chunk.substr(0, feed));
        taken = take_line(carry_, false);
        carry_.clear();
      }
      if (!taken) return taken;
      chunk.remove_prefix(feed + 1);
    }
    return {};
  }

  Result<std::string> finish() {
    if (!carry_.empty()) {
      if (auto taken = take_line(carry_, true); !taken) return Err(taken.error());
      carry_.clear();
    }
    text_.push_back(']');
    return std::move(text_);
  }

 private:
  VoidResult take_line(std::string_view line, bool last) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that reads as a value is UTF-8: the reader checks its strings'
    // text and takes no other byte outside ASCII. Only a line that does not
    // read is checked on its own.
    auto parsed = parser_.parse(line);
    if (!parsed) {
      if (!is_valid_utf8(line)) {
        // A last line still being written may end inside a character.
        if (last && cut_inside_last_character(line)) return {};
        return Err(kNotUtf8);
      }
      // Blank lines, lines that are not one JSON value (or nest deeper than
      // the reader allows) are left out.
      return {};
    }
    // Written from the parsed line as the page receives it.
    if (text_.size() > 1) text_.push_back(',');
    writer_.append(text_, *parsed);
    return {};
  }

  std::string carry_;
  ReusableJsonParser parser_;
  JsonValueWriter writer_;
  std::string text_ = "[";
};

// A transcript's path and the folder it must lie in, or the command's
// message.
struct Located {
  fs::path path;
  fs::path folder;
};

Result<Located> locate(const std::string& working_path, const std::string& session_id) {
  auto home = acp::transcript_home_dir();
  if (!home) return Err("Could not determine home directory");
  auto path = acp::transcript_path(*home, working_path, session_id);
  if (!path) return Err(path.error());
  return Located{std::move(*path), acp::transcripts_folder(*home)};
}

// What get_task_agent_session reads of tasks.json: the first task with the
// id whose "sessions" holds a string for the agent.
struct TaskSession {
  std::string session_id;
  std::string working_path;
};

std::optional<TaskSession> find_task_session(const json& root, const std::string& task_id,
                                             const std::string& agent_name,
                                             const std::string& cwd) {
  if (!root.is_object()) return std::nullopt;
  auto phases = root.find("phases");
  if (phases == root.end() || !phases->is_array()) return std::nullopt;
  for (const json& phase : *phases) {
    if (!phase.is_object()) continue;
    auto tasks = phase.find("tasks");
    if (tasks == phase.end() || !tasks->is_array()) continue;
    for (const json& task : *tasks) {
      if (!task.is_object()) continue;
      auto id = task.find("id");
      if (id == task.end() || !id->is_string() || id->get_ref<const std::string&>() != task_id) {
        continue;
      }
      auto sessions = task.find("sessions");
      if (sessions == task.end() || !sessions->is_object()) continue;
      auto session = sessions->find(agent_name);
      if (session == sessions->end() || !session->is_string()) continue;
      TaskSession found{session->get<std::string>(), cwd};
      if (auto worktree = task.find("worktree_path");
          worktree != task.end() && worktree->is_string()) {
        found.working_path = worktree->get<std::string>();
      }
      return found;
    }
  }
  return std::nullopt;
}

// The folder of tasks.json: the plan path's parent; none for the empty path
// and a root.
std::optional<fs::path> plan_folder_of(const std::string& plan_path) {
  fs::path path(plan_path);
  if (path.empty() || !path.has_relative_path()) return std::nullopt;
  // "a/b/" names b, as "a/b" does.
  if (!path.has_filename()) path = path.parent_path();
  return path.parent_path();
}

}  // namespace

Result<TranscriptValues> read_transcript_text(std::string text) {
  // The page's reply carries the text as it stands: it must be one JSON
  // value, and ASCII as our own writer makes it.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return Err(std::string("the transcript text is not ASCII JSON"));
  }
  Result<CheckedJson> checked = check_json(std::move(text));
  if (!checked) return Err(checked.error());
  if (checked->kind != JsonKind::array) {
    // The message shows the value: only then is it read.
    auto document = parse_json(std::move(checked->text));
    if (!document) return Err(document.error());
    return Err(document->root().locate(invalid_type(document->root(), "a sequence")));
  }
  return TranscriptValues{std::move(checked->text)};
}

Result<TranscriptValues> read_transcript(const fs::path& path, const fs::path& folder,
                                         std::size_t cap) {
  if (auto clean = refuse_nul(path.native(), "path"); !clean) return Err(clean.error());
  // The file is taken where its links lead, and only inside the folder;
  // what was checked is opened, beneath the folder and through no link.
  auto real_folder = real_path(folder.string());
  if (!real_folder) return Err(real_folder.error());
  auto real_file = real_path(path.string());
  if (!real_file) return Err(real_file.error());
  auto file = open_under(*real_folder, *real_file, kFileReadFlags);
  if (!file) return Err(open_error_text(file.error()));
  // The reader checks the file and reads only as much as it holds now.
  struct stat st {};
  const bool sized =
      ::fstat(file->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= cap;
  TranscriptLines lines(sized ? static_cast<std::size_t>(st.st_size) : 0);
  VoidResult read = read_regular_file_chunks(
      std::move(*file), cap, [&](std::string_view chunk) { return lines.feed(chunk); });
  if (!read) return Err(std::move(read.error()));
  auto text = lines.finish();
  if (!text) return Err(text.error());
  return TranscriptValues{std::move(*text)};
}

boost::asio::awaitable<Result<TranscriptValues>> read_agent_session_jsonl_impl(
    std::string worktree_path, std::string session_id) {
  if (worktree_path.empty() || session_id.empty()) {
    co_return Err("worktree_path and session_id are required");
  }
  Result<Located> located = locate(worktree_path, session_id);
  if (!located) co_return Err(located.error());
  auto reading = run_blocking([located = *located]() -> Result<TranscriptValues> {
    auto values = read_transcript(located.path, located.folder);
    if (!values) return Err("Could not read " + located.path.string() + ": " + values.error());
    return values;
  });
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<TranscriptValues>> get_task_agent_session_impl(std::string plan_path,
                                                                             std::string task_id,
                                                                             std::string agent_name,
                                                                             std::string cwd) {
  std::optional<fs::path> folder = plan_folder_of(plan_path);
  if (!folder) co_return Err("Could not determine tasks.json directory");
  auto reading = run_blocking([file = *folder / "tasks.json", task_id = std::move(task_id),
                               agent_name = std::move(agent_name),
                               cwd = std::move(cwd)]() -> Result<TranscriptValues> {
    // Beneath the project, as the editor reads it; text that is not UTF-8
    // is a failed read, as for the record commands.
    Result<std::string> text = read_tasks_json_text(file);
    if (!text) return Err("Could not read tasks.json: " + text.error());
    Result<JsonDocument> document = parse_json(std::move(*text));
    if (!document) return Err("Could not parse tasks.json: " + document.error());
    std::optional<TaskSession> found =
        find_task_session(velkor::to_json(document->root()), task_id, agent_name, cwd);
    if (!found) {
      return Err("No session_id found for task '" + task_id + "' agent '" + agent_name + "'");
    }
    Result<Located> located = locate(found->working_path, found->session_id);
    if (!located) return Err(located.error());
    auto values = read_transcript(located->path, located->folder);
    if (!values) {
      return Err("Could not read session file " + located->path.string() + ": " + values.error());
    }
    return values;
  });
  co_return co_await std::move(reading);
}

}  // namespace velkor::workflow
