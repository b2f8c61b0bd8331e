// The coordinator loop of one plan task: the task's coordinator agent names
// the agents that work next, they take one turn each at the same time, and
// a one-line summary of every turn goes into the later prompts, until the
// coordinator says done or pauses, a turn fails, the execution is stopped,
// or 32 rounds have passed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "acp/session_init.h"
#include "agents/sources.h"
#include "model/usage.h"
#include "util/blocking.h"
#include "util/component_logger.h"
#include "util/file_read.h"
#include "util/join.h"
#include "util/logging.h"
#include "util/text_case.h"
#include "util/utf8.h"
#include "util/when_all.h"
#include "workflow/agent_turn.h"
#include "workflow/orchestrator.h"
#include "workflow/task_routing.h"
#include "workflow/tasks_json.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kRoundLimit = 32;
constexpr std::string_view kStoppedPrefix = "Execution '";
constexpr std::string_view kStoppedSuffix =
    "' was stopped or paused; the coordinator loop took no further turn";

constexpr auto& coordinator_log = log::component_logger<"Coordinator">;

template <typename T>
using LoopResult = tl::expected<T, CoordinatorLoopError>;

tl::unexpected<CoordinatorLoopError> loop_failed(std::string message) {
  return tl::unexpected(
      CoordinatorLoopError{CoordinatorLoopError::Kind::failed, std::move(message)});
}

