/*
 * Turns the free text of agent replies into routing decisions, review verdicts and one-line
 * summaries, and builds the prompts that ask for those replies. Each reader first makes the reply
 * well-formed, then walks it line by line on trimmed views into that copy, so the copy must
 * outlive the views. Routing searches a lower-cased copy of a line for a key but cuts the value
 * from the line itself, which keeps the letter case of names and reasons. Prompt wording and the
 * words the readers look for depend on each other.
 */
#include "workflow/task_routing.h"

#include <algorithm>
#include <cstddef>

#include "util/json/debug_form.h"
#include "util/text_case.h"
#include "util/text_lines.h"
#include "util/utf8.h"

namespace velkor::workflow {

namespace {

// Counts bytes of text before the "…", which adds three more in UTF-8, so a cut summary can reach
// 243 bytes.
constexpr std::size_t kSummaryMaxBytes = 240;

bool is_quote(char32_t cp) { return cp == U'"' || cp == U'*' || cp == U'`' || cp == U'\''; }

// The start of the character that ends at `end` (> 0).
std::size_t previous_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // A UTF-8 character has at most four bytes, so at most three continuation bytes are stepped
  // over. For "é" ending at 2, start goes from 1 to 0.
  while (start > 0 && end - start < 4 &&
         is_utf8_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  return start;
}

// `text` without white space and quote characters at either end, however
// they are mixed.
std::string_view trim_space_and_quotes(std::string_view text) {
  // One test for both kinds lets a single pass peel mixed layers: `** "Developer" **` becomes
  // `Developer`.
  auto strip = [](char32_t cp) { return is_unicode_white_space(cp) || is_quote(cp); };
  std::size_t begin = 0;
  while (begin < text.size()) {
    const CodePoint cp = next_code_point_lossy(text, begin);
    if (!strip(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_char_start(text, end);
    const CodePoint cp = next_code_point_lossy(text, start);
    // If the character decoded at start does not end exactly at end, the tail is ill-formed and
    // stays, since cutting at start would drop bytes that were never tested.
    if (start + cp.length != end || !strip(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Tested byte by byte, so only these ASCII blanks may stand between a key and its colon; a
// no-break space there means the key does not match.
bool is_key_boundary_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

void append_summaries(std::string& out, const std::vector<StepSummary>& summaries) {
  for (const StepSummary& step : summaries) {
    out += "- ";
    out += step.name;
    out += ": ";
    out += step.summary;
    out += '\n';
  }
}

constexpr std::string_view kCommitBlock =
    "\n\n== COMMIT INSTRUCTIONS ==\n"
    "After implementing your changes, you MUST commit them yourself:\n"
    "`git add -A && git commit -m \"<concise message describing the task>\"`\n"
    "Use a meaningful commit subject (max 60 chars) that explains WHAT was done.\n"
    "If you are fixing issues raised by Reviewer in a previous round, reflect that in the "
    "message (e.g. \"fix: address review feedback on X\").\n";

// parse_review_verdict looks for the words SUMMARY:, APPROVED and CHANGES_REQUESTED given here, so
// rewording them changes what it can recognise.
constexpr std::string_view kReviewFormatBlock =
    "\n\n== SUMMARY FORMAT FOR REVIEWER ==\n"
    "Your one-line SUMMARY must clearly state whether the review passed.\n"
    "- If you found NO critical issues and NO warnings, write exactly:\n"
    "`SUMMARY: APPROVED — <one-sentence description of what was reviewed>`\n"
    "- If you found any issues, write:\n"
    "`SUMMARY: CHANGES_REQUESTED — <count> issue(s): <very brief summary>`\n"
    "The coordinator uses this to decide whether the task is done or whether to route back to "
    "Developer for fixes. Do NOT touch git.\n";

// The plan, then the task: shared opening of both prompts.
void append_plan_and_task(std::string& out, std::string_view full_plan, std::string_view after_plan,
                          std::string_view task_title, std::string_view task_description) {
  // Without a plan, after_plan is dropped too, so the agent prompt's sentence about the other
  // tasks appears only when the plan is shown.
  if (!full_plan.empty()) {
    out += "== FULL PLAN ==\n";
    out += trim_unicode(full_plan);
    out += after_plan;
  }
  out += "== YOUR TASK ==\n";
  out += task_title;
  if (!task_description.empty()) {
    out += '\n';
    out += task_description;
  }
}

}  // namespace

std::string RoutingDecision::debug_text() const {
  if (const auto* next = std::get_if<Next>(&value)) {
    return debug_tuple("Next", debug_string_list(next->agents));
  }
  if (const auto* pause = std::get_if<Pause>(&value)) {
    return debug_tuple("Pause", debug_quote(pause->reason));
  }
  return "Done";
}

std::optional<std::string> find_token(std::string_view lower, std::string_view line,
                                      std::string_view key) {
  // Replacing one byte by one byte keeps both forms equally long, so the end of a match can be
  // computed from key.size() whichever form was found. The key must not be empty, because its
  // length is what moves a retry forward.
  std::string spaced(key);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  std::size_t pos = 0;
  while (pos < lower.size()) {
    // Both forms are equally long; at the same place the key's own form wins,
    // which changes nothing but the name of the match.
    const std::size_t own = lower.find(key, pos);
    const std::size_t blank = lower.find(spaced, pos);
    // npos is the largest size_t, so the minimum is the form that was found, and is npos only when
    // both are absent.
    const std::size_t at = std::min(own, blank);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + key.size();

    // The key must not be the tail of a longer word: "unpause: x" does not match "pause", nor does
    // "my_next_agent: x" match "next_agent".
    if (at > 0) {
      const CodePoint before = next_code_point_lossy(lower, previous_char_start(lower, at));
      if (before.value == U'_' || is_unicode_alphanumeric(before.value)) {
        pos = after;
        continue;
      }
    }
    std::size_t next = after;
    while (next < lower.size() && is_key_boundary_blank(lower[next])) ++next;
    if (next == lower.size()) return std::nullopt;
    // This also keeps the singular key apart from the plural one: in "next_agents: a" the byte
    // after "next_agent" is 's', not ':', so the search goes on behind it.
    if (lower[next] != ':') {
      pos = next;
      continue;
    }

    // Lower-casing maps ':' to itself and nothing else to ':', so the n-th
    // colon of the copy is the n-th colon of the line, however the letters
    // before it changed length.
    std::size_t colons_before = 0;
    // In "note: next_agent: Dev" one colon precedes the key's own, so the loop below steps once,
    // from the line's first colon to its second.
    for (std::size_t i = 0; i < next; ++i) colons_before += lower[i] == ':';
    std::size_t colon = line.find(':');
    while (colon != std::string_view::npos && colons_before > 0) {
      colon = line.find(':', colon + 1);
      --colons_before;
    }
    if (colon == std::string_view::npos) return std::nullopt;  // `lower` is not a copy of `line`
    // The value is the whole rest of the line, later colons included: "pause: need input: which
    // one?" gives "need input: which one?".
    return std::string(trim_space_and_quotes(line.substr(colon + 1)));
  }
  return std::nullopt;
}

RoutingDecision parse_routing_token(std::string_view reply) {
  // Ill-formed bytes are decided on as U+FFFD: a reply is never refused, and
  // the names and reasons taken from it are well-formed.
  const std::string text = lossy_utf8(reply);
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    const std::string lower = unicode_lower(line);

    // A key without a value decides nothing: a bare "PAUSE:" falls through to the other keys and
    // then to the following lines.
    if (auto reason = find_token(lower, line, "pause"); reason && !reason->empty()) {
      return {RoutingDecision::Pause{std::move(*reason)}};
    }
    if (auto list = find_token(lower, line, "next_agents")) {
      std::vector<std::string> agents;
      std::size_t start = 0;
      // The <= admits the piece after a last comma, and substr accepts a start equal to the size.
      // For "a,,b" the pieces are "a", an empty one that is skipped, and "b"; start then becomes
      // 5, past the size of 4, and the loop ends.
      while (start <= list->size()) {
        std::size_t comma = list->find(',', start);
        if (comma == std::string::npos) comma = list->size();
        // find_token has stripped only the outer ends, so `"Dev", "Tester"` arrives as `Dev",
        // "Tester` and each piece needs its own trim.
        const std::string_view piece =
            trim_space_and_quotes(std::string_view(*list).substr(start, comma - start));
        if (!piece.empty()) agents.emplace_back(piece);
        start = comma + 1;
      }
      if (!agents.empty()) return {RoutingDecision::Next{std::move(agents)}};
    }
    if (auto agent = find_token(lower, line, "next_agent"); agent && !agent->empty()) {
      // Only the singular key reads "done" as the end of the task; in a "next_agents" list it is
      // kept as a name like the others.
      if (ascii_iequals(*agent, "done")) return {RoutingDecision::Done{}};
      return {RoutingDecision::Next{{std::move(*agent)}}};
    }
  }
  std::string reason = "Coordinator did not emit a routing token. Raw response: ";
  reason += trim_unicode(text);
  return {RoutingDecision::Pause{std::move(reason)}};
}

std::optional<std::string> parse_review_verdict(std::string_view reply) {
  const std::string text = lossy_utf8(reply);
  for (std::string_view raw : split_lines(text)) {
    const std::string line = unicode_upper(trim_unicode(raw));
    // The marker may stand anywhere in the line and in any case, which is looser than
    // first_nonempty_line, where it must open the line in capitals.
    if (line.find("SUMMARY:") == std::string::npos) continue;
    const bool approved = line.find("APPROVED") != std::string::npos;
    const bool changes_token = line.find("CHANGES_REQUESTED") != std::string::npos;
    // When a line holds both words the request for changes wins, so an approval needs the other
    // token to be absent. A summary line with neither leaves the search to later lines.
    if (approved && !changes_token) return "APPROVED";
    if (changes_token || line.find("CHANGES REQUESTED") != std::string::npos) {
      return "CHANGES_REQUESTED";
    }
  }
  return std::nullopt;
}

std::string first_nonempty_line(std::string_view reply) {
  // Read lossily, so a cut never splits a character and the summary is
  // well-formed.
  const std::string text = lossy_utf8(reply);
  const std::vector<std::string_view> lines = split_lines(text);
  constexpr std::string_view kMarker = "SUMMARY:";
  // A marked summary anywhere in the reply beats earlier plain lines, hence a full pass of its own
  // before the fallback. Its text is returned uncut; the byte limit applies to the fallback alone.
  for (std::string_view raw : lines) {
    const std::string_view line = trim_unicode(raw);
    if (!line.starts_with(kMarker)) continue;
    const std::string_view rest = trim_unicode(line.substr(kMarker.size()));
    if (!rest.empty()) return std::string(rest);
  }
  for (std::string_view raw : lines) {
    const std::string_view line = trim_unicode(raw);
    if (line.empty()) continue;
    if (line.size() <= kSummaryMaxBytes) return std::string(line);
    std::string cut(utf8_prefix(line, kSummaryMaxBytes));
    cut += "…";
    return cut;
  }
  return {};
}

std::string build_agent_prompt(std::string_view task_title, std::string_view task_description,
                               const std::vector<StepSummary>& summaries,
                               std::string_view full_plan, std::string_view agent_name) {
  std::string out;
  append_plan_and_task(out, full_plan,
                       "\n\nYou are responsible for only YOUR TASK below. The other tasks are "
                       "handled by other agents in parallel — do not do their work.\n\n",
                       task_title, task_description);
  // An agent without earlier steps gets no heading at all, whereas the coordinator prompt keeps
  // its heading and writes "(none)".
  if (!summaries.empty()) {
    out += "\n\n== PREVIOUS_STEPS ==\n";
    append_summaries(out, summaries);
  }
  if (ascii_iequals(agent_name, "developer")) {
    out += kCommitBlock;
  } else if (ascii_iequals(agent_name, "reviewer")) {
    out += kReviewFormatBlock;
  }
  // Added for each agent name, after any role block, because first_nonempty_line takes the text
  // behind this exact marker as the step's summary.
  out +=
      "\n\nDo your part of this task. Be concise; also finish with a one-line summary line "
      "prefixed with 'SUMMARY: '.";
  return out;
}

std::string build_coordinator_prompt(std::string_view task_title, std::string_view task_description,
                                     const std::vector<std::string>& available_agents,
                                     const std::vector<StepSummary>& summaries,
                                     std::string_view full_plan) {
  std::string out;
  append_plan_and_task(out, full_plan, "\n\n", task_title, task_description);
  out += "\n\n== AVAILABLE_AGENTS ==\n";
  if (available_agents.empty()) {
    out += "(none)";
  } else {
    for (std::size_t i = 0; i < available_agents.size(); ++i) {
      if (i) out += ", ";
      out += available_agents[i];
    }
    // parse_routing_token does not compare names with this list, so the wording only asks for
    // known names and the caller still has to match them.
    out +=
        "\n(These are the ONLY agents that exist for this task. Route ONLY to names from this "
        "list — never invent or request another agent such as 'Tester' or 'QA'. If testing or QA "
        "work is needed, route it to one of the agents listed above.)";
  }
  out += "\n\n== COMPLETED_STEPS ==\n";
  if (summaries.empty()) {
    out += "(none)";
  } else {
    append_summaries(out, summaries);
  }
  out += "\n\nWhat is the single next routing token?";
  return out;
}

std::string agent_type_to_slug(const model::AgentType& agent_type) {
  switch (agent_type.kind()) {
    case model::AgentType::Kind::Developer:
      return "developer";
    case model::AgentType::Kind::Tester:
      return "tester";
    case model::AgentType::Kind::Reviewer:
      return "reviewer";
    case model::AgentType::Kind::DevOps:
      return "devops";
    case model::AgentType::Kind::Custom:
      break;
  }
  std::string slug = unicode_lower(agent_type.custom_name());
  // Each blank becomes its own dash, so "QA Lead" gives "qa-lead" and two blanks in a row give two
  // dashes. Tabs and other white space stay.
  for (char& c : slug) {
    if (c == ' ') c = '-';
  }
  return slug;
}

bool is_coordinator(const model::AgentType& agent_type) {
  // A built-in kind is never the coordinator, so the name is read only for custom agents. It must
  // then match whole: surrounding blanks make it a different name.
  if (!agent_type.is_custom()) return false;
  const std::string lower = unicode_lower(agent_type.custom_name());
  return lower == "coordinator" || lower == "co-ordinator";
}

}  // namespace velkor::workflow
