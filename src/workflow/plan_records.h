// The plan-level records the user interface keeps in a plan folder's
// tasks.json: the plan's status, the session id tied to the plan, and the
// identifiers and counters of the tracing service. Each is one edit of the
// root object through the tasks.json editor (tasks_json.h), every other key
// kept; a root that is not an object is written back unchanged.
//
// Unlike the best-effort mirror, every failure comes back as the command's
// error. The folder must be an existing directory without NUL or ".."
// components (plan_validation.h); the empty folder is a success that touches
// nothing. Only `save_plan_session_id_impl` creates a missing tasks.json
// (holding just "plan_session_id"); the two tracing edits treat a missing
// file as nothing to do, and the status edit as "Could not read tasks.json:
// …".
//
// Coroutines on any runtime executor; the file work runs on the blocking
// pool under the file's path lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/result.h"

namespace velkor::workflow {

// Sets the root's "status"; logs "[Status] Plan status → <status> in <file>".
boost::asio::awaitable<VoidResult> persist_plan_status_cmd_impl(std::string plan_folder,
                                                                std::string status);

// Sets the root's "plan_session_id", creating the file when it is missing.
boost::asio::awaitable<VoidResult> save_plan_session_id_impl(std::string plan_folder,
                                                             std::string session_id);

// Sets the root's "langfuse_session_id" of an existing file.
boost::asio::awaitable<VoidResult> save_langfuse_session_id_impl(std::string plan_folder,
                                                                 std::string session_id);

// Sets, of an existing file, "langfuse_summary_trace_id",
// "langfuse_attempt_count" and "langfuse_task_attempts", each only when
// given (a key not given keeps its value); the file is rewritten also when
// nothing is given.
boost::asio::awaitable<VoidResult> save_langfuse_state_impl(
    std::string plan_folder, std::optional<std::string> summary_trace_id,
    std::optional<std::uint32_t> attempt_count, std::optional<nlohmann::json> task_attempts);

}  // namespace velkor::workflow