tl::unexpected<CoordinatorLoopError> loop_stopped(std::string_view execution_id) {
  return tl::unexpected(CoordinatorLoopError{CoordinatorLoopError::Kind::stopped,
                                             execution_stopped_message(execution_id)});
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

model::AgentType coordinator_type() { return model::AgentType::custom("Coordinator"); }

// One agent of the task, by display name.
struct RosterEntry {
  std::string display_name;
  std::string slug;
  std::string key;
  model::AgentType agent_type;
  agents::AgentFullConfig config;
};

// One agent chosen for this round.
struct Selected {
  std::string name;  // as the coordinator wrote it
  const RosterEntry* entry;
  std::string prompt;
};

// The coordinator's and the agents' definitions, read from disk in one go.
struct Definitions {
  agents::AgentFullConfig coordinator;
  std::vector<agents::AgentFullConfig> agents;  // one per slug, same order
};

Result<Definitions> load_definitions(const std::vector<std::string>& slugs,
                                     const std::optional<std::string>& project_dir,
                                     const std::filesystem::path& agents_dir) {
  Definitions out;
  auto coordinator = agents::get_internal_agent_at("co-ordinator", project_dir, agents_dir);
  if (!coordinator) return Err("Failed to load coordinator agent: " + coordinator.error());
  out.coordinator = std::move(*coordinator);
  for (const std::string& slug : slugs) {
    // The slug becomes a file name; the lookup refuses anything but one
    // plain path component.
    auto config = agents::get_internal_agent_at(slug, project_dir, agents_dir);
    if (!config) return Err("Failed to load agent '" + slug + "': " + config.error());
    out.agents.push_back(std::move(*config));
  }
  return out;
}

// The plan file's text; empty (with a warning) when it cannot be read.
asio::awaitable<std::string> read_plan_text(const std::string& plan_path) {
  if (plan_path.empty()) co_return std::string();
  auto reading = run_blocking([path = plan_path]() -> Result<std::string> {
    auto bytes = read_regular_file(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return Err(std::string("stream did not contain valid UTF-8"));
    return bytes;
  });
  Result<std::string> text = co_await std::move(reading);
  if (!text) {
    coordinator_log().warn("Could not read plan file '{}': {}", plan_path, text.error());
    co_return std::string();
  }
  co_return std::move(*text);
}

asio::awaitable<VoidResult> warm_up(std::string key, std::string cwd,
                                    agents::AgentFullConfig config, acp::AcpState state,
                                    base::EventSink sink) {
  proto::ops::AcpInitialize request = agent_session_request(key, std::move(cwd), config);
  auto runner = std::make_shared<acp::RealAcpRunner>();
  auto init = acp::initialize_acp_session(std::move(request), std::move(state), std::move(sink),
                                          std::move(runner));
  auto created = co_await std::move(init);
  if (!created) co_return Err(created.error());
  co_return VoidResult{};
}

std::optional<std::string> agent_session_id(const acp::AcpState& state, const std::string& key) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(key);
  if (it == state.sessions->value.end()) return std::nullopt;
  return it->second.session_id;
}

// Every turn of the loop: the stop flag first, then one run_acp_turn,
// bounded by the plan's task time limit.
asio::awaitable<LoopResult<std::string>> take_turn(std::shared_ptr<WorkflowOrchestrator> self,
                                                   std::string execution_id, std::string cwd,
                                                   std::string key, agents::AgentFullConfig config,
                                                   std::string prompt,
                                                   std::optional<std::chrono::seconds> limit) {
  if (self->is_execution_cancelled(execution_id)) co_return loop_stopped(execution_id);
  auto runner = std::make_shared<acp::RealAcpRunner>();
  AcpTurnRequest request{.session_key = std::move(key),
                         .cwd = std::move(cwd),
                         .prompt = std::move(prompt),
                         .agent = std::move(config),
                         .limit = limit};
  auto turn =
      run_acp_turn(std::move(request), self->acp_state, self->event_sink, std::move(runner));
  Result<std::string> reply = co_await std::move(turn);
  if (!reply) co_return loop_failed(std::move(reply.error()));
  co_return std::move(*reply);
}

// What a task's coordinator loop works with, gathered before its first
// round.
struct CoordinatorRun {
  std::string execution_id;
  std::string task_id;
  std::string plan_execution_id;
  std::string plan_path;
  std::string plan_text;
  std::string cwd;  // the task's worktree, else the plan's folder
  model::TaskExecution task;
  std::vector<RosterEntry> roster;
  agents::AgentFullConfig coordinator;
  std::string coordinator_key;
  std::vector<std::string> available;  // the agents' display names, in task order
  std::string available_text;
  // The plan's task time limit, which bounds every agent turn of the task.
  std::optional<std::chrono::seconds> turn_limit;
};

// The task's agents by display name; agents with the same display name share
// one entry, the later one's. `configs` holds one definition per type.
std::vector<RosterEntry> build_roster(const CoordinatorRun& run,
                                      const std::vector<model::AgentType>& agent_types,
                                      const std::vector<std::string>& slugs,
                                      std::vector<agents::AgentFullConfig> configs,
                                      const std::map<std::string, std::string>& model_overrides) {
  std::vector<RosterEntry> roster;
  for (std::size_t i = 0; i < agent_types.size(); ++i) {
    RosterEntry entry{agent_types[i].display_name(), slugs[i],
                      "workflow-" + run.execution_id + "-" + run.task_id + "-" + slugs[i],
                      agent_types[i], std::move(configs[i])};
    if (auto it = model_overrides.find(entry.slug); it != model_overrides.end()) {
      entry.config.model = it->second;
    }
    auto same = std::find_if(roster.begin(), roster.end(), [&](const RosterEntry& e) {
      return e.display_name == entry.display_name;
    });
    if (same != roster.end()) {
      *same = std::move(entry);
    } else {
      roster.push_back(std::move(entry));
    }
  }
  return roster;
}

// Finds the task's plan, its worktree, its agents and their definitions.
asio::awaitable<Result<CoordinatorRun>> prepare_coordinator_run(WorkflowOrchestrator& self,
                                                                std::string execution_id,
                                                                std::string task_id) {
  CoordinatorRun run;
  run.execution_id = execution_id;
  run.task_id = task_id;
  auto looking_up = self.plan_store->lookup_workflow_owner(execution_id);
  auto owner = co_await std::move(looking_up);
  if (!owner) {
    co_return Err(
        "Workflow is not owned by a plan execution; coordinator loop only runs inside a plan");
  }
  run.plan_execution_id = owner->first;
  auto getting_plan = self.plan_store->get_plan(run.plan_execution_id);
  std::optional<model::PlanExecution> plan = co_await std::move(getting_plan);
  if (!plan) co_return Err("Plan execution not found");
  run.plan_path = plan->plan_path;
  auto reading_limits = self.plan_store->plan_limits(run.plan_execution_id);
  std::optional<model::ExecutionLimits> limits = co_await std::move(reading_limits);
  if (limits && limits->task_timeout_secs > 0) {
    run.turn_limit = std::chrono::seconds(limits->task_timeout_secs);
  }

  auto reading_plan = read_plan_text(plan->plan_path);
  run.plan_text = co_await std::move(reading_plan);

  run.cwd = plan->cwd;
  std::map<std::string, std::string> model_overrides;
  if (auto it = plan->tasks.find(task_id); it != plan->tasks.end()) {
    if (it->second.worktree_path) run.cwd = *it->second.worktree_path;
    model_overrides = it->second.agent_model_overrides;
  }
  const std::optional<std::string> project_dir = non_empty(run.cwd);

  auto getting_task = self.task_store->get_task(execution_id, task_id);
  std::optional<model::TaskExecution> task = co_await std::move(getting_task);
  if (!task) co_return Err("Task not found");
  run.task = std::move(*task);

  std::vector<model::AgentType> agent_types;
  for (const model::AgentExecution& agent : run.task.agent_executions) {
    if (!is_coordinator(agent.agent_type)) agent_types.push_back(agent.agent_type);
  }
  if (agent_types.empty()) co_return Err("Task has no YAML agents to run");

  std::vector<std::string> slugs;
  for (const model::AgentType& type : agent_types) slugs.push_back(agent_type_to_slug(type));
  auto loading = run_blocking([slugs, project_dir, dir = self.agents_dir] {
    return load_definitions(slugs, project_dir, dir);
  });
  Result<Definitions> definitions = co_await std::move(loading);
  if (!definitions) co_return Err(definitions.error());
  run.coordinator = definitions->coordinator;
  run.coordinator_key = "workflow-" + execution_id + "-" + task_id + "-coordinator";
  run.roster =
      build_roster(run, agent_types, slugs, std::move(definitions->agents), model_overrides);
  for (const model::AgentType& type : agent_types) run.available.push_back(type.display_name());
  run.available_text = join(run.available, ", ");
  co_return run;
}

// Starts the agents' sessions side by side (one that fails here is tried
// again at the agent's first turn) and records the session ids they got.
asio::awaitable<void> warm_up_roster(WorkflowOrchestrator& self, const CoordinatorRun& run) {
  std::vector<asio::awaitable<VoidResult>> warm_ups;
  for (const RosterEntry& entry : run.roster) {
    warm_ups.push_back(warm_up(entry.key, run.cwd, entry.config, self.acp_state, self.event_sink));
  }
  auto warming = when_all(std::move(warm_ups));
  (void)co_await std::move(warming);

  std::vector<std::pair<std::string, std::string>> session_ids;
  {
    std::lock_guard lock(self.acp_state.sessions->mutex);
    for (const RosterEntry& entry : run.roster) {
      auto it = self.acp_state.sessions->value.find(entry.key);
      if (it != self.acp_state.sessions->value.end()) {
        session_ids.emplace_back(entry.slug, it->second.session_id);
      }
    }
  }
  for (auto& [slug, session_id] : session_ids) {
    auto persisting = persist_task_agent_session_id(run.plan_path, run.task_id, slug, session_id);
    co_await std::move(persisting);
  }

  for (const RosterEntry& entry : run.roster) {
    self.event_router->emit(WorkflowEvent::AgentReady{run.plan_execution_id, run.execution_id,
                                                      run.task_id, entry.display_name});
  }
}

// Makes the task's coordinator its current agent and marks it running.
asio::awaitable<void> mark_coordinator_running(WorkflowOrchestrator& self,
                                               const CoordinatorRun& run) {
  const auto& executions = run.task.agent_executions;
  for (std::size_t i = 0; i < executions.size(); ++i) {
    const model::AgentType& type = executions[i].agent_type;
    if (!is_coordinator(type)) continue;
    auto setting = self.task_store->set_current_agent(run.execution_id, run.task_id, i);
    (void)co_await std::move(setting);
    auto updating = self.task_store->update_agent_status(run.execution_id, run.task_id, type,
                                                         model::AgentStatus::Running);
    (void)co_await std::move(updating);
    break;
  }
}

// One coordinator turn: its reply is recorded (and, in the first round, its
// session id) and read as the round's routing decision.
asio::awaitable<LoopResult<RoutingDecision>> ask_coordinator(
    const std::shared_ptr<WorkflowOrchestrator>& self, const CoordinatorRun& run,
    const std::vector<StepSummary>& summaries, std::uint32_t round) {
  const log::Logger& log = coordinator_log();
  std::string coordinator_prompt = build_coordinator_prompt(
      run.task.title, run.task.description, run.available, summaries, run.plan_text);
  log.info("Round {} for task {}: asking coordinator (available: {})", round + 1, run.task_id,
           run.available_text);
  if (self->acp_state.usage_map) self->acp_state.usage_map->record_turn(run.coordinator_key);

  auto asking = take_turn(self, run.execution_id, run.cwd, run.coordinator_key, run.coordinator,
                          std::move(coordinator_prompt), run.turn_limit);
  LoopResult<std::string> reply = co_await std::move(asking);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));

  auto recording = self->record_conversation(run.execution_id, run.task_id,
                                             model::ConversationEntryType::CoordinatorMessage,
                                             coordinator_type(), std::string(trim_unicode(*reply)));
  co_await std::move(recording);

  if (round == 0) {
    if (auto session_id = agent_session_id(self->acp_state, run.coordinator_key)) {
      auto persisting =
          persist_task_agent_session_id(run.plan_path, run.task_id, "coordinator", *session_id);
      co_await std::move(persisting);
    }
  }

  RoutingDecision decision = parse_routing_token(*reply);
  log.info("Round {} decision: {}", round + 1, decision.debug_text());
  co_return decision;
}

