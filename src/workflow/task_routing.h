// The text logic of a task's coordinator loop: reading the coordinator's
// reply into a routing decision, reading a review verdict and a one-line
// summary from an agent's reply, the prompts sent to working agents and to
// the coordinator, and the slug and coordinator test of an agent type.
//
// Pure functions: no state, no I/O, no exceptions on any input; any thread.
// Replies come from agents and may hold anything, ill-formed UTF-8 and NUL
// bytes included: they are read lossily (each ill-formed sequence counts as
// U+FFFD), so a decision is always reached and texts taken from a reply are
// well-formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/status.h"

namespace velkor::workflow {

// The coordinator's answer for one round.
struct RoutingDecision {
  // The agents to run next, in order, each name as the coordinator wrote it
  // (never empty; callers match the names against the task's agents).
  struct Next {
    std::vector<std::string> agents;
    friend bool operator==(const Next&, const Next&) = default;
  };
  // The task is finished.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // Stop and ask the user.
  struct Pause {
    std::string reason;
    friend bool operator==(const Pause&, const Pause&) = default;
  };

  std::variant<Next, Done, Pause> value;

  // For log lines: `Next(["Developer", "Tester"])`, `Done`, `Pause("why")`.
  std::string debug_text() const;

  friend bool operator==(const RoutingDecision&, const RoutingDecision&) = default;
};

// One finished step as the prompts show it: who acted, and its one-line
// summary.
struct StepSummary {
  std::string name;
  std::string summary;
  friend bool operator==(const StepSummary&, const StepSummary&) = default;
};

// The first line of the reply that names a routing key with a value decides;
// within a line "pause" is tried first, then "next_agents", then
// "next_agent". A reply with none pauses, quoting the reply.
RoutingDecision parse_routing_token(std::string_view reply);

// The value after `key` (or its form with blanks for '_') and a colon in a
// trimmed line, trimmed of white space and of the quotes " * ` '; none when
// the line names the key with no colon after it. `lower` is the lower-cased
// copy of `line` in which the key is searched. An empty value is possible.
std::optional<std::string> find_token(std::string_view lower, std::string_view line,
                                      std::string_view key);

// "APPROVED", "CHANGES_REQUESTED" or none, from the first "SUMMARY:" line
// (in any case) that states either.
std::optional<std::string> parse_review_verdict(std::string_view reply);

// The text of the first non-empty "SUMMARY:" line, or else the first
// non-empty line, cut after at most 240 bytes (on a character boundary) and
// then ending in "…"; empty for a blank reply.
std::string first_nonempty_line(std::string_view reply);

// The prompt of one agent turn. The name "developer" adds the commit
// instructions, "reviewer" the verdict format (either in any ASCII case).
std::string build_agent_prompt(std::string_view task_title, std::string_view task_description,
                               const std::vector<StepSummary>& summaries,
                               std::string_view full_plan, std::string_view agent_name);

// The prompt that asks the coordinator for the next routing token.
std::string build_coordinator_prompt(std::string_view task_title, std::string_view task_description,
                                     const std::vector<std::string>& available_agents,
                                     const std::vector<StepSummary>& summaries,
                                     std::string_view full_plan);

// "developer", "tester", "reviewer", "devops", or a custom name lower-cased
// with every blank made '-' (nothing trimmed).
std::string agent_type_to_slug(const model::AgentType& agent_type);

// A custom agent named "coordinator" or "co-ordinator" in any case.
bool is_coordinator(const model::AgentType& agent_type);

}  // namespace velkor::workflow
