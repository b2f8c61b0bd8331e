// Agent-assisted conflict resolution of a task merge. The agent that did
// the task's work (its last completed agent other than the coordinator) is
// asked, under the session key it had during the task, to merge the plan
// branch into its own worktree; the task branch is then merged into the plan
// checkout again. After five rounds without a clean merge it gets one try in
// the plan checkout itself, which the system concludes only when no
// conflict marker is left in the files it was given.
//
// Everything here runs under the repository's merge lock that the task's
// completion holds, so agent turns and merges of one checkout never overlap.
// Each turn is bounded by the plan's task time limit, and a stop or pause of
// the plan (which raises the execution's stop flag and ends the resolver's
// session) ends the resolution, so the lock is never held for good.
#include "workflow/conflict_resolution.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "acp/runner.h"
#include "agents/sources.h"
#include "git/worktree_merge.h"
#include "util/blocking.h"
#include "util/file_read.h"
#include "util/join.h"
#include "util/logging.h"
#include "util/timeout.h"
#include "workflow/agent_turn.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_guards.h"
#include "workflow/plan_validation.h"
#include "workflow/task_routing.h"

namespace velkor::workflow {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto kSessionEndPause = std::chrono::milliseconds(300);

bool has_conflict_marker(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // git's separator stands alone on its line; a longer run of "=" is
    // text (a heading underline), not a marker.
    if (line.starts_with("<<<<<<< ") || line == "=======" || line.starts_with(">>>>>>> ")) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The agent that resolves the task's conflicts: the last of the task's
// agents, coordinator aside, that completed its work.
struct Resolver {
  std::string slug;
  std::string session_key;
};

std::optional<Resolver> resolver_of(const model::TaskExecution& task,
                                    const std::string& execution_id, const std::string& task_id) {
  for (auto it = task.agent_executions.rbegin(); it != task.agent_executions.rend(); ++it) {
    const model::AgentType& type = it->agent_type;
    if (type.is_custom() && type.custom_name() == "Coordinator") continue;
    if (it->status != model::AgentStatus::Completed) continue;
    std::string slug = agent_type_to_slug(type);
    std::string key = "workflow-" + execution_id + "-" + task_id + "-" + slug;
    return Resolver{std::move(slug), std::move(key)};
  }
  return std::nullopt;
}

// Which log prefix and directory a resolver turn works with.
struct TurnPlace {
  std::string_view prefix;  // "[WtResolve]" or "[Resolve]"
  std::string_view resolved_line;
  std::string_view left_line;
};

constexpr TurnPlace kInWorktree{"[WtResolve]", "Agent resolved all conflicts in worktree for task",
                                "unresolved files in worktree"};
constexpr TurnPlace kInCheckout{"[Resolve]", "Agent resolved all conflicts for task",
                                "unresolved files"};

// How long one resolver turn may take: the task time limit of the plan that
// owns the execution, or the longest a plan may set when none is known.
asio::awaitable<std::chrono::seconds> resolver_turn_limit(WorkflowOrchestrator& self,
                                                          const std::string& execution_id) {
  std::uint64_t secs = kMaxTaskTimeoutSecs;
  auto looking = self.plan_store->lookup_workflow_owner(execution_id);
  if (auto owner = co_await std::move(looking)) {
    auto reading = self.plan_store->plan_limits(owner->first);
    std::optional<model::ExecutionLimits> limits = co_await std::move(reading);
    if (limits && limits->task_timeout_secs > 0) secs = limits->task_timeout_secs;
  }
  co_return std::chrono::seconds(secs);
}

// One resolver turn in `dir` with `prompt`, bounded by the plan's task time
// limit; true when `dir` has no unmerged file afterwards. No turn starts
// once the execution is stopped or paused. A turn that runs past the limit
// has its session ended, and the execution is marked so that no further
// resolver turn is taken.
asio::awaitable<bool> resolver_turn(WorkflowOrchestrator& self, const TurnPlace& place,
                                    std::string execution_id, std::string task_id, std::string dir,
                                    std::string prompt) {
  if (self.is_execution_cancelled(execution_id)) {
    log::info("{} Execution {} was stopped or paused; no resolver turn for task {}", place.prefix,
              execution_id, task_id);
    co_return false;
  }
  auto fetching = self.task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(fetching);
  if (!task) co_return false;
  std::optional<Resolver> resolver = resolver_of(*task, execution_id, task_id);
  if (!resolver) {
    log::warn("{} No completed agent found for task {}", place.prefix, task_id);
    co_return false;
  }
  // The slug becomes a file name; the lookup refuses anything but one plain
  // path component.
  auto config = agents::get_internal_agent_at(resolver->slug, dir, self.predefined_agents_dir());
  if (!config) co_return false;

  auto limiting = resolver_turn_limit(self, execution_id);
  const std::chrono::seconds limit = co_await std::move(limiting);
  auto runner = std::make_shared<acp::RealAcpRunner>();
  auto turn = run_acp_turn(AcpTurnRequest{.session_key = resolver->session_key,
                                          .cwd = dir,
                                          .prompt = std::move(prompt),
                                          .agent = std::move(*config)},
                           self.acp_state, self.event_sink, std::move(runner));
  auto timed = with_timeout(std::move(turn), limit);
  std::optional<Result<std::string>> outcome = co_await std::move(timed);
  if (!outcome) {
    log::warn("{} The resolver's turn for task {} ran past the plan's limit of {} s; ending it",
              place.prefix, task_id, limit.count());
    self.cancel_execution(execution_id);
    auto ending = cleanup_acp_session(self.acp_state, self.event_sink, resolver->session_key);
    co_await std::move(ending);
    co_return false;
  }
  Result<std::string>& answered = *outcome;
  if (!answered) {
    log::warn("{} Agent session failed for task {}: {}", place.prefix, task_id, answered.error());
    co_return false;
  }

  auto listing = git::get_conflicted_files(dir);
  std::vector<std::string> left = co_await std::move(listing);
  if (left.empty()) {
    log::info("{} {} {}", place.prefix, place.resolved_line, task_id);
    co_return true;
  }
  log::warn("{} Agent left {} {}", place.prefix, left.size(), place.left_line);
  co_return false;
}

// Ends the resolver's session (when the task has a resolver) and gives its
// process a moment to go.
asio::awaitable<void> end_resolver_session(WorkflowOrchestrator& self,
                                           const std::optional<std::string>& key) {
  if (!key) co_return;
  auto cleaning = cleanup_acp_session(self.acp_state, self.event_sink, *key);
  co_await std::move(cleaning);
  auto pausing = sleep_for(kSessionEndPause);
  co_await std::move(pausing);
}

}  // namespace

std::string worktree_round_prompt(const std::optional<std::string>& plan_branch) {
  std::string out =
      "Your task's worktree needs to incorporate the latest changes from the plan branch before "
      "it can be merged.\n\nRun: git merge ";
  out += plan_branch ? *plan_branch : std::string("plan branch");
  out +=
      "\n\nIf there are merge conflicts, resolve all conflict markers (<<<<<<< ======= >>>>>>>), "
      "keep the correct combination of both sides, then run: git add <file> for each resolved "
      "file, and git commit -m \"chore: integrate plan branch for merge\".\n\nIf the merge "
      "succeeds cleanly (no conflicts), no commit is needed.";
  return out;
}

std::string plan_checkout_prompt(const std::vector<std::string>& files) {
  std::string out =
      "Your changes are being merged into the plan branch, but there are merge conflicts with "
      "another task's changes.\n\nConflicted files:\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += '\n';
    out += "  - " + files[i];
  }
  out +=
      "\n\nRead each file, resolve the conflict markers (<<<<<<< ======= >>>>>>>), keep the "
      "correct combination of both sides, then run: git add <file> for each resolved file.";
  return out;
}