// The roster entry the coordinator meant by `name`: the exact display name,
// else one that differs only in ASCII case.
const RosterEntry* find_in_roster(const std::vector<RosterEntry>& roster, const std::string& name) {
  for (const RosterEntry& entry : roster) {
    if (entry.display_name == name) return &entry;
  }
  for (const RosterEntry& entry : roster) {
    if (ascii_iequals(entry.display_name, name)) return &entry;
  }
  return nullptr;
}

// The agents a round's decision names, each with its prompt, and the names
// that are not the task's.
struct RoundSelection {
  std::vector<Selected> chosen;
  std::vector<std::string> rejected;
};

RoundSelection select_agents(const CoordinatorRun& run, const std::vector<std::string>& names,
                             const std::vector<StepSummary>& summaries, std::uint32_t round) {
  const log::Logger& log = coordinator_log();
  RoundSelection selection;
  for (const std::string& name : names) {
    const RosterEntry* match = find_in_roster(run.roster, name);
    if (!match) {
      log.warn("routed to '{}' which is not in this task's agent list ({}); skipping", name,
               run.available_text);
      selection.rejected.push_back(name);
      continue;
    }
    // One turn per session per round: a second turn on the same session
    // would only wait for the first and then repeat its work.
    const bool repeated =
        std::any_of(selection.chosen.begin(), selection.chosen.end(),
                    [&](const Selected& s) { return s.entry->key == match->key; });
    if (repeated) {
      log.warn("'{}' was named more than once in round {}; it takes one turn", name, round + 1);
      continue;
    }
    selection.chosen.push_back(Selected{
        name, match,
        build_agent_prompt(run.task.title, run.task.description, summaries, run.plan_text, name)});
  }
  return selection;
}

