/*
 * Turns a plan's branch into a pull request by running git and `gh` as child processes, and reads
 * back the state of an existing one. The create paths share one order: branch names are checked,
 * the head is pushed, then `gh pr create` runs and its printed address becomes the result. They
 * differ in where the branches come from (plan store or request) and in what a missing `gh` leads
 * to. Results cross the wire through the JSON writers and readers here, which the codecs near the
 * end pair up. No state is kept between calls.
 */
#include "workflow/commands/plan_pr.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/command_registry.h"
#include "base/git_process.h"
#include "git/git_args.h"
#include "git/git_cmd.h"
#include "git/plan_branch.h"
#include "git/ref_names.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "remote/forward.h"
#include "util/json/fields.h"
#include "util/logging.h"
#include "util/nul_check.h"
#include "util/process.h"
#include "util/text_case.h"
#include "util/utf8.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"

namespace velkor::workflow {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kHttpsPrefix = "https://github.com/";
constexpr std::string_view kSshPrefix = "git@github.com:";
// Used only to list the accepted kinds in the error for an unknown one; the spellings that count
// are the literals in `to_json` and `read_pr_outcome`, so all three change together.
constexpr std::array<std::string_view, 2> kOutcomeKinds = {"created", "browser_fallback"};
// Indexed by the numeric value of PrState, so the order must stay that of the enum: merged is 0,
// open 1, closed 2, unknown 3.
constexpr std::array<std::string_view, 4> kStateNames = {"MERGED", "OPEN", "CLOSED", "UNKNOWN"};

// Runs `gh` with `args` in `cwd` (ours when none), with no input and no
// prompts. gh talks to the code host: a run that passes the network limit is
// killed and reaped, and reads as a failure to run it.
boost::asio::awaitable<ProcessResult<ProcessOutput>> run_gh(std::vector<std::string> args,
                                                            std::optional<std::string> cwd) {
  // gh runs git in `cwd`: the same environment as our own git.
  ProcessSpec spec = base::git_process("gh");
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  spec.cwd = std::move(cwd);
  // Without a terminal user behind it, a question from gh would only wait until the time limit
  // ends the run.
  spec.env["GH_PROMPT_DISABLED"] = "1";
  auto executor = co_await boost::asio::this_coro::executor;
  const std::chrono::milliseconds limit = git::kNetworkGitLimit;
  auto run = co_await run_process(executor, std::move(spec), limit, CancelToken::never());
  // A run ended by the limit still comes back as a value, so it is turned into an error here,
  // before a caller could read its status or partial output. The `wait` stage is what lets
  // `gh_available` tell this case from a gh that never started.
  if (run && run->timed_out) {
    co_return tl::make_unexpected(ProcessError{
        ProcessError::Stage::wait, "gh",
        "timed out after " + std::to_string(git::kNetworkGitLimit.count()) + " seconds"});
  }
  // Output past its budget is dropped and told once; a cut answer is no
  // answer.
  if (run && run->over_budget()) {
    const std::string notice = run->budget_notice("gh");
    log::warn("[gh] {}", notice);
    // Only lost standard output spoils the answer, since callers read addresses and states from
    // it. When just the error text was cut, the run goes on to the caller with the warning logged.
    if (run->out_dropped > 0) {
      co_return tl::make_unexpected(ProcessError{ProcessError::Stage::wait, "gh", notice});
    }
  }
  co_return run;
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(trim_unicode(lossy_utf8(bytes)));
}

// The address a successful `gh pr create` printed. Printing none is no
// success: the caller would have no pull request to show.
Result<std::string> created_url(const ProcessOutput& run) {
  // The trim removes the line end after the address; output of nothing but white space therefore
  // counts as empty and is refused, with gh's error text as the explanation.
  std::string url = trimmed_text(run.out);
  if (url.empty())
    return Err("gh pr create printed no pull request address: " + git::git_text(run.err));
  return url;
}

// Every byte but the unreserved characters and "/" as %XX.
std::string percent_encode_path(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Plain char may be signed: a byte above 0x7F would then be negative and its shifted value no
    // valid index into `kHex`. As an unsigned value 0xC3 gives indexes 12 and 3, so "%C3".
    const auto byte = static_cast<unsigned char>(c);
    // The slash stays as it is because both repository paths and branch names contain it:
    // "feature/a#1" becomes "feature/a%231".
    const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                      c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// Branch names from outside, before git or gh sees them.
boost::asio::awaitable<VoidResult> check_branches(const std::string& cwd, const std::string& head,
                                                  const std::string& base) {
  // The directory is checked first because the branch checks below already use it. The head is
  // tested before the base, and the first refusal is the one returned. The arguments are
  // references held across suspensions, so callers must await this while their strings are alive.
  if (auto ok = refuse_nul(cwd, "cwd"); !ok) co_return ok;
  for (const std::string* ref : {&head, &base}) {
    auto valid = co_await git::check_branch_name(cwd, *ref);
    if (!valid) co_return valid;
  }
  co_return VoidResult{};
}

// Owned copies of what a pull request needs, so the callers can go on through git and gh runs
// without holding the plan record.
struct PlanForPr {
  std::string cwd;
  std::string head;
  std::string base;
  std::string plan_title;
  std::string task_list;
};

// The plan's pull-request facts from the store: "Plan not found", "No plan
// branch", "No base branch".
boost::asio::awaitable<Result<PlanForPr>> plan_for_pr(
    WorkflowOrchestrator& orchestrator, const std::string& plan_execution_id,
    const std::optional<std::string>& base_override) {
  auto getting = orchestrator.plan_store->get_plan(plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting);
  if (!plan) co_return Err("Plan not found");
  if (!plan->plan_branch) co_return Err("No plan branch");
  // An override wins whenever it is set, even over a plan that has its own base; "No base branch"
  // needs both to be absent.
  std::optional<std::string> base = base_override ? base_override : plan->base_branch;
  if (!base) co_return Err("No base branch");
  std::string tasks;
  // The separator goes before each line but the first, so two tasks A and B give "- [x] A", a line
  // break and "- [x] B" with nothing after it. A plan without tasks gives an empty list.
  for (const auto& [id, task] : plan->tasks) {
    if (!tasks.empty()) tasks += '\n';
    tasks += "- [x] " + task.title;
  }
  co_return PlanForPr{plan->cwd, *plan->plan_branch, *base, plan->plan_title, std::move(tasks)};
}

}  // namespace

// The key of the address depends on the kind, which `read_pr_outcome` relies on. The ordered type
// keeps "kind" in front.
ordered_json to_json(const PrOutcome& outcome) {
  ordered_json out;
  if (outcome.kind == PrOutcome::Kind::created) {
    out["kind"] = "created";
    out["url"] = outcome.url;
  } else {
    out["kind"] = "browser_fallback";
    out["compare_url"] = outcome.url;
  }
  return out;
}

Result<PrOutcome> read_pr_outcome(JsonValue value) {
  if (!value.is_object()) return Err(invalid_type(value, "internally tagged enum PrOutcome"));
  const JsonValue kind = value.find("kind");
  if (!kind.valid()) return Err(missing_field("kind"));
  auto name = read_string(kind);
  if (!name) return Err(name.error());
  // The kind decides which address key is looked up, and the other key is not consulted: "created"
  // with only a "compare_url" fails as a missing "url". Further keys are ignored.
  PrOutcome outcome;
  std::string_view key;
  if (*name == "created") {
    outcome.kind = PrOutcome::Kind::created;
    key = "url";
  } else if (*name == "browser_fallback") {
    outcome.kind = PrOutcome::Kind::browser_fallback;
    key = "compare_url";
  } else {
    return Err(unknown_variant(*name, kOutcomeKinds));
  }
  const JsonValue url = value.find(key);
  if (!url.valid()) return Err(missing_field(key));
  auto text = read_string(url);
  if (!text) return Err(text.error());
  outcome.url = std::move(*text);
  return outcome;
}

std::string_view pr_state_name(PrState state) {
  // Holds only for the four declared enumerators; a value added to PrState needs its name in the
  // array too, or this index runs past the end.
  return kStateNames[static_cast<std::size_t>(state)];
}

ordered_json to_json(const PrState& state) {
  return ordered_json(std::string(pr_state_name(state)));
}

Result<PrState> read_pr_state(JsonValue value) {
  auto name = read_string(value);
  if (!name) return Err(name.error());
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    // The comparison is exact, so "open" is refused here, unlike the text from gh, which
    // `check_plan_pr_status_impl` puts in upper case first. The position found is the enum value:
    // "CLOSED" at index 2 is PrState::closed.
    if (*name == kStateNames[i]) return static_cast<PrState>(i);
  }
  return Err(unknown_variant(*name, kStateNames));
}

