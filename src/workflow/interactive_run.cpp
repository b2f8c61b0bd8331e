// The interactive coordinator run of a chat window: the coordinator agent
// routes one user request from agent to agent (one turn after another, each
// seeing the summaries of the turns before it, each agent at most once per
// round) until it says done or pauses, or 10 rounds have passed. The
// window's `acp_stop_orchestration` stops it: no further turn is taken, and
// the stop, not the run, announces the end. Its sessions belong to the
// window ("<window>:interactive-…") and stay open for the window's own
// clean-up.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/coordinator_session.h"
#include "agents/sources.h"
#include "util/blocking.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/text_case.h"
#include "util/utf8.h"
#include "workflow/agent_turn.h"
#include "workflow/orchestrator.h"
#include "workflow/task_routing.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

constexpr int kInteractiveRoundLimit = 10;

constexpr auto& interactive_log = log::component_logger<"interactive">;

// "code-reviewer" → "Code reviewer": '-' becomes a blank, the first
// character its full upper-case form.
std::string slug_display_name(const std::string& slug) {
  std::string spaced = slug;
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  if (spaced.empty()) return spaced;
  const auto first = next_code_point(spaced, 0);
  if (!first) return spaced;  // not UTF-8 at the start: left as it is
  return unicode_upper(std::string_view(spaced).substr(0, first->length)) +
         spaced.substr(first->length);
}

