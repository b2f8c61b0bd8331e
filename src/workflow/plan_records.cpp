#include "workflow/plan_records.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "util/logging.h"
#include "workflow/plan_validation.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using EditOutcome = tl::expected<void, TasksJsonError>;

// The command's error for a failed edit; `serialize` is never met (the
// writer replaces what it cannot encode), the others name the file.
VoidResult as_command_result(const EditOutcome& outcome) {
  if (outcome) return {};
  const std::string& why = outcome.error().message;
  switch (outcome.error().kind) {
    case TasksJsonFailure::read:
      return Err("Could not read tasks.json: " + why);
    case TasksJsonFailure::parse:
      return Err("Could not parse tasks.json: " + why);
    case TasksJsonFailure::change:
      return Err(why);
    case TasksJsonFailure::write:
      return Err("Could not write tasks.json: " + why);
  }
  return Err(why);
}

// Sets `key` of an object root; other roots stay as they are.
TasksJsonChange set_root_key(std::string key, json value) {
  return [key = std::move(key), value = std::move(value)](json& root) -> VoidResult {
    if (root.is_object()) root[key] = value;
    return {};
  };
}

// A missing tasks.json: a read error (`always`), or left missing, or made
// from `created` (`if_present`).
enum class RootEdit { always, if_present };

// Edits the root of the tasks.json in `plan_folder` (nothing to do for an
// empty folder); `created` is the root given to a missing file under
// `RootEdit::if_present`, when there is one.
boost::asio::awaitable<VoidResult> edit_plan_root(std::string plan_folder, RootEdit when,
                                                  TasksJsonChange change,
                                                  std::optional<json> created = std::nullopt) {
  if (plan_folder.empty()) co_return VoidResult{};
  if (auto ok = validate_plan_folder(plan_folder); !ok) co_return ok;
  fs::path file = fs::path(plan_folder) / "tasks.json";
  auto editing = when == RootEdit::always
                     ? edit_tasks_json(std::move(file), std::move(change))
                     : edit_tasks_json_if_present(std::move(file), std::move(change),
                                                  created ? &*created : nullptr);
  EditOutcome edited = co_await std::move(editing);
  co_return as_command_result(edited);
}

}  // namespace

boost::asio::awaitable<VoidResult> persist_plan_status_cmd_impl(std::string plan_folder,
                                                                std::string status) {
  if (plan_folder.empty()) co_return VoidResult{};
  auto editing = edit_plan_root(plan_folder, RootEdit::always, set_root_key("status", status));
  VoidResult result = co_await std::move(editing);
  if (result) {
    log::info("[Status] Plan status → {} in {}", status,
              (fs::path(plan_folder) / "tasks.json").string());
  }
  co_return result;
}

boost::asio::awaitable<VoidResult> save_plan_session_id_impl(std::string plan_folder,
                                                             std::string session_id) {
  json created = {{"plan_session_id", session_id}};
  auto editing = edit_plan_root(std::move(plan_folder), RootEdit::if_present,
                                set_root_key("plan_session_id", session_id), std::move(created));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<VoidResult> save_langfuse_session_id_impl(std::string plan_folder,
                                                                 std::string session_id) {
  auto editing = edit_plan_root(std::move(plan_folder), RootEdit::if_present,
                                set_root_key("langfuse_session_id", std::move(session_id)));
  co_return co_await std::move(editing);
}

boost::asio::awaitable<VoidResult> save_langfuse_state_impl(
    std::string plan_folder, std::optional<std::string> summary_trace_id,
    std::optional<std::uint32_t> attempt_count, std::optional<json> task_attempts) {
  TasksJsonChange change = [&](json& root) -> VoidResult {
    if (!root.is_object()) return {};
    if (summary_trace_id) root["langfuse_summary_trace_id"] = *summary_trace_id;
    if (attempt_count) root["langfuse_attempt_count"] = *attempt_count;
    if (task_attempts) root["langfuse_task_attempts"] = *task_attempts;
    return {};
  };
  auto editing = edit_plan_root(std::move(plan_folder), RootEdit::if_present, std::move(change));
  co_return co_await std::move(editing);
}

}  // namespace velkor::workflow