std::optional<std::string> parse_github_compare_url(std::string_view remote_url,
                                                    std::string_view base, std::string_view head) {
  // Trimming comes first, since trailing white space would hide a ".git" ending from the loop
  // below.
  std::string_view url = trim_unicode(remote_url);
  while (url.ends_with(".git")) url.remove_suffix(4);
  if (url.empty()) return std::nullopt;
  std::string_view repo;
  if (url.starts_with(kHttpsPrefix)) {
    repo = url.substr(kHttpsPrefix.size());
  } else if (url.starts_with(kSshPrefix)) {
    repo = url.substr(kSshPrefix.size());
  } else {
    return std::nullopt;
  }
  if (repo.empty()) return std::nullopt;
  // Both accepted forms lead to an https page. The base stands before the three dots and the head
  // after: repository "team/app", base "main" and head "fix#1" give the path
  // "team/app/compare/main...fix%231", and the query opens the form.
  return std::string(kHttpsPrefix) + percent_encode_path(repo) + "/compare/" +
         percent_encode_path(base) + "..." + percent_encode_path(head) + "?expand=1";
}

boost::asio::awaitable<VoidResult> gh_available() {
  std::vector<std::string> args{"--version"};
  auto run = co_await run_gh(std::move(args), std::nullopt);
  // A gh that started but whose run was ended (its limit, its output past
  // its budget) is there: the run's own notice says what happened.
  if (!run && run.error().stage == ProcessError::Stage::wait) {
    co_return Err("gh --version: " + git::start_error_text(run.error()));
  }
  // Failures at other stages, and a gh that ran but exited with an error, share this one text.
  if (!run || !run->status.success()) co_return Err(std::string("gh CLI not found"));
  co_return VoidResult{};
}

