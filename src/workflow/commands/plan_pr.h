// Pull requests of a plan branch against its base branch, opened and
// inspected with the code host's command-line tool `gh` (which carries its
// own login): `create_plan_pr` (a plan execution still in memory),
// `create_plan_pr_by_branches` (directory and branches given by the UI) and
// `check_plan_pr_status`. The plan branch is always pushed first; without
// `gh` the create commands answer the address of the host's compare page
// instead, for the user to open the pull request by hand.
//
// git and `gh` run from argv vectors with no input; branch names from
// outside pass `check_branch_name` before either runs, and a pull-request
// address reaches `gh pr view` only after "--". Every failure is the
// command's error text; nothing is retried or undone (a pushed branch stays
// pushed).
//
// Coroutines on any executor of the runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/base_fwd.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::workflow {

class WorkflowOrchestrator;

// "created" with the pull request's "url", or "browser_fallback" with the
// compare page's "compare_url".
struct PrOutcome {
  enum class Kind { created, browser_fallback };
  Kind kind = Kind::created;
  std::string url;

  bool operator==(const PrOutcome&) const = default;
};
nlohmann::ordered_json to_json(const PrOutcome& outcome);
Result<PrOutcome> read_pr_outcome(JsonValue value);

enum class PrState { merged, open, closed, unknown };
// "MERGED", "OPEN", "CLOSED", "UNKNOWN".
std::string_view pr_state_name(PrState state);
nlohmann::ordered_json to_json(const PrState& state);
Result<PrState> read_pr_state(JsonValue value);

// The code host's compare page for `base`...`head` of the repository that
// `remote_url` names (https or ssh form of the host; ".git" endings
// dropped), branch names percent-encoded. None for another host or an
// empty repository part.
std::optional<std::string> parse_github_compare_url(std::string_view remote_url,
                                                    std::string_view base, std::string_view head);

// Whether `gh --version` runs and succeeds, asked anew on every call; the
// reason when it does not: "gh CLI not found", or, for a gh that ran but
// was ended (its output past its budget, its limit), what ended it.
boost::asio::awaitable<VoidResult> gh_available();

// Pushes `head` (with upstream), then opens the pull request with `gh`, or,
// when `gh` is missing, answers the compare page of origin.
boost::asio::awaitable<Result<PrOutcome>> do_create_pr_internal(std::string cwd, std::string head,
                                                                std::string base, std::string title,
                                                                std::string body, bool is_draft);

// What a caller may set on a plan execution's pull request; each left unset
// takes the plan's own value.
struct PlanPrChoices {
  std::optional<std::string> title;
  std::optional<std::string> description;
  bool is_draft = false;
  std::optional<std::string> base_branch_override;
};

// The pull request of a plan execution, opened with `gh` alone (no compare
// page): its address. Without choices the title is "Plan: <title>" and the
// body lists the plan's tasks.
boost::asio::awaitable<Result<std::string>> create_plan_pr_impl(WorkflowOrchestrator& orchestrator,
                                                                std::string plan_execution_id,
                                                                PlanPrChoices choices = {});

// The same plan's pull request as the desktop opens it for a local window:
// title and body default to "Plan: <title>" and empty, and without `gh` the
// compare page is answered.
boost::asio::awaitable<Result<PrOutcome>> create_plan_pr_local(WorkflowOrchestrator& orchestrator,
                                                               std::string plan_execution_id,
                                                               PlanPrChoices choices);

// The state `gh pr view` reports for the pull request at `pr_url`.
boost::asio::awaitable<Result<PrState>> check_plan_pr_status_impl(std::string pr_url,
                                                                  std::string cwd);

void register_plan_pr_commands(base::CommandRegistry& registry);

}  // namespace velkor::workflow
