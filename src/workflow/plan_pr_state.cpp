/*
 * Records plan-level facts by editing the parsed root of a plan's tasks.json. Both writers take
 * the same path: they turn away unusable paths, build a change callback over the JSON root, await
 * `edit_tasks_json` with it, and log the outcome. A failed edit or refused path ends in the log,
 * so a caller cannot tell it from a successful write.
 */
#include "workflow/plan_pr_state.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/component_logger.h"
#include "util/logging.h"
#include "util/project_folder.h"
#include "util/utf8.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace fs = std::filesystem;

namespace {

constexpr auto& pr_log = log::component_logger<"PRStatus">;

constexpr auto& usage_log = log::component_logger<"Usage">;

// Logs the failure of an edit of `file`; true when the edit succeeded.
bool log_failure(const log::Logger& logger, const fs::path& file,
                 const tl::expected<void, TasksJsonError>& outcome) {
  // The text is built only on failure, because `error()` may be read only when `outcome` holds no
  // value.
  const std::string refused =
      outcome ? std::string()
              : fmt::format("Could not change {}: {}", file.string(), outcome.error().message);
  return log_edit_failure(logger, file, outcome, refused);
}

// A std::string can carry a NUL, but system calls that take C strings stop at it: "plans/a\0b"
// with "/tasks.json" appended would name "plans/a".
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

nlohmann::json snap_to_json(const model::UsageSnapshot& snapshot) {
  nlohmann::json out;
  to_json(out, snapshot);
  return out;
}

boost::asio::awaitable<VoidResult> persist_plan_pr_status_impl(std::string plan_folder,
                                                               std::string pr_url) {
  // An empty folder joined with "tasks.json" would give a relative path, in the process's working
  // directory.
  if (plan_folder.empty()) co_return VoidResult{};
  if (holds_nul(plan_folder)) {
    pr_log().warn("Refused a plan folder path holding a NUL byte");
    co_return VoidResult{};
  }
  const fs::path file = fs::path(plan_folder) / "tasks.json";
  // The callback refers to `pr_url` in this coroutine's frame, so the edit must be awaited before
  // the coroutine returns.
  TasksJsonChange change = [&](nlohmann::json& root) -> VoidResult {
    // Indexing an array root by a string key would throw; a root that is not an object stays as it
    // is.
    if (root.is_object()) {
      root["status"] = "pr_raised";
      root["pr_url"] = pr_url;
    }
    return {};
  };
  auto editing = edit_tasks_json(file, std::move(change));
  auto edited = co_await std::move(editing);
  if (log_failure(pr_log(), file, edited)) {
    pr_log().info("pr_raised + url persisted in {}", file.string());
  }
  co_return VoidResult{};
}

boost::asio::awaitable<void> persist_plan_phase_usage(
    std::string tasks_json, std::optional<model::UsageSnapshot> planning,
    std::optional<model::UsageSnapshot> splitting) {
  // With neither snapshot, going on would replace an earlier "usage" with an empty object.
  if (tasks_json.empty() || (!planning && !splitting)) co_return;
  if (holds_nul(tasks_json)) {
    usage_log().warn("Refused a tasks.json path holding a NUL byte");
    co_return;
  }
  // Never a file in wherever this process was started.
  if (auto fault = unnamed_place_fault(tasks_json)) {
    usage_log().warn("Refused the tasks.json path {}: it {}", lossy_utf8(tasks_json), *fault);
    co_return;
  }
  // With only `planning` given, this becomes {"planning": {…}}, with no null entry for
  // "splitting".
  nlohmann::json usage = nlohmann::json::object();
  if (planning) usage["planning"] = snap_to_json(*planning);
  if (splitting) usage["splitting"] = snap_to_json(*splitting);
  const fs::path file = tasks_json;
  TasksJsonChange change = [&](nlohmann::json& root) -> VoidResult {
    // The whole object is replaced: a phase without figures now loses the
    // entry an earlier call wrote for it.
    if (root.is_object()) root["usage"] = usage;
    return {};
  };
  auto editing = edit_tasks_json(file, std::move(change));
  auto edited = co_await std::move(editing);
  if (log_failure(usage_log(), file, edited)) {
    usage_log().info("Persisted plan phase usage in {}", file.string());
  }
}

}  // namespace velkor::workflow
