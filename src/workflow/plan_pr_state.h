// Plan-level facts recorded in a plan folder's tasks.json outside a plan
// run: the pull request the plan was handed over to ("status" "pr_raised"
// and "pr_url"), and the token use and cost of the plan's planning and
// splitting agent sessions ("usage"). Both are best effort: every problem
// with the file is logged ("[PRStatus] …", "[Usage] …") and never reported;
// the file is never created. Every write goes through `edit_tasks_json`.
//
// Coroutines on any runtime executor.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "model/usage.h"
#include "util/result.h"

namespace velkor::workflow {

// Sets "status" to "pr_raised" and "pr_url" to `pr_url` (as given, also
// empty) in `<plan_folder>/tasks.json`. An empty folder does nothing.
// Always succeeds.
boost::asio::awaitable<VoidResult> persist_plan_pr_status_impl(std::string plan_folder,
                                                               std::string pr_url);

// Replaces the root's "usage" with {"planning": …, "splitting": …}, each
// present only when its snapshot is. Nothing happens for an empty path or
// when neither snapshot is present.
boost::asio::awaitable<void> persist_plan_phase_usage(
    std::string tasks_json, std::optional<model::UsageSnapshot> planning,
    std::optional<model::UsageSnapshot> splitting);

// "tokens_used" and "context_size" always; "cost_amount" only when present
// and finite; "cost_currency" only when present.
nlohmann::json snap_to_json(const model::UsageSnapshot& snapshot);

}  // namespace velkor::workflow
