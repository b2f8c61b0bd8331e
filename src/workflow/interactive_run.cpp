// The interactive coordinator run of a chat window: the coordinator agent
// routes one user request from agent to agent (one turn after another, each
// seeing the summaries of the turns before it) until it says done or
// pauses, or 10 rounds have passed. Its sessions belong to the window
// ("<window>:interactive-…") and stay open for the window's own clean-up.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/sources.h"
#include "util/blocking.h"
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

const log::Logger& interactive_log() {
  static const log::Logger logger = log::logger("interactive");
  return logger;
}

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

}  // namespace

asio::awaitable<VoidResult> WorkflowOrchestrator::run_interactive_with_coordinator(
    std::string message, std::string cwd, std::vector<std::string> agent_slugs,
    std::string window_label, std::optional<std::string> source_agent_id,
    std::optional<std::string> default_bin_name, std::optional<std::string> default_model_id) {
  auto self = shared_from_this();
  const log::Logger& log = interactive_log();
  const std::optional<std::string> project_dir =
      cwd.empty() ? std::nullopt : std::optional<std::string>(cwd);
  const Overrides overrides{override_of(default_bin_name), override_of(default_model_id)};

  // Agent files are read off the async workers, all in one go.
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
  agents::AgentFullConfig coordinator = std::move(*definitions.coordinator);
  overrides.apply(coordinator);

  std::map<std::string, agents::AgentFullConfig> table;
  std::vector<std::string> agent_list;
  for (auto& [slug, config] : definitions.agents) {
    if (!config) {
      log.warn("Skipping agent '{}': {}", slug, config.error());
      continue;
    }
    overrides.apply(*config);
    std::string name = slug_display_name(slug);
    table.insert_or_assign(name, std::move(*config));
    agent_list.push_back(std::move(name));
  }

  auto done = [&] {
    nlohmann::ordered_json payload;
    payload["windowLabel"] = window_label;
    event_sink.emit_json("interactive:done", std::move(payload));
  };
  if (agent_list.empty()) {
    done();
    co_return VoidResult{};
  }

  auto take_turn = [&](const std::string& key, const agents::AgentFullConfig& config,
                       std::string prompt) {
    return run_acp_turn(key, config.model, config.system_prompt, cwd, std::move(prompt),
                        config.bin_name, config.provider, config.web_search, acp_state, event_sink,
                        std::make_shared<acp::RealAcpRunner>());
  };
  const std::string prefix = window_label + ":interactive-";
  std::vector<StepSummary> history;

  if (source_agent_id) {
    const std::string wanted = unicode_lower(*source_agent_id);
    // The agent list gives the search a fixed order.
    const std::string* found = nullptr;
    for (const std::string& name : agent_list) {
      if (key_form(name) == wanted) {
        found = &name;
        break;
      }
    }
    if (found) {
      const agents::AgentFullConfig& config = table.at(*found);
      std::string prompt = build_agent_prompt(message, "", history, "", "");
      auto turn = take_turn(prefix + wanted, config, std::move(prompt));
      Result<std::string> reply = co_await std::move(turn);
      if (!reply) co_return Err(reply.error());
      history.push_back(StepSummary{*found, first_nonempty_line(*reply)});
    }
  }

  const std::string coordinator_key = prefix + "coordinator";
  for (int round = 0; round < kInteractiveRoundLimit; ++round) {
    std::string prompt = build_coordinator_prompt(message, "", agent_list, history, "");
    auto asking = take_turn(coordinator_key, coordinator, std::move(prompt));
    Result<std::string> reply = co_await std::move(asking);
    if (!reply) co_return Err(reply.error());
    if (trim_unicode(*reply).empty()) break;

    const RoutingDecision decision = parse_routing_token(*reply);
    if (std::holds_alternative<RoutingDecision::Done>(decision.value)) break;
    if (auto* pause = std::get_if<RoutingDecision::Pause>(&decision.value)) {
      nlohmann::ordered_json payload;
      payload["windowLabel"] = window_label;
      payload["message"] = pause->reason;
      event_sink.emit_json("interactive:paused", std::move(payload));
      break;
    }

    for (const std::string& name : std::get<RoutingDecision::Next>(decision.value).agents) {
      const std::string* match = nullptr;
      if (table.contains(name)) {
        match = &name;
      } else {
        for (const std::string& candidate : agent_list) {
          if (ascii_iequals(candidate, name)) {
            match = &candidate;
            break;
          }
        }
      }
      if (!match) {
        log.warn("Coordinator routed to '{}' (not in list: {}); skipping", name,
                 join_names(agent_list));
        continue;
      }
      const agents::AgentFullConfig& config = table.at(*match);
      std::string agent_prompt = build_agent_prompt(message, "", history, "", "");
      auto turn = take_turn(prefix + key_form(name), config, std::move(agent_prompt));
      Result<std::string> agent_reply = co_await std::move(turn);
      if (!agent_reply) co_return Err(agent_reply.error());
      history.push_back(StepSummary{name, first_nonempty_line(*agent_reply)});
    }
  }
  done();
  co_return VoidResult{};
}

}  // namespace velkor::workflow
