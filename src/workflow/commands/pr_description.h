// Pull-request description generation (`generate_pr_description`): one turn
// of the internal agent "pr-description-generator", on a session of its own
// ("workflow-pr-desc-<hash of cwd and plan branch>", left open afterwards),
// drafts the title and description of a plan's pull request. Desktop only:
// it runs here for every window, with the directory it is given.
//
// Coroutines on the async runtime.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "handler/handler_fwd.h"
#include "util/json/field_list.h"
#include "util/result.h"

namespace velkor::workflow {

#define VELKOR_PR_DESCRIPTION_FIELDS(X) \
  X(std::string, title)                 \
  X(std::string, description)

struct PrDescription {
  VELKOR_FIELDS(VELKOR_PR_DESCRIPTION_FIELDS)
};

// "workflow-pr-desc-<stable hash of cwd and plan_branch>".
std::string pr_description_session_key(std::string_view cwd, std::string_view plan_branch);

std::string pr_description_prompt(std::string_view cwd, std::string_view plan_name,
                                  std::string_view plan_branch, std::string_view base_branch);

// The answer's JSON object: "No JSON object found in agent response:
// <first 300 bytes>", "Failed to parse agent response as JSON: <reader's
// message>", "Missing 'title' in agent response", "Missing 'description' in
// agent response".
Result<PrDescription> read_pr_description(std::string_view answer);

boost::asio::awaitable<Result<PrDescription>> generate_pr_description_impl(
    const handler::Services& services, std::string cwd, std::string plan_branch,
    std::string base_branch, std::string plan_name);

void register_pr_description_command(base::CommandRegistry& registry);

}  // namespace velkor::workflow