// What the coordinator is told when none of the agents it named is the
// task's.
std::string rejection_message(const std::vector<std::string>& rejected,
                              const std::string& available_text) {
  return "Routing rejected: " + join(rejected, ", ") + " " + (rejected.size() == 1 ? "is" : "are") +
         " not available for this task. Choose ONLY from: " + available_text + ".";
}

// Marks each chosen agent current and running, then records the prompts
// they are given.
asio::awaitable<void> start_chosen_agents(WorkflowOrchestrator& self, const CoordinatorRun& run,
                                          const std::vector<Selected>& chosen) {
  for (const Selected& s : chosen) {
    const model::AgentType& type = s.entry->agent_type;
    for (std::size_t i = 0; i < run.task.agent_executions.size(); ++i) {
      if (run.task.agent_executions[i].agent_type != type) continue;
      auto setting = self.task_store->set_current_agent(run.execution_id, run.task_id, i);
      (void)co_await std::move(setting);
      break;
    }
    self.event_router->emit(create_agent_switch_event(run.plan_execution_id, run.execution_id,
                                                      run.task_id, coordinator_type(), type));
    auto updating = self.task_store->update_agent_status(run.execution_id, run.task_id, type,
                                                         model::AgentStatus::Running);
    (void)co_await std::move(updating);
  }
  for (const Selected& s : chosen) {
    auto recording = self.record_conversation(run.execution_id, run.task_id,
                                              model::ConversationEntryType::AgentPrompt,
                                              s.entry->agent_type, s.prompt);
    co_await std::move(recording);
  }
}

// Records one agent's finished turn: its reply, its completion, the event
// with its one-line summary (and a reviewer's verdict); the summary goes
// into the later prompts.
asio::awaitable<void> record_agent_turn(WorkflowOrchestrator& self, const CoordinatorRun& run,
                                        const RosterEntry& entry, const std::string& text,
                                        std::vector<StepSummary>& summaries) {
  std::string summary = first_nonempty_line(text);
  auto recording =
      self.record_conversation(run.execution_id, run.task_id, model::ConversationEntryType::Result,
                               entry.agent_type, std::string(trim_unicode(text)));
  co_await std::move(recording);
  auto completing = self.task_store->update_agent_status(
      run.execution_id, run.task_id, entry.agent_type, model::AgentStatus::Completed);
  (void)co_await std::move(completing);
  const std::uint32_t turns_taken =
      self.acp_state.usage_map ? self.acp_state.usage_map->turns_for(entry.key) : 0;
  std::optional<std::string> verdict;
  if (unicode_lower(entry.display_name).find("reviewer") != std::string::npos) {
    verdict = parse_review_verdict(text);
  }
  self.event_router->emit(WorkflowEvent::AgentCompleted{run.plan_execution_id,
                                                        run.execution_id,
                                                        run.task_id,
                                                        entry.display_name,
                                                        summary,
                                                        {},
                                                        std::move(verdict),
                                                        turns_taken});
  summaries.push_back(StepSummary{entry.display_name, std::move(summary)});
}

