// tasks.json, the plan folder's record: the one editor every writer of the
// file goes through, and the status mirror built on it.
//
// An edit is whole with respect to every other edit of the same file in this
// process: it holds the file's path lock (util/atomic_file.h) from the read
// to the end of the write. The file is read as a regular file (never a FIFO,
// at most 64 MiB), parsed strictly (one value, nothing after it but white
// space, no byte-order mark; a repeated key keeps its last value), changed,
// and written back whole through a temporary file and a rename, pretty-
// printed with two blanks, keys sorted at every level, no final line break.
// A file that cannot be read or parsed is never written.
//
// Coroutines on any runtime executor; the file work runs on the blocking
// pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "util/logging.h"
#include "util/project_file.h"
#include "util/result.h"

namespace velkor::workflow {

// "tasks.json" in the plan path's parent directory (a bare file name gives
// "tasks.json" relative to the working directory); none for an empty plan
// path or one without a parent ("/").
std::optional<std::filesystem::path> tasks_json_path(std::string_view plan_path);

// Where a tasks.json lies in its project, for opening it beneath the
// project (util/project_file.h): the project is the folder above the first
// ".plans" folder on the file's path, else the file's own folder. A link
// below it (".plans", the plan folder, a ".plans" further down, tasks.json)
// is never followed.
ProjectFile tasks_json_project_file(const std::filesystem::path& file);

// The whole file, read beneath its project as the editor reads it (a
// regular UTF-8 file of at most 64 MiB); on failure the reason alone ("the
// path leads through a symbolic link", "stream did not contain valid
// UTF-8", the system's text). Blocking.
Result<std::string> read_tasks_json_text(const std::filesystem::path& file);

enum class TasksJsonFailure { read, parse, change, write };

struct TasksJsonError {
  TasksJsonFailure kind;
  // read and write: the operating system's text; parse: the reader's
  // message; change: the change's own error.
  std::string message;
};

// The change gets the parsed value; an error from it ends the edit without
// writing.
using TasksJsonChange = std::function<VoidResult(nlohmann::json& root)>;

boost::asio::awaitable<tl::expected<void, TasksJsonError>> edit_tasks_json(
    std::filesystem::path file, TasksJsonChange change);

// Logs a failed edit of `file` as a warning under `logger`'s prefix:
// "Could not read {}: {}", "Could not parse {}: {}", "Could not write {}: {}",
// and `change_failure` for a change that refused. True when it succeeded.
bool log_edit_failure(const log::Logger& logger, const std::filesystem::path& file,
                      const tl::expected<void, TasksJsonError>& outcome,
                      std::string_view change_failure);

// The edit for the commands that deal with a missing file themselves: a
// file whose metadata cannot be read (checked under the path lock) is not
// edited; with `create` it is written holding that value (the one way the
// system makes a tasks.json), else nothing is written. Either is success.
// `create` is read before the call's first wait.
boost::asio::awaitable<tl::expected<void, TasksJsonError>> edit_tasks_json_if_present(
    std::filesystem::path file, TasksJsonChange change, const nlohmann::json* create = nullptr);

// Calls `visit` on every task entry: an object in the "tasks" array of an
// object in the root's "phases" array, whose "id" is a string (passed as
// `id`). A root that is not an object, or a "phases" that is missing or not
// an array, holds no task; a phase without a "tasks" array holds none.
void for_each_task_entry(
    nlohmann::json& root,
    const std::function<void(const std::string& id, nlohmann::json& task)>& visit);

// Calls `apply` on every task entry whose "id" is the string `task_id` (byte
// for byte; an "id" of another type never matches) and returns how many
// there were.
std::size_t for_each_task(nlohmann::json& root, std::string_view task_id,
                          const std::function<void(nlohmann::json& task)>& apply);

// The status mirror. Best effort: nothing is reported to the caller; every
// problem is logged ("[Status] …" / "[Session] …") and leaves the file as it
// was.
boost::asio::awaitable<void> persist_task_status(std::string plan_path, std::string task_id,
                                                 std::string status);
boost::asio::awaitable<void> persist_task_agent_session_id(std::string plan_path,
                                                           std::string task_id,
                                                           std::string agent_key,
                                                           std::string session_id);
boost::asio::awaitable<void> persist_plan_status(std::string plan_path, std::string status);

// The launch of a plan task, mirrored the same way. `persist_task_worktree`
// sets "worktree_path" and "branch" ("[Worktree] …" lines);
// `persist_task_workflow_id` sets "workflow_execution_id", does nothing for
// an empty id and logs only a file it could not read or parse
// ("[WorkflowId] …").
boost::asio::awaitable<void> persist_task_worktree(std::string plan_path, std::string task_id,
                                                   std::string worktree_path, std::string branch);
// The start of a task's run: "status" "running" and its
// "workflow_execution_id", in one write ("[Status] …" lines).
boost::asio::awaitable<void> persist_task_run_started(std::string plan_path, std::string task_id,
                                                      std::string workflow_execution_id);
boost::asio::awaitable<void> persist_task_workflow_id(std::string plan_path, std::string task_id,
                                                      std::string workflow_execution_id);

}  // namespace velkor::workflow
