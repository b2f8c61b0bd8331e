// The bodies of the commands that bring a plan or a workflow into
// execution: creation of a plan execution from the tasks the user interface
// read from tasks.json, creation of a stand-alone workflow execution from a
// YAML plan file, and resume and rerun of a plan from its tasks.json. The
// desktop runs them for a local window, the daemon for a remote one, on
// that process's orchestrator.
//
// Resume and rerun never reuse a plan execution: they adjust the task
// statuses in tasks.json, register a new plan execution through
// `create_plan_execution_impl` and start it. Both are refused while a plan
// execution over the same plan folder is Running ("… pause or stop it
// first"), and two of them over one plan folder run one after the other.
//
// Coroutines on any runtime executor.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/models.h"
#include "model/yaml_task.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// Validates (plan path, working directory, limits, a task at least, then
// the base branch and start point as git branch names), derives the plan
// title from the plan folder (a folder named only of "-" gives an empty
// title, which is refused), turns the tasks into plan task definitions and
// registers the plan execution. Returns its id; nothing is registered on
// any failure.
boost::asio::awaitable<Result<std::string>> create_plan_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_path, std::vector<model::YamlTask> tasks,
    std::string cwd, model::ExecutionLimits limits, std::optional<std::string> base_branch,
    std::optional<std::string> start_point);

// Validates the YAML plan path, working directory and limits, parses the
// plan file ("Failed to parse plan file <path>: <why>") and registers a
// workflow execution from it (not started). Returns its id.
boost::asio::awaitable<Result<std::string>> create_workflow_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_path, std::string cwd,
    model::ExecutionLimits limits);

// The answer of a resume: every task was done already, or a new plan
// execution took over.
struct ResumeAllCompleted {
  std::string plan_execution_id;  // the id the caller gave
  std::uint64_t total_tasks = 0;
  friend bool operator==(const ResumeAllCompleted&, const ResumeAllCompleted&) = default;
};
struct ResumeContinuing {
  std::string plan_execution_id;  // the new one
  std::uint64_t reset_failed = 0;
  std::uint64_t pending_tasks = 0;
  friend bool operator==(const ResumeContinuing&, const ResumeContinuing&) = default;
};
struct ResumeOutcome {
  using AllCompleted = ResumeAllCompleted;
  using Continuing = ResumeContinuing;
  std::variant<AllCompleted, Continuing> value;
  friend bool operator==(const ResumeOutcome&, const ResumeOutcome&) = default;
};

// {"kind": "all_completed" | "continuing", then the form's keys in order}.
nlohmann::ordered_json resume_outcome_json(const ResumeOutcome& outcome);
// By its "kind"; unknown keys are skipped.
Result<ResumeOutcome> read_resume_outcome(JsonValue value);

// Keeps the done tasks, sets "failed" ones back to "pending" and starts a
// new plan execution over the rest.
boost::asio::awaitable<Result<ResumeOutcome>> resume_plan_execution_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id);

// Sets every task back to "pending" and starts a new plan execution over
// all of them; returns its id.
boost::asio::awaitable<Result<std::string>> rerun_plan_execution_from_start_impl(
    WorkflowOrchestrator& orchestrator, std::string plan_execution_id);

// Writes each listed task's status into the "status" of every task entry
// with its id (a later listing of an id wins); other entries and keys keep
// their values. Errors: "Could not read <file>: …", "Could not parse
// tasks.json: …", "Could not write <file>: …".
boost::asio::awaitable<VoidResult> rewrite_task_statuses_in_json(
    std::string tasks_file, std::vector<model::YamlTask> tasks);

}  // namespace velkor::workflow