// The chosen agents take their turns at the same time; their results are
// recorded in the order they were named, up to the first that failed.
asio::awaitable<CoordinatorLoopResult> run_chosen_agents(
    const std::shared_ptr<WorkflowOrchestrator>& self, const CoordinatorRun& run,
    const std::vector<Selected>& chosen, std::vector<StepSummary>& summaries) {
  auto starting = start_chosen_agents(*self, run, chosen);
  co_await std::move(starting);

  std::vector<asio::awaitable<LoopResult<std::string>>> turns;
  for (const Selected& s : chosen) {
    turns.push_back(take_turn(self, run.execution_id, run.cwd, s.entry->key, s.entry->config,
                              s.prompt, run.turn_limit));
  }
  auto running = when_all(std::move(turns));
  std::vector<LoopResult<std::string>> results = co_await std::move(running);

  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (!results[i]) co_return tl::unexpected(std::move(results[i].error()));
    auto recording = record_agent_turn(*self, run, *chosen[i].entry, *results[i], summaries);
    co_await std::move(recording);
  }
  co_return CoordinatorLoopResult{};
}

}  // namespace

std::string execution_stopped_message(std::string_view execution_id) {
  std::string out(kStoppedPrefix);
  out += execution_id;
  out += kStoppedSuffix;
  return out;
}

asio::awaitable<CoordinatorLoopResult> WorkflowOrchestrator::run_coordinator_loop(
    std::string execution_id, std::string task_id) {
  // Background work holds the orchestrator for as long as it runs.
  auto self = shared_from_this();

  auto preparing = prepare_coordinator_run(*this, std::move(execution_id), std::move(task_id));
  Result<CoordinatorRun> prepared = co_await std::move(preparing);
  if (!prepared) co_return loop_failed(std::move(prepared.error()));
  const CoordinatorRun& run = *prepared;
  auto warming = warm_up_roster(*this, run);
  co_await std::move(warming);
  auto marking = mark_coordinator_running(*this, run);
  co_await std::move(marking);

  std::vector<StepSummary> summaries;
  for (std::uint32_t round = 0; round < kRoundLimit; ++round) {
    // A stop or pause between rounds: no coordinator turn is asked or counted.
    if (is_execution_cancelled(run.execution_id)) co_return loop_stopped(run.execution_id);
    auto asking = ask_coordinator(self, run, summaries, round);
    LoopResult<RoutingDecision> decision = co_await std::move(asking);
    if (!decision) co_return tl::unexpected(std::move(decision.error()));

    if (std::holds_alternative<RoutingDecision::Done>(decision->value)) {
      // The store's operations keep references to their arguments: every
      // argument is a named value that outlives the await.
      const model::AgentType coordinator_agent = coordinator_type();
      auto completing = task_store->update_agent_status(
          run.execution_id, run.task_id, coordinator_agent, model::AgentStatus::Completed);
      (void)co_await std::move(completing);
      co_return CoordinatorLoopResult{};
    }
    if (auto* pause = std::get_if<RoutingDecision::Pause>(&decision->value)) {
      co_return loop_failed("Coordinator paused: " + pause->reason);
    }

    const auto& names = std::get<RoutingDecision::Next>(decision->value).agents;
    RoundSelection selection = select_agents(run, names, summaries, round);
    if (selection.chosen.empty()) {
      std::string message = rejection_message(selection.rejected, run.available_text);
      coordinator_log().warn("{} Re-asking.", message);
      summaries.push_back(StepSummary{"system", std::move(message)});
      continue;
    }
    auto running = run_chosen_agents(self, run, selection.chosen, summaries);
    CoordinatorLoopResult ran = co_await std::move(running);
    if (!ran) co_return tl::unexpected(std::move(ran.error()));
  }
  co_return loop_failed("Coordinator did not return 'done' within " + std::to_string(kRoundLimit) +
                        " rounds");
}

}  // namespace velkor::workflow
