// The coordinator loop of one plan task: the task's coordinator agent names
// the agents that work next, they take one turn each at the same time, and
// a one-line summary of every turn goes into the later prompts, until the
// coordinator says done or pauses, a turn fails, the execution is stopped,
// or 32 rounds have passed.
#include <algorithm>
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

const log::Logger& coordinator_log() {
  static const log::Logger logger = log::logger("Coordinator");
  return logger;
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

AgentType coordinator_type() { return AgentType::custom("Coordinator"); }

// One agent of the task, by display name.
struct RosterEntry {
  std::string display_name;
  std::string slug;
  std::string key;
  AgentType agent_type;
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
                                    app::EventSink sink) {
  proto::ops::AcpInitialize request{session_window_label(key),
                                    key,
                                    config.model,
                                    std::move(cwd),
                                    config.system_prompt,
                                    config.bin_name,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    std::nullopt,
                                    config.provider,
                                    config.web_search};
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

// Every turn of the loop: the stop flag first, then one run_acp_turn.
asio::awaitable<Result<std::string>> take_turn(std::shared_ptr<WorkflowOrchestrator> self,
                                               std::string execution_id, std::string cwd,
                                               std::string key, agents::AgentFullConfig config,
                                               std::string prompt) {
  if (self->is_execution_cancelled(execution_id)) {
    co_return Err(execution_stopped_message(execution_id));
  }
  auto runner = std::make_shared<acp::RealAcpRunner>();
  auto turn = run_acp_turn(std::move(key), std::move(config.model), std::move(config.system_prompt),
                           std::move(cwd), std::move(prompt), std::move(config.bin_name),
                           std::move(config.provider), std::move(config.web_search),
                           self->acp_state, self->event_sink, std::move(runner));
  co_return co_await std::move(turn);
}

}  // namespace

std::string execution_stopped_message(std::string_view execution_id) {
  std::string out(kStoppedPrefix);
  out += execution_id;
  out += kStoppedSuffix;
  return out;
}

bool is_execution_stopped_message(std::string_view message) {
  return message.size() >= kStoppedPrefix.size() + kStoppedSuffix.size() &&
         message.starts_with(kStoppedPrefix) && message.ends_with(kStoppedSuffix);
}

asio::awaitable<VoidResult> WorkflowOrchestrator::run_coordinator_loop(std::string execution_id,
                                                                       std::string task_id) {
  // Background work holds the orchestrator for as long as it runs.
  auto self = shared_from_this();
  const log::Logger& log = coordinator_log();

  // ---- Preparation ----
  auto looking_up = plan_store->lookup_workflow_owner(execution_id);
  auto owner = co_await std::move(looking_up);
  if (!owner) {
    co_return Err(
        "Workflow is not owned by a plan execution; coordinator loop only runs inside a plan");
  }
  const std::string plan_execution_id = owner->first;
  auto getting_plan = plan_store->get_plan(plan_execution_id);
  std::optional<PlanExecution> plan = co_await std::move(getting_plan);
  if (!plan) co_return Err("Plan execution not found");

  auto reading_plan = read_plan_text(plan->plan_path);
  const std::string plan_text = co_await std::move(reading_plan);

  std::string cwd = plan->cwd;
  std::map<std::string, std::string> model_overrides;
  if (auto it = plan->tasks.find(task_id); it != plan->tasks.end()) {
    if (it->second.worktree_path) cwd = *it->second.worktree_path;
    model_overrides = it->second.agent_model_overrides;
  }
  const std::optional<std::string> project_dir = non_empty(cwd);

  auto getting_task = task_store->get_task(execution_id, task_id);
  std::optional<TaskExecution> task = co_await std::move(getting_task);
  if (!task) co_return Err("Task not found");

  std::vector<AgentType> agent_types;
  for (const AgentExecution& agent : task->agent_executions) {
    if (!is_coordinator(agent.agent_type)) agent_types.push_back(agent.agent_type);
  }
  if (agent_types.empty()) co_return Err("Task has no YAML agents to run");

  std::vector<std::string> slugs;
  for (const AgentType& type : agent_types) slugs.push_back(agent_type_to_slug(type));
  auto loading = run_blocking(
      [slugs, project_dir, dir = agents_dir] { return load_definitions(slugs, project_dir, dir); });
  Result<Definitions> definitions = co_await std::move(loading);
  if (!definitions) co_return Err(definitions.error());
  const agents::AgentFullConfig coordinator = definitions->coordinator;
  const std::string coordinator_key = "workflow-" + execution_id + "-" + task_id + "-coordinator";

  // Agents with the same display name share one entry, the later one's.
  std::vector<RosterEntry> roster;
  for (std::size_t i = 0; i < agent_types.size(); ++i) {
    RosterEntry entry{agent_types[i].display_name(), slugs[i],
                      "workflow-" + execution_id + "-" + task_id + "-" + slugs[i], agent_types[i],
                      std::move(definitions->agents[i])};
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

  // Sessions start side by side; one that fails here is tried again at the
  // agent's first turn.
  std::vector<asio::awaitable<VoidResult>> warm_ups;
  for (const RosterEntry& entry : roster) {
    warm_ups.push_back(warm_up(entry.key, cwd, entry.config, acp_state, event_sink));
  }
  auto warming = when_all(std::move(warm_ups));
  (void)co_await std::move(warming);

  std::vector<std::pair<std::string, std::string>> session_ids;
  {
    std::lock_guard lock(acp_state.sessions->mutex);
    for (const RosterEntry& entry : roster) {
      auto it = acp_state.sessions->value.find(entry.key);
      if (it != acp_state.sessions->value.end()) {
        session_ids.emplace_back(entry.slug, it->second.session_id);
      }
    }
  }
  for (auto& [slug, session_id] : session_ids) {
    auto persisting = persist_task_agent_session_id(plan->plan_path, task_id, slug, session_id);
    co_await std::move(persisting);
  }

  for (const RosterEntry& entry : roster) {
    event_router->emit(
        WorkflowEvent::AgentReady{plan_execution_id, execution_id, task_id, entry.display_name});
  }

  std::vector<std::string> available;
  for (const AgentType& type : agent_types) available.push_back(type.display_name());
  const std::string available_text = join(available, ", ");

  for (std::size_t i = 0; i < task->agent_executions.size(); ++i) {
    const AgentType& type = task->agent_executions[i].agent_type;
    if (!is_coordinator(type)) continue;
    auto setting = task_store->set_current_agent(execution_id, task_id, i);
    (void)co_await std::move(setting);
    auto updating =
        task_store->update_agent_status(execution_id, task_id, type, AgentStatus::Running);
    (void)co_await std::move(updating);
    break;
  }

  // ---- Rounds ----
  std::vector<StepSummary> summaries;
  for (std::uint32_t round = 0; round < kRoundLimit; ++round) {
    // A stop or pause between rounds: no coordinator turn is asked or counted.
    if (is_execution_cancelled(execution_id))
      co_return Err(execution_stopped_message(execution_id));
    std::string coordinator_prompt =
        build_coordinator_prompt(task->title, task->description, available, summaries, plan_text);
    log.info("Round {} for task {}: asking coordinator (available: {})", round + 1, task_id,
             available_text);
    if (acp_state.usage_map) acp_state.usage_map->record_turn(coordinator_key);

    auto asking = take_turn(self, execution_id, cwd, coordinator_key, coordinator,
                            std::move(coordinator_prompt));
    Result<std::string> reply = co_await std::move(asking);
    if (!reply) co_return Err(reply.error());

    auto recording =
        record_conversation(execution_id, task_id, ConversationEntryType::CoordinatorMessage,
                            coordinator_type(), std::string(trim_unicode(*reply)));
    co_await std::move(recording);

    if (round == 0) {
      if (auto session_id = agent_session_id(acp_state, coordinator_key)) {
        auto persisting =
            persist_task_agent_session_id(plan->plan_path, task_id, "coordinator", *session_id);
        co_await std::move(persisting);
      }
    }

    const RoutingDecision decision = parse_routing_token(*reply);
    log.info("Round {} decision: {}", round + 1, decision.debug_text());

    if (std::holds_alternative<RoutingDecision::Done>(decision.value)) {
      // The store's operations keep references to their arguments: every
      // argument is a named value that outlives the await.
      const AgentType coordinator_agent = coordinator_type();
      auto completing = task_store->update_agent_status(execution_id, task_id, coordinator_agent,
                                                        AgentStatus::Completed);
      (void)co_await std::move(completing);
      co_return VoidResult{};
    }
    if (auto* pause = std::get_if<RoutingDecision::Pause>(&decision.value)) {
      co_return Err("Coordinator paused: " + pause->reason);
    }

    const auto& names = std::get<RoutingDecision::Next>(decision.value).agents;
    std::vector<Selected> selection;
    std::vector<std::string> rejected;
    for (const std::string& name : names) {
      const RosterEntry* match = nullptr;
      for (const RosterEntry& entry : roster) {
        if (entry.display_name == name) {
          match = &entry;
          break;
        }
      }
      if (!match) {
        for (const RosterEntry& entry : roster) {
          if (ascii_iequals(entry.display_name, name)) {
            match = &entry;
            break;
          }
        }
      }
      if (!match) {
        log.warn("routed to '{}' which is not in this task's agent list ({}); skipping", name,
                 available_text);
        rejected.push_back(name);
        continue;
      }
      // One turn per session per round: a second turn on the same session
      // would only wait for the first and then repeat its work.
      const bool repeated = std::any_of(selection.begin(), selection.end(), [&](const Selected& s) {
        return s.entry->key == match->key;
      });
      if (repeated) {
        log.warn("'{}' was named more than once in round {}; it takes one turn", name, round + 1);
        continue;
      }
      selection.push_back(
          Selected{name, match,
                   build_agent_prompt(task->title, task->description, summaries, plan_text, name)});
    }

    if (selection.empty()) {
      std::string message = "Routing rejected: " + join(rejected, ", ") + " " +
                            (rejected.size() == 1 ? "is" : "are") +
                            " not available for this task. Choose ONLY from: " + available_text +
                            ".";
      log.warn("{} Re-asking.", message);
      summaries.push_back(StepSummary{"system", std::move(message)});
      continue;
    }

    for (const Selected& s : selection) {
      const AgentType& type = s.entry->agent_type;
      for (std::size_t i = 0; i < task->agent_executions.size(); ++i) {
        if (task->agent_executions[i].agent_type != type) continue;
        auto setting = task_store->set_current_agent(execution_id, task_id, i);
        (void)co_await std::move(setting);
        break;
      }
      event_router->emit(create_agent_switch_event(plan_execution_id, execution_id, task_id,
                                                   coordinator_type(), type));
      auto updating =
          task_store->update_agent_status(execution_id, task_id, type, AgentStatus::Running);
      (void)co_await std::move(updating);
    }
    for (const Selected& s : selection) {
      auto recording = record_conversation(
          execution_id, task_id, ConversationEntryType::AgentPrompt, s.entry->agent_type, s.prompt);
      co_await std::move(recording);
    }

    std::vector<asio::awaitable<Result<std::string>>> turns;
    for (const Selected& s : selection) {
      turns.push_back(take_turn(self, execution_id, cwd, s.entry->key, s.entry->config, s.prompt));
    }
    auto running = when_all(std::move(turns));
    std::vector<Result<std::string>> results = co_await std::move(running);

    for (std::size_t i = 0; i < selection.size(); ++i) {
      if (!results[i]) co_return Err(results[i].error());
      const RosterEntry& entry = *selection[i].entry;
      const std::string& text = *results[i];
      std::string summary = first_nonempty_line(text);
      auto recording = record_conversation(execution_id, task_id, ConversationEntryType::Result,
                                           entry.agent_type, std::string(trim_unicode(text)));
      co_await std::move(recording);
      auto completing = task_store->update_agent_status(execution_id, task_id, entry.agent_type,
                                                        AgentStatus::Completed);
      (void)co_await std::move(completing);
      const std::uint32_t turns_taken =
          acp_state.usage_map ? acp_state.usage_map->turns_for(entry.key) : 0;
      std::optional<std::string> verdict;
      if (unicode_lower(entry.display_name).find("reviewer") != std::string::npos) {
        verdict = parse_review_verdict(text);
      }
      event_router->emit(WorkflowEvent::AgentCompleted{plan_execution_id,
                                                       execution_id,
                                                       task_id,
                                                       entry.display_name,
                                                       summary,
                                                       {},
                                                       std::move(verdict),
                                                       turns_taken});
      summaries.push_back(StepSummary{entry.display_name, std::move(summary)});
    }
  }
  co_return Err("Coordinator did not return 'done' within " + std::to_string(kRoundLimit) +
                " rounds");
}

}  // namespace velkor::workflow