boost::asio::awaitable<Result<PrOutcome>> do_create_pr_internal(std::string cwd, std::string head,
                                                                std::string base, std::string title,
                                                                std::string body, bool is_draft) {
  auto checked = co_await check_branches(cwd, head, base);
  if (!checked) co_return Err(checked.error());
  // The push precedes the question whether gh exists because both outcomes need the branch on
  // origin: gh opens the pull request for it, and the compare page can only show a published
  // branch.
  auto pushed = co_await git::push_plan_branch(cwd, head);
  if (!pushed) co_return Err(pushed.error());

  // Any failure of the check leads to the compare page, including a version run that timed out;
  // its reason is dropped. Once the check passes, a failing `gh pr create` is returned as an error
  // and the page is not tried.
  if (co_await gh_available()) {
    // Each value is an argv element of its own, so titles and bodies with spaces, quotes or line
    // breaks need no quoting.
    std::vector<std::string> args{"pr", "create",  "--base", base,     "--head",
                                  head, "--title", title,    "--body", body};
    if (is_draft) args.push_back("--draft");
    auto run = co_await run_gh(std::move(args), cwd);
    if (!run) co_return Err("Failed to run gh: " + git::start_error_text(run.error()));
    if (!run->status.success()) co_return Err("gh pr create failed: " + git::git_text(run->err));
    auto url = created_url(*run);
    if (!url) co_return Err(url.error());
    co_return PrOutcome{PrOutcome::Kind::created, std::move(*url)};
  }

  std::string remote_url;
  auto remote_args = git::in_dir(cwd, {"remote", "get-url", "origin"});
  auto remote = co_await git::run_git(std::move(remote_args), git::local_git());
  // A failed lookup leaves the address empty, which the parser answers with none, so a missing
  // origin and an unsupported host end in the same error.
  if (remote && remote->status.success()) remote_url = trimmed_text(remote->out);
  std::optional<std::string> compare = parse_github_compare_url(remote_url, base, head);
  if (!compare) {
    co_return Err("gh CLI not found and could not build a GitHub compare URL from the remote URL");
  }
  co_return PrOutcome{PrOutcome::Kind::browser_fallback, std::move(*compare)};
}

