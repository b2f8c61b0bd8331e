/*
 * Drafts a pull request's title and description with one turn of an internal agent. The command
 * reads four strings and passes them to the impl coroutine, which checks the directory, loads the
 * agent, builds session key and prompt, awaits the turn and parses the answer text. The first
 * failing step ends the call with its error, so a bad argument or an unknown agent costs no turn.
 */
#include "workflow/commands/pr_description.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/sources.h"
#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "util/json/record_io.h"
#include "util/json/strict_reader.h"
#include "util/project_folder.h"
#include "util/stable_key_hash.h"
#include "util/utf8.h"
#include "workflow/agent_turn.h"
#include "workflow/commands/agent_answer.h"
#include "workflow/commands/string_args.h"

namespace velkor::workflow {

namespace {

constexpr const char* kDescriptionAgent = "pr-description-generator";
constexpr std::size_t kExcerptBytes = 300;

}  // namespace

// Plan name and base branch are left out of the hash: a request that differs only in these gets
// the same session key.
std::string pr_description_session_key(std::string_view cwd, std::string_view plan_branch) {
  return "workflow-pr-desc-" + stable_key_hash(cwd, plan_branch);
}

std::string pr_description_prompt(std::string_view cwd, std::string_view plan_name,
                                  std::string_view plan_branch, std::string_view base_branch) {
  std::string prompt = "Generate a PR title and description for the following plan execution.\n\n";
  prompt += "CWD: " + std::string(cwd) + "\n";
  prompt += "PLAN_NAME: " + std::string(plan_name) + "\n";
  prompt += "PLAN_BRANCH: " + std::string(plan_branch) + "\n";
  prompt += "BASE_BRANCH: " + std::string(base_branch) + "\n\n";
  // The closing lines ask for the two keys that read_pr_description requires, so a renamed key has
  // to change in both places.
  prompt += "Follow your system prompt instructions exactly.\n";
  prompt += R"(Output ONLY the raw JSON object with "title" and "description" keys.)";
  return prompt;
}

Result<PrDescription> read_pr_description(std::string_view answer) {
  // An agent may put prose around the object although the prompt forbids it, so the object is
  // looked for inside the answer.
  const std::optional<std::string_view> span = extract_json_object(answer);
  if (!span) {
    // Cut where no character is split, so the message stays valid text.
    return Err("No JSON object found in agent response: " +
               std::string(utf8_prefix(answer, kExcerptBytes)));
  }
  auto document = parse_json(std::string(*span));
  if (!document) return Err("Failed to parse agent response as JSON: " + document.error());
  const JsonValue root = document->root();
  // A root that is no object gives an invalid value and so reads as a missing title. Past this
  // check the root is known to be an object, which is why the next find needs no test.
  const JsonValue title = root.is_object() ? root.find("title") : JsonValue();
  if (!title.valid() || !title.is_string()) return Err("Missing 'title' in agent response");
  const JsonValue description = root.find("description");
  if (!description.valid() || !description.is_string()) {
    return Err("Missing 'description' in agent response");
  }
  // Only presence and type are checked: an empty string passes for either field.
  return PrDescription{std::string(title.as_string()), std::string(description.as_string())};
}

// The strings are taken by value and live in the coroutine frame across the await; `services` is a
// reference and must outlive the awaitable.
boost::asio::awaitable<Result<PrDescription>> generate_pr_description_impl(
    const handler::Services& services, std::string cwd, std::string plan_branch,
    std::string base_branch, std::string plan_name) {
  if (auto ok = require_named_place(cwd, "cwd"); !ok) co_return Err(ok.error());
  auto config =
      agents::get_internal_agent_at(kDescriptionAgent, cwd, services.predefined_agents_dir());
  if (!config) co_return Err("Agent not found: " + config.error());

  std::string key = pr_description_session_key(cwd, plan_branch);
  std::string prompt = pr_description_prompt(cwd, plan_name, plan_branch, base_branch);
  auto turn = run_acp_turn(AcpTurnRequest{.session_key = std::move(key),
                                          .cwd = cwd,
                                          .prompt = std::move(prompt),
                                          .agent = std::move(*config)},
                           services.sessions, services.sink, services.runner);
  Result<std::string> answer = co_await std::move(turn);
  if (!answer) co_return Err(answer.error());
  co_return read_pr_description(*answer);
}

namespace {

boost::asio::awaitable<Result<nlohmann::ordered_json>> generate_pr_description(
    const base::CommandCall& call) {
  std::string cwd, plan_branch, base_branch, plan_name;
  VoidResult read = read_string_args(call, {{"cwd", &cwd},
                                            {"planBranch", &plan_branch},
                                            {"baseBranch", &base_branch},
                                            {"planName", &plan_name}});
  if (!read) co_return Err(read.error());
  auto services = handler::services_of(call);
  if (!services) co_return Err(services.error());

  // All four strings have one type, so a swapped pair would still compile. The order here is
  // directory, plan branch, base branch, plan name, while pr_description_prompt takes the name
  // before the branches.
  auto generating = generate_pr_description_impl(**services, std::move(cwd), std::move(plan_branch),
                                                 std::move(base_branch), std::move(plan_name));
  Result<PrDescription> drafted = co_await std::move(generating);
  if (!drafted) co_return Err(drafted.error());
  co_return record_json(*drafted);
}

}  // namespace

void register_pr_description_command(base::CommandRegistry& registry) {
  registry.add_async("generate_pr_description", base::OrderedAsyncCommand(generate_pr_description));
}

}  // namespace velkor::workflow