// Lower case with blanks made '-': how a display name appears in a key.
std::string key_form(const std::string& name) {
  std::string out = unicode_lower(name);
  for (char& c : out) {
    if (c == ' ') c = '-';
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Trimmed, and none when nothing is left.
std::optional<std::string> override_of(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed(trim_unicode(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

struct Overrides {
  std::optional<std::string> bin_name;
  std::optional<std::string> model;

  void apply(agents::AgentFullConfig& config) const {
    if (bin_name) config.bin_name = bin_name;
    if (model) config.model = *model;
  }
};

struct Definitions {
  Result<agents::AgentFullConfig> coordinator;
  std::vector<std::pair<std::string, Result<agents::AgentFullConfig>>> agents;  // by slug
};

// The agents of one run: the coordinator, and the others by display name.
struct InteractiveTeam {
  agents::AgentFullConfig coordinator;
  std::map<std::string, agents::AgentFullConfig> table;
  std::vector<std::string> agent_list;  // display names, in slug order
};

// Reads the coordinator's and the agents' files off the async workers, all
// in one go, and applies the window's overrides. Fails only without a
// coordinator; an agent that cannot be read is left out.
asio::awaitable<Result<InteractiveTeam>> load_interactive_team(
    std::filesystem::path agents_dir, std::vector<std::string> agent_slugs,
    std::optional<std::string> project_dir, Overrides overrides) {
  auto loading = run_blocking([slugs = agent_slugs, project_dir, dir = agents_dir] {
    Definitions out{agents::get_internal_agent_at("co-ordinator", project_dir, dir), {}};
    if (!out.coordinator) return out;
    for (const std::string& slug : slugs) {
      // The slug becomes a file name: the lookup refuses anything but one
      // plain path component.
      out.agents.emplace_back(slug, agents::get_internal_agent_at(slug, project_dir, dir));
    }
    return out;
  });
  Definitions definitions = co_await std::move(loading);
  if (!definitions.coordinator) {
    co_return Err("Coordinator agent not found: " + definitions.coordinator.error());
  }
  InteractiveTeam team;
  team.coordinator = std::move(*definitions.coordinator);
  overrides.apply(team.coordinator);
  for (auto& [slug, config] : definitions.agents) {
    if (!config) {
      interactive_log().warn("Skipping agent '{}': {}", slug, config.error());
      continue;
    }
    overrides.apply(*config);
    std::string name = slug_display_name(slug);
    team.table.insert_or_assign(name, std::move(*config));
    team.agent_list.push_back(std::move(name));
  }
  co_return team;
}

// What the turns of one run share.
struct InteractiveChat {
  WorkflowOrchestrator& self;
  std::string message;
  std::string cwd;
  std::string window_label;
  std::string prefix;  // "<window>:interactive-"
  InteractiveTeam team;
  std::vector<StepSummary> history;
  std::shared_ptr<acp::InteractiveRunStop> stop;
};

// The run's entry in `AcpState::interactive_runs`, for as long as it runs.
class RunRegistration {
 public:
  RunRegistration(acp::AcpState state, std::string window_label)
      : state_(std::move(state)), label_(std::move(window_label)) {
    std::lock_guard lock(state_.interactive_runs->mutex);
    state_.interactive_runs->value.emplace(label_, stop_);
  }
  ~RunRegistration() {
    std::lock_guard lock(state_.interactive_runs->mutex);
    auto [first, last] = state_.interactive_runs->value.equal_range(label_);
    for (auto it = first; it != last; ++it) {
      if (it->second == stop_) {
        state_.interactive_runs->value.erase(it);
        break;
      }
    }
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;

  const std::shared_ptr<acp::InteractiveRunStop>& stop() const { return stop_; }

 private:
  acp::AcpState state_;
  std::string label_;
  std::shared_ptr<acp::InteractiveRunStop> stop_ = std::make_shared<acp::InteractiveRunStop>();
};

// One turn in the session `key`.
asio::awaitable<Result<std::string>> chat_turn(const InteractiveChat& chat, const std::string& key,
                                               const agents::AgentFullConfig& config,
                                               std::string prompt) {
  return run_acp_turn(
      AcpTurnRequest{
          .session_key = key, .cwd = chat.cwd, .prompt = std::move(prompt), .agent = config},
      chat.self.acp_state, chat.self.event_sink, std::make_shared<acp::RealAcpRunner>());
}

// One turn of the agent `name` (the coordinator's spelling) on the user's
// request; its first line joins the history.
asio::awaitable<VoidResult> agent_chat_turn(InteractiveChat& chat, const std::string& name,
                                            const agents::AgentFullConfig& config,
                                            std::string key) {
  if (chat.stop->stopped()) co_return VoidResult{};
  std::string prompt = build_agent_prompt(chat.message, "", chat.history, "", "");
  auto turn = chat_turn(chat, key, config, std::move(prompt));
  Result<std::string> reply = co_await std::move(turn);
  if (!reply) co_return Err(reply.error());
  chat.history.push_back(StepSummary{name, first_nonempty_line(*reply)});
  co_return VoidResult{};
}

// The agent the window's message came from answers first, when it is one of
// the run's (by its key form, in the agent list's order).
asio::awaitable<VoidResult> source_agent_turn(InteractiveChat& chat,
                                              const std::string& source_agent_id) {
  const std::string wanted = unicode_lower(source_agent_id);
  for (const std::string& name : chat.team.agent_list) {
    if (key_form(name) != wanted) continue;
    auto turn = agent_chat_turn(chat, name, chat.team.table.at(name), chat.prefix + wanted);
    co_return co_await std::move(turn);
  }
  co_return VoidResult{};
}

// The run's agent the coordinator meant by `name`: the same display name,
// else one that differs only in ASCII case.
const agents::AgentFullConfig* find_team_agent(const InteractiveTeam& team,
                                               const std::string& name) {
  if (auto it = team.table.find(name); it != team.table.end()) return &it->second;
  for (const std::string& candidate : team.agent_list) {
    if (ascii_iequals(candidate, name)) return &team.table.at(candidate);
  }
  return nullptr;
}

// The agents the coordinator named take their turns one after the other,
// each agent at most once per round however often it is named.
asio::awaitable<VoidResult> routed_agent_turns(InteractiveChat& chat,
                                               const std::vector<std::string>& names) {
  // Names the log shows one by one in a round; past them only a count.
  constexpr std::size_t kNamesLogged = 10;
  std::vector<std::string> taken;  // keys that had their turn this round
  std::vector<std::string> unknown;
  std::size_t repeated = 0;
  for (const std::string& name : names) {
    if (chat.stop->stopped()) break;
    const agents::AgentFullConfig* config = find_team_agent(chat.team, name);
    if (!config) {
      if (std::find(unknown.begin(), unknown.end(), name) == unknown.end() &&
          unknown.size() < kNamesLogged) {
        interactive_log().warn("Coordinator routed to '{}' (not in list: {}); skipping", name,
                               join_names(chat.team.agent_list));
        unknown.push_back(name);
      }
      continue;
    }
    std::string key = chat.prefix + key_form(name);
    if (std::find(taken.begin(), taken.end(), key) != taken.end()) {
      ++repeated;
      continue;
    }
    taken.push_back(key);
    auto turn = agent_chat_turn(chat, name, *config, std::move(key));
    VoidResult took = co_await std::move(turn);
    if (!took) co_return took;
  }
  if (unknown.size() == kNamesLogged) {
    interactive_log().warn("more names were not in the agent list; not shown");
  }
  if (repeated > 0) {
    interactive_log().warn("{} repeated names skipped: each agent takes one turn per round",
                           repeated);
  }
  co_return VoidResult{};
}

void emit_interactive_done(const InteractiveChat& chat) {
  nlohmann::ordered_json payload;
  payload["windowLabel"] = chat.window_label;
  chat.self.event_sink.emit_json("interactive:done", std::move(payload));
}

void emit_interactive_paused(const InteractiveChat& chat, const std::string& reason) {
  nlohmann::ordered_json payload;
  payload["windowLabel"] = chat.window_label;
  payload["message"] = reason;
  chat.self.event_sink.emit_json("interactive:paused", std::move(payload));
}

// The source agent's turn, then the coordinator's rounds, until it says
// done or pauses, a turn fails, the run is stopped or the round limit.
asio::awaitable<VoidResult> interactive_rounds(InteractiveChat& chat,
                                               const std::optional<std::string>& source_agent_id) {
  if (chat.team.agent_list.empty()) co_return VoidResult{};
  if (source_agent_id) {
    auto answering = source_agent_turn(chat, *source_agent_id);
    VoidResult answered = co_await std::move(answering);
    if (!answered) co_return answered;
  }
  const std::string coordinator_key = chat.prefix + "coordinator";
  for (int round = 0; round < kInteractiveRoundLimit; ++round) {
    if (chat.stop->stopped()) co_return VoidResult{};
    std::string prompt =
        build_coordinator_prompt(chat.message, "", chat.team.agent_list, chat.history, "");
    auto asking = chat_turn(chat, coordinator_key, chat.team.coordinator, std::move(prompt));
    Result<std::string> reply = co_await std::move(asking);
    if (!reply) co_return Err(reply.error());
    if (chat.stop->stopped() || trim_unicode(*reply).empty()) co_return VoidResult{};

    const RoutingDecision decision = parse_routing_token(*reply);
    if (std::holds_alternative<RoutingDecision::Done>(decision.value)) co_return VoidResult{};
    if (auto* pause = std::get_if<RoutingDecision::Pause>(&decision.value)) {
      emit_interactive_paused(chat, pause->reason);
      co_return VoidResult{};
    }
    auto routing = routed_agent_turns(chat, std::get<RoutingDecision::Next>(decision.value).agents);
    VoidResult routed = co_await std::move(routing);
    if (!routed) co_return routed;
  }
  co_return VoidResult{};
}

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::run_interactive_with_coordinator(
    std::string message, std::string cwd, std::vector<std::string> agent_slugs,
    std::string window_label, std::optional<std::string> source_agent_id,
    std::optional<std::string> default_bin_name, std::optional<std::string> default_model_id) {
  auto self = shared_from_this();
  std::optional<std::string> project_dir =
      cwd.empty() ? std::nullopt : std::optional<std::string>(cwd);
  Overrides overrides{override_of(default_bin_name), override_of(default_model_id)};
  auto loading = load_interactive_team(agents_dir, std::move(agent_slugs), std::move(project_dir),
                                       std::move(overrides));
  Result<InteractiveTeam> team = co_await std::move(loading);
  if (!team) co_return Err(team.error());

  const std::string prefix = acp::interactive_key_prefix(window_label);
  RunRegistration registration(acp_state, window_label);
  InteractiveChat chat{
      *this, std::move(message), std::move(cwd), std::move(window_label), prefix, std::move(*team),
      {},    registration.stop()};
  auto running = interactive_rounds(chat, source_agent_id);
  VoidResult ran = co_await std::move(running);
  // A stop ends the run with no error and no further turn; the stop has
  // announced the window's end, so the run does not again.
  if (!chat.stop->finish()) co_return VoidResult{};
  if (!ran) co_return ran;
  emit_interactive_done(chat);
  co_return VoidResult{};
}

}  // namespace velkor::workflow