boost::asio::awaitable<Result<std::string>> create_plan_pr_impl(WorkflowOrchestrator& orchestrator,
                                                                std::string plan_execution_id,
                                                                PlanPrChoices choices) {
  auto found = co_await plan_for_pr(orchestrator, plan_execution_id, choices.base_branch_override);
  if (!found) co_return Err(found.error());
  // Refers into `found`, which lives in this coroutine's frame until the end, so it stays valid
  // across the awaits below.
  PlanForPr& plan = *found;
  auto checked = co_await check_branches(plan.cwd, plan.head, plan.base);
  if (!checked) co_return Err(checked.error());
  auto pushed = co_await git::push_plan_branch(plan.cwd, plan.head);
  if (!pushed) co_return Err(pushed.error());

  // Only an unset description gets the generated text; one set to an empty string is used as it is
  // and gives an empty body.
  std::string body = choices.description
                         ? std::move(*choices.description)
                         : "Auto-generated PR for plan execution.\n\n## Tasks\n" + plan.task_list;
  std::string title = choices.title ? std::move(*choices.title) : "Plan: " + plan.plan_title;
  std::vector<std::string> args{"pr",      "create",  "--base", plan.base, "--head",
                                plan.head, "--title", title,    "--body",  body};
  if (choices.is_draft) args.push_back("--draft");
  // gh is not probed beforehand: when it is missing, the run itself fails and the branch has
  // already been pushed.
  auto run = co_await run_gh(std::move(args), plan.cwd);
  if (!run) co_return Err("Failed to run gh: " + git::start_error_text(run.error()));
  if (!run->status.success()) co_return Err("gh pr create failed: " + git::git_text(run->err));
  co_return created_url(*run);
}

boost::asio::awaitable<Result<PrOutcome>> create_plan_pr_local(WorkflowOrchestrator& orchestrator,
                                                               std::string plan_execution_id,
                                                               PlanPrChoices choices) {
  auto found = co_await plan_for_pr(orchestrator, plan_execution_id, choices.base_branch_override);
  if (!found) co_return Err(found.error());
  PlanForPr& plan = *found;
  std::string title = choices.title ? std::move(*choices.title) : "Plan: " + plan.plan_title;
  std::string body = choices.description ? std::move(*choices.description) : std::string();
  // The name checks and the push happen inside this call, so they are not repeated here as in
  // `create_plan_pr_impl`.
  auto creating =
      do_create_pr_internal(std::move(plan.cwd), std::move(plan.head), std::move(plan.base),
                            std::move(title), std::move(body), choices.is_draft);
  Result<PrOutcome> outcome = co_await std::move(creating);
  co_return outcome;
}

boost::asio::awaitable<Result<PrState>> check_plan_pr_status_impl(std::string pr_url,
                                                                  std::string cwd) {
  // Arguments reach a child process as C strings, which end at the first NUL, so a value
  // containing one would arrive cut short.
  if (auto ok = refuse_nul(pr_url, "prUrl"); !ok) co_return Err(ok.error());
  if (auto ok = refuse_nul(cwd, "cwd"); !ok) co_return Err(ok.error());
  if (VoidResult gh = co_await gh_available(); !gh) {
    co_return Err(gh.error() + " — cannot check PR status");
  }
  // The address comes after "--": one that starts with "-" is no option.
  std::vector<std::string> args{"pr",   "view",   "--json", "state",
                                "--jq", ".state", "--",     std::move(pr_url)};
  auto run = co_await run_gh(std::move(args), std::move(cwd));
  if (!run) co_return Err("Failed to run gh: " + git::start_error_text(run.error()));
  if (!run->status.success()) co_return Err("gh pr view failed: " + git::git_text(run->err));
  // The jq filter makes gh print the bare state word. After trimming and upper-casing, "open" with
  // a line end matches "OPEN"; empty or unfamiliar text becomes unknown and is not an error.
  const std::string state = unicode_upper(trimmed_text(run->out));
  if (state == "OPEN") co_return PrState::open;
  if (state == "MERGED") co_return PrState::merged;
  if (state == "CLOSED") co_return PrState::closed;
  co_return PrState::unknown;
}

}  // namespace velkor::workflow

