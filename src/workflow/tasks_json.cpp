/*
 * Keeps the tasks.json beside a plan up to date by reading it, changing the parsed tree and
 * writing the whole file back. The path lock is held across all three steps, so edits that take it
 * for the same path cannot overwrite each other's result. File access goes through run_blocking,
 * while parsing and the change itself run in the coroutine. The persist functions derive the file
 * from the plan path, hand a small setter down to the locked edit and report failures only to the
 * log, so their callers learn nothing of the outcome.
 */
#include "workflow/tasks_json.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/component_logger.h"
#include "util/file_read.h"
#include "util/json/strict_reader.h"
#include "util/logging.h"
#include "util/utf8.h"

namespace velkor::workflow {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<fs::path> tasks_json_path(std::string_view plan_path) {
  if (plan_path.empty()) return std::nullopt;
  const fs::path plan{std::string(plan_path)};
  // A root ("/") has no parent; a bare name has the empty one.
  if (plan == plan.root_path()) return std::nullopt;
  fs::path trimmed = plan;
  // A trailing slash leaves an empty file name, and parent_path then removes only that slash. So
  // "a/plan/" and "a/plan.md" both lead to "a/tasks.json", and a bare "plan.md" leads to
  // "tasks.json" in the current folder.
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (trimmed == trimmed.root_path()) return std::nullopt;
  return trimmed.parent_path() / "tasks.json";
}

ProjectFile tasks_json_project_file(const fs::path& file) {
  // The first ".plans": every folder below it (a ".plans" further down
  // included) is then opened beneath the project, none through a link.
  std::vector<fs::path> parts(file.begin(), file.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A ".plans" in last place is the file itself, not a folder above it, so it does not mark the
    // split.
    if (parts[i] != ".plans" || i + 1 >= parts.size()) continue;
    fs::path project, relative;
    // For "/w/p/.plans/x/tasks.json" the match is at index 3, so the project becomes "/w/p" and
    // the relative part ".plans/x/tasks.json".
    for (std::size_t j = 0; j < parts.size(); ++j) (j < i ? project : relative) /= parts[j];
    // A relative path that starts with ".plans" has nothing before it, so the current folder
    // stands in as the project.
    return {project.empty() ? fs::path(".") : project, relative};
  }
  // With no ".plans" folder in the path, the file's own folder serves as the project and only the
  // name is relative.
  const fs::path folder = file.parent_path();
  return {folder.empty() ? fs::path(".") : folder, file.filename()};
}

Result<std::string> read_tasks_json_text(const fs::path& file) {
  ProjectFileResult<std::string> text = read_project_file(tasks_json_project_file(file));
  if (!text) return Err(std::move(text.error().reason));
  // Checked before parsing, so edit_locked reports ill-formed bytes as a read failure, not as a
  // parse failure.
  if (!is_valid_utf8(*text)) return Err(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

namespace {

struct Parsed {
  bool ok = false;
  json value;
  std::string error;
};

}  // namespace

namespace {

// Whether something is at the file's place: only a missing file or folder
// counts as none (a link there is something, refused by the edit).
bool tasks_file_exists(const fs::path& file) {
  auto found = stat_project_file(tasks_json_project_file(file));
  // An error other than "missing" counts as present, so edit_tasks_json_if_present goes on to the
  // edit and returns the read failure instead of treating the file as absent.
  return found || !found.error().missing();
}

// The edit itself, under the path lock the caller holds.
boost::asio::awaitable<tl::expected<void, TasksJsonError>> edit_locked(fs::path file,
                                                                       TasksJsonChange change) {
  using Out = tl::expected<void, TasksJsonError>;
  auto fail = [](TasksJsonFailure kind, std::string message) -> Out {
    return tl::unexpected(TasksJsonError{kind, std::move(message)});
  };
  // The closure owns a copy of the path, so the work passed to run_blocking does not refer to this
  // coroutine's frame.
  auto read = [file] { return read_tasks_json_text(file); };
  Result<std::string> text = co_await run_blocking(std::move(read));
  if (!text) co_return fail(TasksJsonFailure::read, text.error());

  auto parsed = parse_json(std::move(*text));
  if (!parsed) co_return fail(TasksJsonFailure::parse, parsed.error());
  json root = to_json(parsed->root());

  // A refused change ends here, before any write. Whatever it had already altered in root is
  // discarded and the file keeps its old content.
  if (auto changed = change(root); !changed) {
    co_return fail(TasksJsonFailure::change, changed.error());
  }
  // The text is built here, when the closure is created, so the blocking part only writes. It
  // comes from the tree, which holds none of the old file's spacing, and it is written even if the
  // change altered nothing.
  auto write = [file, content = json_file_text(root)] {
    return write_project_file(tasks_json_project_file(file), content);
  };
  ProjectFileResult<void> written = co_await run_blocking(std::move(write));
  if (!written) co_return fail(TasksJsonFailure::write, written.error().reason);
  co_return Out{};
}

}  // namespace

boost::asio::awaitable<tl::expected<void, TasksJsonError>> edit_tasks_json(fs::path file,
                                                                           TasksJsonChange change) {
  // The lock lives in this coroutine's frame, so it is released only after the awaited edit has
  // written or failed.
  PathLock held = co_await PathLocks::instance().async_lock(file);
  auto editing = edit_locked(file, std::move(change));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<tl::expected<void, TasksJsonError>> edit_tasks_json_if_present(
    fs::path file, TasksJsonChange change, const json* create) {
  using Out = tl::expected<void, TasksJsonError>;
  std::optional<std::string> initial;
  // Turned into text before the first wait, so *create is not read again afterwards. The pointer
  // must still be valid when the awaitable starts to run, which is when it is first awaited, not
  // when the function is called.
  if (create != nullptr) initial = json_file_text(*create);
  // Taken before the existence check, so the check and the write that depends on it are under one
  // lock. The edit below therefore calls edit_locked directly; edit_tasks_json would ask for the
  // same path's lock again.
  PathLock held = co_await PathLocks::instance().async_lock(file);
  auto exists = [file] { return tasks_file_exists(file); };
  const bool present = co_await run_blocking(std::move(exists));
  if (!present) {
    // Nothing there and nothing to create is a success without a write. When a file is created, it
    // gets the initial content alone and the change is not applied to it.
    if (!initial) co_return Out{};
    auto write = [file, content = std::move(*initial)] {
      // The path lock binds only those who take it, so another writer could still put a file here
      // after the check; hence the create-only request.
      return write_project_file(tasks_json_project_file(file), content,
                                WriteOptions{.create_only = true});
    };
    ProjectFileResult<void> written = co_await run_blocking(std::move(write));
    if (!written) {
      co_return tl::unexpected(TasksJsonError{TasksJsonFailure::write, written.error().reason});
    }
    co_return Out{};
  }
  auto editing = edit_locked(file, std::move(change));
  co_return co_await std::move(editing);
}

// Returns true on success without logging, so a caller can go straight on to its own success line.
bool log_edit_failure(const log::Logger& logger, const fs::path& file,
                      const tl::expected<void, TasksJsonError>& outcome,
                      std::string_view change_failure) {
  if (outcome) return true;
  const std::string path = file.string();
  const std::string& message = outcome.error().message;
  switch (outcome.error().kind) {
    case TasksJsonFailure::read:
      logger.warn("Could not read {}: {}", path, message);
      break;
    case TasksJsonFailure::parse:
      logger.warn("Could not parse {}: {}", path, message);
      break;
    case TasksJsonFailure::change:
      // The caller's sentence replaces the error's message here. It is passed as an argument, not
      // as the format string, so braces in a task id or path are not read as placeholders.
      logger.warn("{}", change_failure);
      break;
    case TasksJsonFailure::write:
      logger.warn("Could not write {}: {}", path, message);
      break;
  }
  return false;
}

// Visits root.phases[].tasks[] in file order. A level of another type, or a task without a string
// id, is skipped in silence, so one odd entry does not stop the rest from being visited.
void for_each_task_entry(json& root,
                         const std::function<void(const std::string& id, json& task)>& visit) {
  if (!root.is_object()) return;
  auto phases = root.find("phases");
  if (phases == root.end() || !phases->is_array()) return;
  for (json& phase : *phases) {
    if (!phase.is_object()) continue;
    auto tasks = phase.find("tasks");
    if (tasks == phase.end() || !tasks->is_array()) continue;
    for (json& task : *tasks) {
      if (!task.is_object()) continue;
      auto id = task.find("id");
      if (id == task.end() || !id->is_string()) continue;
      // The id refers to the string inside the task, so a visitor must not use it after changing
      // or erasing "id". Nor may it add or remove elements of the arrays being walked.
      visit(id->get_ref<const std::string&>(), task);
    }
  }
}

// Entries that share an id are all changed, also across phases. The count lets the caller tell "no
// such task" from a change that was made.
std::size_t for_each_task(json& root, std::string_view task_id,
                          const std::function<void(json& task)>& apply) {
  std::size_t matched = 0;
  for_each_task_entry(root, [&](const std::string& id, json& task) {
    if (id != task_id) return;
    apply(task);
    ++matched;
  });
  return matched;
}

namespace {

constexpr std::string_view kTasksJsonTaskNotFound = "task not found";

// Logs the outcome of a status-mirror edit under `logger`'s prefix.
// `success` is the information line of a written file.
void log_outcome(const log::Logger& logger, const fs::path& file, std::string_view task_id,
                 const tl::expected<void, TasksJsonError>& outcome, const std::string& success) {
  // Built only after a failure, and logged only if it was the change that failed.
  const std::string not_found =
      outcome ? std::string() : fmt::format("Task {} not found in {}", task_id, file.string());
  if (log_edit_failure(logger, file, outcome, not_found)) logger.info("{}", success);
}

constexpr auto& status_log = log::component_logger<"Status">;

// Applies `set` to every entry of task `task_id` in `file`: "task not found"
// when it has none.
boost::asio::awaitable<tl::expected<void, TasksJsonError>> set_in_task_entries(
    fs::path file, std::string task_id, std::function<void(json& task)> set) {
  // The references point to this coroutine's own parameters, which stay alive because it is
  // suspended here until the edit ends.
  TasksJsonChange change = [&](json& root) -> VoidResult {
    // Zero matches becomes an error, which makes edit_locked stop before the write, so an unknown
    // task id leaves the file untouched.
    if (for_each_task(root, task_id, set) == 0) return Err(std::string(kTasksJsonTaskNotFound));
    return {};
  };
  auto editing = edit_tasks_json(std::move(file), std::move(change));
  co_return co_await std::move(editing);
}

}  // namespace

boost::asio::awaitable<void> persist_task_status(std::string plan_path, std::string task_id,
                                                 std::string status) {
  auto file = tasks_json_path(plan_path);
  // A plan path that leads to no file, such as an empty one or "/", ends the call without a log
  // line.
  if (!file) co_return;
  std::function<void(json&)> set = [&](json& task) { task["status"] = status; };
  auto outcome = co_await set_in_task_entries(*file, task_id, std::move(set));
  log_outcome(status_log(), *file, task_id, outcome,
              fmt::format("Persisted task {} → {} in {}", task_id, status, file->string()));
}

boost::asio::awaitable<void> persist_task_agent_session_id(std::string plan_path,
                                                           std::string task_id,
                                                           std::string agent_key,
                                                           std::string session_id) {
  // An empty id is not stored, so a session saved earlier under the same agent key survives.
  if (session_id.empty()) co_return;
  auto file = tasks_json_path(plan_path);
  if (!file) co_return;
  std::function<void(json&)> set = [&](json& task) {
    if (!task.contains("sessions")) task["sessions"] = json::object();
    json& sessions = task["sessions"];
    // Other agents' entries are kept, as only this key is set. A "sessions" value that is not an
    // object is left alone, since indexing an array, string or number by a text key throws.
    if (sessions.is_object()) sessions[agent_key] = session_id;
  };
  auto outcome = co_await set_in_task_entries(*file, task_id, std::move(set));
  static const log::Logger logger = log::logger("Session");
  log_outcome(logger, *file, task_id, outcome,
              fmt::format("Persisted session_id for {}/{}/{}", task_id, agent_key, session_id));
}

boost::asio::awaitable<void> persist_task_worktree(std::string plan_path, std::string task_id,
                                                   std::string worktree_path, std::string branch) {
  auto file = tasks_json_path(plan_path);
  if (!file) co_return;
  // Both fields are set in one edit, so a single write carries the path and its branch together.
  std::function<void(json&)> set = [&](json& task) {
    task["worktree_path"] = worktree_path;
    task["branch"] = branch;
  };
  auto outcome = co_await set_in_task_entries(*file, task_id, std::move(set));
  static const log::Logger logger = log::logger("Worktree");
  log_outcome(logger, *file, task_id, outcome,
              fmt::format("Persisted task {} → branch={} worktree={} in {}", task_id, branch,
                          worktree_path, file->string()));
}

boost::asio::awaitable<void> persist_task_run_started(std::string plan_path, std::string task_id,
                                                      std::string workflow_execution_id) {
  auto file = tasks_json_path(plan_path);
  if (!file) co_return;
  std::function<void(json&)> set = [&](json& task) {
    task["status"] = "running";
    // The status is set in any case, but an empty execution id leaves the stored one in place.
    if (!workflow_execution_id.empty()) task["workflow_execution_id"] = workflow_execution_id;
  };
  auto outcome = co_await set_in_task_entries(*file, task_id, std::move(set));
  log_outcome(status_log(), *file, task_id, outcome,
              fmt::format("Persisted task {} → running in {}", task_id, file->string()));
}

boost::asio::awaitable<void> persist_task_workflow_id(std::string plan_path, std::string task_id,
                                                      std::string workflow_execution_id) {
  if (workflow_execution_id.empty()) co_return;
  auto file = tasks_json_path(plan_path);
  if (!file) co_return;
  std::function<void(json&)> set = [&](json& task) {
    task["workflow_execution_id"] = workflow_execution_id;
  };
  auto outcome = co_await set_in_task_entries(*file, task_id, std::move(set));
  // Success ends without an information line, unlike the other persist functions, so log_outcome
  // is not used here.
  if (outcome) co_return;
  // Only a file that could not be read or parsed is worth a line here.
  static const log::Logger logger = log::logger("WorkflowId");
  const std::string path = file->string();
  if (outcome.error().kind == TasksJsonFailure::read) {
    logger.warn("Could not read {}: {}", path, outcome.error().message);
  } else if (outcome.error().kind == TasksJsonFailure::parse) {
    logger.warn("Could not parse {}: {}", path, outcome.error().message);
  }
}

boost::asio::awaitable<void> persist_plan_status(std::string plan_path, std::string status) {
  auto file = tasks_json_path(plan_path);
  if (!file) co_return;
  // Sets the plan's own status at the top level, so no task lookup is involved. The change never
  // fails: a root that is not an object is written back as it was, because indexing it by a text
  // key could throw.
  TasksJsonChange change = [&](json& root) -> VoidResult {
    if (root.is_object()) root["status"] = status;
    return {};
  };
  auto outcome = co_await edit_tasks_json(*file, std::move(change));
  // The empty task id can't reach the log, as it appears only in the message for a failed change,
  // which can't occur here.
  log_outcome(status_log(), *file, {}, outcome,
              fmt::format("Plan status → {} in {}", status, file->string()));
}

}  // namespace velkor::workflow