std::vector<std::string> files_with_conflict_markers(const fs::path& dir,
                                                     const std::vector<std::string>& files) {
  std::vector<std::string> marked;
  for (const std::string& file : files) {
    const fs::path path = dir / file;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      // Resolved by deleting it.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      marked.push_back(file);
      continue;
    }
    if (S_ISLNK(info.st_mode)) continue;
    Result<std::string> text = read_regular_file(path);
    if (!text || has_conflict_marker(*text)) marked.push_back(file);
  }
  return marked;
}

asio::awaitable<VoidResult> complete_resolved_merge(fs::path dir, std::vector<std::string> files,
                                                    std::string message, CancelToken cancel) {
  auto scanning = run_blocking([dir, files] { return files_with_conflict_markers(dir, files); });
  std::vector<std::string> marked = co_await std::move(scanning);
  if (!marked.empty()) co_return Err("Conflict markers remain in: " + join(marked, ", "));
  auto completing = git::complete_merge(dir, std::move(message), std::move(cancel));
  co_return co_await std::move(completing);
}

asio::awaitable<std::optional<std::string>> WorkflowOrchestrator::task_agent_session_key(
    std::string workflow_execution_id, std::string task_id) {
  auto fetching = task_store->get_task(workflow_execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(fetching);
  if (!task) co_return std::nullopt;
  std::optional<Resolver> resolver = resolver_of(*task, workflow_execution_id, task_id);
  if (!resolver) co_return std::nullopt;
  co_return std::move(resolver->session_key);
}

asio::awaitable<bool> WorkflowOrchestrator::ask_task_agent_to_pull_and_resolve_in_worktree(
    std::string workflow_execution_id, std::string task_id, std::string worktree_path,
    std::optional<std::string> plan_branch) {
  return resolver_turn(*this, kInWorktree, std::move(workflow_execution_id), std::move(task_id),
                       std::move(worktree_path), worktree_round_prompt(plan_branch));
}

asio::awaitable<bool> WorkflowOrchestrator::ask_task_agent_to_resolve(
    std::string workflow_execution_id, std::string task_id, std::string cwd,
    std::vector<std::string> conflicted_files) {
  return resolver_turn(*this, kInCheckout, std::move(workflow_execution_id), std::move(task_id),
                       std::move(cwd), plan_checkout_prompt(conflicted_files));
}

namespace {

// The merge of one task's worktree into the plan's checkout that hit
// conflicts.
struct ConflictedMerge {
  std::string plan_execution_id;
  std::string task_id;
  std::string workflow_execution_id;
  std::string cwd;  // the plan's checkout
  std::optional<std::string> plan_branch;
  std::string worktree_path;
  std::vector<std::string> conflicted_files;
  // The stop of the plan, which ends the merges' git steps and their hooks.
  CancelToken cancel;
  // The owner check and the announcement of a save, for a merge that has
  // to set the checkout's changes aside.
  git::DropCheck check;
  git::KeptNotice kept;
};

// Merges the task's worktree into the plan's checkout once more.
asio::awaitable<git::MergeResult> merge_again(const ConflictedMerge& merge) {
  auto merging = git::merge_worktree(merge.plan_branch, merge.cwd, merge.worktree_path, merge.check,
                                     merge.kept, merge.cancel);
  co_return co_await std::move(merging);
}

// Up to kWorktreeResolveRounds rounds: the merge is backed out, the task's
// agent merges the plan branch into its worktree, and the merge is tried
// again. True when a retry merged cleanly.
asio::awaitable<bool> resolve_in_worktree_rounds(WorkflowOrchestrator& self,
                                                 const ConflictedMerge& merge) {
  const int rounds = kWorktreeResolveRounds;
  for (int round = 1; round <= rounds; ++round) {
    if (self.is_execution_cancelled(merge.workflow_execution_id)) co_return false;
    auto aborting = git::abort_merge(merge.cwd);
    co_await std::move(aborting);
    auto asking = self.ask_task_agent_to_pull_and_resolve_in_worktree(
        merge.workflow_execution_id, merge.task_id, merge.worktree_path, merge.plan_branch);
    if (!co_await std::move(asking)) {
      log::warn("[Worktree] Round {}/{}: agent left conflicts in worktree for task {}", round,
                rounds, merge.task_id);
      continue;
    }
    auto merging = merge_again(merge);
    git::MergeResult merged = co_await std::move(merging);
    if (merged.is_merged()) {
      self.event_router->emit(WorkflowEvent{WorkflowEvent::WorktreeMerged{
          merge.plan_execution_id, merge.task_id, true, merge.conflicted_files}});
      log::info("[Worktree] Task {} merged cleanly on round {}", merge.task_id, round);
      co_return true;
    }
    if (merged.as_conflicts() != nullptr) {
      log::warn("[Worktree] Round {}/{}: retry merge still conflicted for task {}", round, rounds,
                merge.task_id);
      continue;
    }
    log::warn("[Worktree] Retry merge errored for task {}: {}", merge.task_id,
              merged.as_failed()->message);
    co_return false;
  }
  co_return false;
}

// The task's agent resolves `files` in the plan's checkout, where the merge
// stands conflicted; the merge is concluded when no marker is left, and
// backed out otherwise. Why it is not concluded, in the words of whoever
// refused.
asio::awaitable<VoidResult> resolve_in_plan_checkout(WorkflowOrchestrator& self,
                                                     const ConflictedMerge& merge,
                                                     const std::vector<std::string>& files) {
  auto asking =
      self.ask_task_agent_to_resolve(merge.workflow_execution_id, merge.task_id, merge.cwd, files);
  if (!co_await std::move(asking)) {
    auto aborting = git::abort_merge(merge.cwd);
    co_await std::move(aborting);
    log::warn("[Worktree] Agent could not resolve conflict for task {} after {} rounds",
              merge.task_id, kWorktreeResolveRounds);
    self.event_router->emit(WorkflowEvent{
        WorkflowEvent::TaskMergeConflict{merge.plan_execution_id, merge.task_id, files}});
    co_return Err(kMergeConflictUnresolved);
  }
  auto completing = complete_resolved_merge(
      merge.cwd, files, "chore: merge task " + merge.task_id + " (resolved)", merge.cancel);
  VoidResult completed = co_await std::move(completing);
  if (!completed) {
    log::warn("[Resolve] Could not conclude the merge of task {}: {}", merge.task_id,
              completed.error());
    auto aborting = git::abort_merge(merge.cwd);
    co_await std::move(aborting);
    co_return Err("Conclusion of the resolved merge failed: " + completed.error());
  }
  self.event_router->emit(WorkflowEvent{
      WorkflowEvent::WorktreeMerged{merge.plan_execution_id, merge.task_id, true, files}});
  co_return VoidResult{};
}

// After the worktree rounds: the merge once more, its conflicts resolved in
// the plan's checkout. Why the task's work is not merged.
asio::awaitable<VoidResult> merge_with_checkout_resolution(WorkflowOrchestrator& self,
                                                           const ConflictedMerge& merge) {
  auto merging = merge_again(merge);
  git::MergeResult merged = co_await std::move(merging);
  if (merged.is_merged()) co_return VoidResult{};
  if (const git::MergeResult::Conflicts* conflicts = merged.as_conflicts()) {
    const std::vector<std::string> files = conflicts->paths;
    auto resolving = resolve_in_plan_checkout(self, merge, files);
    co_return co_await std::move(resolving);
  }
  auto aborting = git::abort_merge(merge.cwd);
  co_await std::move(aborting);
  co_return Err("Merge of the task's work into " +
                merge.plan_branch.value_or(std::string("the plan checkout")) +
                " failed: " + merged.as_failed()->message);
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::resolve_merge_conflicts(
    std::string plan_execution_id, std::string task_id, std::string workflow_execution_id,
    std::string cwd, std::optional<std::string> plan_branch, std::string worktree_path,
    std::vector<std::string> conflicted_files) {
  // Background work holds the orchestrator for as long as it runs.
  auto self = shared_from_this();
  log::warn("[Worktree] Task {} hit {} conflict(s); agent resolution begins (max {} rounds)",
            task_id, conflicted_files.size(), kWorktreeResolveRounds);
  CancelToken cancel = plan_cancels->token(plan_execution_id);
  ConflictedMerge merge{.plan_execution_id = std::move(plan_execution_id),
                        .task_id = std::move(task_id),
                        .workflow_execution_id = std::move(workflow_execution_id),
                        .cwd = std::move(cwd),
                        .plan_branch = std::move(plan_branch),
                        .worktree_path = std::move(worktree_path),
                        .conflicted_files = std::move(conflicted_files),
                        .cancel = std::move(cancel),
                        .check = {},
                        .kept = {}};
  {
    auto getting = plan_store->get_plan(merge.plan_execution_id);
    if (std::optional<model::PlanExecution> plan = co_await std::move(getting)) {
      merge.check = owner_drop_check(plan_store, std::move(*plan));
    }
    merge.kept = announce_kept(event_router, merge.plan_execution_id, merge.task_id);
  }

  auto rounds = resolve_in_worktree_rounds(*this, merge);
  const bool resolved = co_await std::move(rounds);
  {
    auto aborting = git::abort_merge(merge.cwd);
    co_await std::move(aborting);
  }

  auto keying = task_agent_session_key(merge.workflow_execution_id, merge.task_id);
  const std::optional<std::string> key = co_await std::move(keying);
  if (resolved) {
    auto ending = end_resolver_session(*this, key);
    co_await std::move(ending);
    co_return VoidResult{};
  }

  // The rounds' session works in the task's worktree; the attempt in the
  // plan checkout needs a session started there.
  {
    auto ending = end_resolver_session(*this, key);
    co_await std::move(ending);
  }
  // A stop, a pause or a turn past the plan's limit ended the resolution.
  if (is_execution_cancelled(merge.workflow_execution_id)) {
    log::warn("[Worktree] Conflict resolution of task {} ended before its merge", merge.task_id);
    co_return Err("Conflict resolution ended by a stop or pause before the merge");
  }
  log::info(
      "[Worktree] Worktree rounds exhausted for task {}, falling back to plan-branch "
      "resolution",
      merge.task_id);
  auto merging = merge_with_checkout_resolution(*this, merge);
  VoidResult outcome = co_await std::move(merging);

  auto ending = end_resolver_session(*this, key);
  co_await std::move(ending);
  co_return outcome;
}

}  // namespace velkor::workflow