namespace velkor::handler {

// Both codecs must be declared before the registration below first uses them. The two `to_json`
// overloads are told apart by the record type named beside them.
template <>
struct ReplyCodec<workflow::PrOutcome>
    : RecordCodec<workflow::PrOutcome, workflow::to_json, workflow::read_pr_outcome> {};
template <>
struct ReplyCodec<workflow::PrState>
    : RecordCodec<workflow::PrState, workflow::to_json, workflow::read_pr_state> {};

// create_plan_pr on this process's orchestrator, with the choices the
// request carries (a request without them opens the plan's default pull
// request).
boost::asio::awaitable<Result<std::string>> handle(WorkflowEngine engine,
                                                   proto::ops::CreatePlanPr op) {
  // An absent draft flag means false here, whereas `create_plan_pr` demands it from the desktop.
  workflow::PlanPrChoices choices{std::move(op.title), std::move(op.description),
                                  op.is_draft.value_or(false), std::move(op.base_branch_override)};
  // This function is no coroutine: its parameters are gone once it returns, so the strings are
  // moved into the coroutine it starts.
  return workflow::create_plan_pr_impl(engine.orchestrator, std::move(op.plan_execution_id),
                                       std::move(choices));
}

boost::asio::awaitable<Result<workflow::PrOutcome>> handle(const Services&,
                                                           proto::ops::CreatePlanPrByBranches op) {
  // Works from the request alone, without the plan store, so it also serves a plan no longer in
  // memory. The title default matches that of the store-based paths.
  std::string title = op.title ? std::move(*op.title) : "Plan: " + op.plan_title;
  std::string body = op.description ? std::move(*op.description) : std::string();
  return workflow::do_create_pr_internal(std::move(op.cwd), std::move(op.plan_branch),
                                         std::move(op.base_branch), std::move(title),
                                         std::move(body), op.is_draft);
}

boost::asio::awaitable<Result<workflow::PrState>> handle(const Services&,
                                                         proto::ops::CheckPlanPrStatus op) {
  return workflow::check_plan_pr_status_impl(std::move(op.pr_url), std::move(op.cwd));
}

}  // namespace velkor::handler

namespace velkor::workflow {

namespace {

// create_plan_pr: the desktop reads `isDraft` as required. A local window
// opens the pull request here (with the compare page when `gh` is missing);
// a remote window's daemon opens it with `gh` and answers its address.
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_plan_pr(
    const base::CommandCall& call) {
  auto args = base::CommandArgs::of(call);
  if (!args) co_return Err(args.error());
  auto op = handler::read_op<proto::ops::CreatePlanPr>(call);
  if (!op) co_return Err(op.error());
  // `read_op` accepts a request without the flag, so it is read a second time as a required
  // boolean. Writing it back makes the forwarded request carry it explicitly.
  auto is_draft = args->boolean("isDraft");
  if (!is_draft) co_return Err(is_draft.error());
  op->is_draft = *is_draft;

  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (route->remote()) {
    proto::WsRequest request = std::move(*op);
    Result<proto::WsResponse> reply = co_await route->client->call(std::move(request));
    if (!reply) co_return Err(reply.error());
    Result<std::string> url = handler::from_wire<std::string>(std::move(*reply), call.command);
    if (!url) co_return Err(url.error());
    // The daemon answers a bare address, so a remote window gets "created" or an error, and the
    // compare page is not offered.
    co_return to_json(PrOutcome{PrOutcome::Kind::created, std::move(*url)});
  }
  auto services = handler::services_of(call);
  if (!services) co_return Err(services.error());
  Result<handler::WorkflowEngine> engine = (*services)->engine();
  if (!engine) co_return Err(engine.error());
  PlanPrChoices choices{std::move(op->title), std::move(op->description), *is_draft,
                        std::move(op->base_branch_override)};
  auto creating = create_plan_pr_local(engine->orchestrator, std::move(op->plan_execution_id),
                                       std::move(choices));
  Result<PrOutcome> outcome = co_await std::move(creating);
  if (!outcome) co_return Err(outcome.error());
  co_return to_json(*outcome);
}

}  // namespace

void register_plan_pr_commands(base::CommandRegistry& registry) {
  // Takes its own function because the handler answers a plain address while the page expects a
  // PrOutcome; the two commands after it register their handlers alone.
  handler::add_op<proto::ops::CreatePlanPr>(registry, create_plan_pr);
  handler::add_op<proto::ops::CreatePlanPrByBranches>(registry);
  handler::add_op<proto::ops::CheckPlanPrStatus>(registry);
}

}  // namespace velkor::workflow
