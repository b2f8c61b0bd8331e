#include "acp/routing.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/coordinator_session.h"
#include "acp/handoff.h"
#include "acp/last_turn.h"
#include "acp/session_key.h"
#include "acp/session_meta.h"
#include "agents/storage.h"
#include "util/timeout.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// The first line of a text (a CR before its line feed dropped), trimmed.
std::string first_line(std::string_view text) {
  std::size_t lf = text.find('\n');
  if (lf != std::string_view::npos) {
    text = text.substr(0, lf);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  return trimmed(text);
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* string_member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool non_empty_array(const json& document, const char* key) {
  if (!document.is_object()) return false;
  auto it = document.find(key);
  return it != document.end() && it->is_array() && !it->empty();
}

void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

RouteDecision loop_pause(const std::string& id, bool fallback) {
  RouteDecision d;
  d.kind = RouteDecision::Kind::pause;
  d.agent_id = id;
  if (fallback) {
    d.text = id +
             " completed without producing any output and the coordinator wants to run it again. "
             "Please clarify the task or pick a different agent.";
    d.log = "[Coordinator] \u2192 loop detected (fallback path): " + id +
            " would re-run after empty result; pausing";
  } else {
    d.text = id +
             " completed without producing any output and the coordinator wants to run it again. "
             "Something is blocking progress \u2014 please clarify the task or pick a different "
             "agent.";
    d.log =
        "[Coordinator] \u2192 loop detected: " + id + " would re-run after empty result; pausing";
  }
  return d;
}

// A character that continues a word of an id: a letter or digit (in any
// script), '_' or '-'.
bool continues_word(char32_t cp) { return cp == U'_' || cp == U'-' || is_unicode_alphanumeric(cp); }

// Whether the match [at, at + size) of `text` stands as a whole word.
bool whole_word(std::string_view text, std::size_t at, std::size_t size) {
  if (at > 0) {
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 &&
           is_utf8_continuation(static_cast<unsigned char>(text[start])))
      --start;
    if (continues_word(next_code_point_lossy(text, start).value)) return false;
  }
  const std::size_t end = at + size;
  return end >= text.size() || !continues_word(next_code_point_lossy(text, end).value);
}

// The different ids a (lower-cased) text names as whole words. Where two
// named ids overlap, the longer one is meant ("agent-ab", not "agent-a").
struct NamedIds {
  std::vector<const std::string*> ids;
};
NamedIds ids_named_in(std::string_view text,
                      const std::vector<std::pair<const std::string*, std::string>>& ids) {
  struct Match {
    std::size_t at;
    std::size_t end;
    const std::string* id;
  };
  std::vector<Match> matches;
  for (const auto& [id, lower_id] : ids) {
    for (std::size_t at = text.find(lower_id); at != std::string_view::npos;
         at = text.find(lower_id, at + 1)) {
      if (whole_word(text, at, lower_id.size())) matches.push_back({at, at + lower_id.size(), id});
    }
  }
  NamedIds out;
  for (const Match& m : matches) {
    const bool inside_longer = std::any_of(matches.begin(), matches.end(), [&](const Match& o) {
      return o.at < m.end && m.at < o.end && o.end - o.at > m.end - m.at;
    });
    if (inside_longer) continue;
    const bool known = std::any_of(out.ids.begin(), out.ids.end(),
                                   [&](const std::string* id) { return *id == *m.id; });
    if (!known) out.ids.push_back(m.id);
  }
  return out;
}

RouteDecision next(RouteDecision::Kind kind, const std::string& id) {
  return {kind, id, "", "[Coordinator] \u2192 next agent: " + id};
}

// The window's routing lock, made on first use.
std::shared_ptr<AsyncMutex> routing_lock(const AcpState& state, const std::string& window_label) {
  std::lock_guard lock(state.routing_locks->mutex);
  auto& entry = state.routing_locks->value[window_label];
  if (!entry) entry = std::make_shared<AsyncMutex>();
  return entry;
}

asio::awaitable<void> discard_reply(OneshotReceiver<VoidResult> reply) { co_await reply.recv(); }

}  // namespace

AvailableAgents read_available_agents(const std::vector<json>& agents) {
  AvailableAgents out;
  if (agents.empty()) {
    out.list_text = "(none configured)";
    return out;
  }
  std::string lines;
  for (const json& agent : agents) {
    std::string line;
    if (agent.is_string()) {
      out.ids.push_back(agent.get<std::string>());
      line = "  - " + out.ids.back();
    } else if (const std::string* id = string_member(agent, "id")) {
      out.ids.push_back(*id);
      const std::string* name = string_member(agent, "name");
      const std::string* description = string_member(agent, "description");
      line = "  - " + *id + " (" + (name ? *name : *id) + ")";
      if (description && !blank(*description)) line += ": " + trimmed(*description);
    } else {
      continue;
    }
    if (!lines.empty()) lines += "\n";
    lines += line;
  }
  out.list_text = std::move(lines);
  return out;
}

std::string unwrap_intent(std::string_view text) {
  static constexpr std::string_view kMarker = "Original request:";
  std::string current = trimmed(text);
  for (;;) {
    std::size_t at = current.rfind(kMarker);
    if (at == std::string::npos) return current;
    std::string rest = trimmed(std::string_view(current).substr(at + kMarker.size()));
    if (rest.empty()) return current;
    current = std::move(rest);
  }
}

bool is_empty_turn(const json& last_turn) {
  const std::string* message = string_member(last_turn, "assistantMessage");
  return (!message || blank(*message)) && !non_empty_array(last_turn, "modifiedFiles") &&
         !non_empty_array(last_turn, "planEntries");
}

std::string build_context_packet(const std::string& request, const std::string& completed_agent_id,
                                 const std::string& agent_list_text,
                                 const std::string& turn_digest) {
  return "== CONTEXT PACKET ==\nORIGINAL_INTENT: " + request +
         "\nLAST_AGENT: " + completed_agent_id + "\nAVAILABLE_AGENTS:\n" + agent_list_text +
         "\nLAST_OUTPUT_SUMMARY:\n" + turn_digest +
         "\n== END CONTEXT PACKET ==\n\nDECIDE:\n"
         "- If ORIGINAL_INTENT is fully satisfied by LAST_OUTPUT_SUMMARY \u2192 NEXT_AGENT: done\n"
         "- Otherwise pick the AVAILABLE_AGENT whose capability best matches the remaining work "
         "\u2192 NEXT_AGENT: <id>\n"
         "- A completed plan is NOT task completion unless the user only asked for a plan. If the "
         "user asked to build/implement/code anything, route to a builder agent next.\n\n"
         "RESPOND WITH EXACTLY ONE LINE \u2014 NO PROSE, NO EXPLANATION, NO QUESTIONS:\n"
         "NEXT_AGENT: <exact id from AVAILABLE_AGENTS>\n"
         "NEXT_AGENT: done";
}

RouteDecision read_decision(std::string_view answer, const std::vector<std::string>& agent_ids,
                            const std::string& completed_agent_id, bool empty_turn) {
  const std::string lower = lower_text(std::string(answer));
  const std::string line = first_line(answer);
  const std::string lower_line = lower_text(line);
  // An empty id would match every text: it names no agent.
  std::vector<std::pair<const std::string*, std::string>> ids;
  for (const std::string& id : agent_ids) {
    if (!id.empty()) ids.emplace_back(&id, lower_text(id));
  }

  // 1. "NEXT_AGENT: <id>" on the first line.
  if (lower_line.starts_with("next_agent:")) {
    // The 11 characters of the prefix are ASCII in the answer too.
    const std::string value = trimmed(std::string_view(line).substr(11));
    if (equals_ascii_ci(value, "done")) {
      return {RouteDecision::Kind::done, "", "", "[Coordinator] \u2192 done"};
    }
    const std::string lower_value = lower_text(value);
    for (const auto& [id, lower_id] : ids) {
      if (lower_id != lower_value) continue;
      if (*id == completed_agent_id && empty_turn) return loop_pause(*id, false);
      return next(RouteDecision::Kind::next_named, *id);
    }
  }

  // 2. A pause anywhere: the first line after the last "PAUSE:".
  if (lower.find("pause:") != std::string::npos) {
    std::string_view rest = answer;
    std::size_t at = answer.rfind("PAUSE:");
    if (at != std::string_view::npos) rest = answer.substr(at + 6);
    RouteDecision d;
    d.kind = RouteDecision::Kind::pause;
    d.text = first_line(rest);
    d.log = "[Coordinator] \u2192 pause: " + d.text;
    return d;
  }

  // 3. An id named as a whole word: the first line first, then the whole
  // answer. Several different ids named there leave the choice to the user.
  NamedIds named = ids_named_in(lower_line, ids);
  if (named.ids.empty()) named = ids_named_in(lower, ids);
  if (named.ids.size() != 1) {
    std::string log = named.ids.empty()
                          ? "[Coordinator] \u2192 no matching agent in response: " + line
                          : "[Coordinator] \u2192 several agents named in response: " + line;
    return {RouteDecision::Kind::unknown, "", std::string(answer), std::move(log)};
  }
  const std::string* found = named.ids.front();
  if (*found == completed_agent_id && empty_turn) return loop_pause(*found, true);
  return next(RouteDecision::Kind::next_found, *found);
}

RoutingContext prepare_routing(const std::string& cwd, const std::string& finished_key,
                               const std::string& intent, const std::string& completed_agent_id,
                               const std::string& agent_list_text) {
  RoutingContext c;
  c.last_turn = read_last_turn_document(cwd, sanitize_key(finished_key));
  const std::string* user_message = string_member(c.last_turn, "userMessage");
  const std::string base = !blank(intent) ? intent : user_message ? *user_message : std::string();
  c.request = unwrap_intent(base);
  c.empty_turn = is_empty_turn(c.last_turn);
  c.digest = build_turn_digest(c.last_turn);
  c.packet = build_context_packet(c.request, completed_agent_id, agent_list_text, c.digest);
  return c;
}

namespace {

// The working folder of the finished agent's session, else the coordinator's.
Result<std::string> routed_session_cwd(const AcpState& state, const std::string& finished_key,
                                       const std::string& coordinator) {
  std::lock_guard lock(state.sessions->mutex);
  auto& sessions = state.sessions->value;
  auto it = sessions.find(finished_key);
  if (it == sessions.end()) it = sessions.find(coordinator);
  if (it == sessions.end()) return Err("No active session found");
  return it->second.cwd;
}

// The intent this step routes for. A given intent is remembered for the
// window until a handoff has briefed it; a blank one falls back to the one
// remembered.
std::string routed_intent(const AcpState& state, const std::string& window_label,
                          const std::string& original_intent) {
  bool briefed = false;
  {
    std::lock_guard lock(state.handoff_memory->mutex);
    auto it = state.handoff_memory->value.find(window_label);
    briefed = it != state.handoff_memory->value.end() && !it->second.empty();
  }
  std::string stored;
  {
    std::lock_guard lock(state.original_intents->mutex);
    if (!briefed && !blank(original_intent)) {
      state.original_intents->value[window_label] = original_intent;
    }
    auto it = state.original_intents->value.find(window_label);
    if (it != state.original_intents->value.end()) stored = it->second;
  }
  return blank(original_intent) && !stored.empty() ? stored : original_intent;
}

// Prompts the coordinator with the context packet and reads its answer,
// trimmed, back from the turn record.
asio::awaitable<Result<std::string>> ask_coordinator(const AcpState& state,
                                                     const std::string& coordinator,
                                                     const std::string& packet) {
  std::optional<SessionRef> found = find_session(state, coordinator);
  if (!found) co_return Err("Coordinator not initialized");
  const SessionRef& asked = *found;
  auto [reply_tx, reply_rx] = make_oneshot<VoidResult>();
  AcpCmd prompt = AcpCmdPrompt{asked.session_id, packet, std::move(reply_tx)};
  if (!co_await asked.cmd_tx.async_send(std::move(prompt))) {
    co_return Err("Coordinator channel closed");
  }
  const auto limit = state.coordinator_answer_limit;
  auto receiving = reply_rx.recv();
  auto waiting = with_timeout(std::move(receiving), limit);
  auto answered = co_await std::move(waiting);
  if (!answered) {
    // The window's routing lock goes with this step; the coordinator's turn
    // is cancelled (and ends on our side if the agent ignores that).
    AcpCmd cancel = AcpCmdCancel{asked.session_id};
    (void)asked.cmd_tx.try_send(std::move(cancel));
    co_return Err("The coordinator did not answer within " + std::to_string(limit.count()) + " s");
  }
  Result<VoidResult> reply = std::move(*answered);
  if (!reply) co_return Err("Coordinator dropped response");
  if (!*reply) co_return Err("Coordinator prompt error: " + reply->error());

  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(coordinator);
  if (it == state.sessions->value.end()) co_return Err("Coordinator handle not found");
  std::lock_guard turn_lock(it->second.turn_data->mutex);
  const TurnData& turn = it->second.turn_data->value;
  // The text must be that of this step's turn: a prompt from elsewhere
  // (or a coordinator started anew meanwhile) leaves another turn there.
  if (it->second.generation != asked.generation || turn.user_message != packet ||
      turn.agent_session_id != asked.session_id) {
    co_return Err("Coordinator turn was replaced by another prompt");
  }
  co_return trimmed(turn.assistant_text);
}

// Sends the handoff to the next agent's session, when it has one, and then
// marks the agent briefed. The agent's turn runs on; its end reaches the UI
// through the session's own events, so the reply is only awaited to be
// dropped. A hand-off that could not be delivered (no session yet, or its
// agent has ended) goes back to the UI with its message, and briefs no one.
asio::awaitable<Result<json>> send_handoff(const AcpState& state, const std::string& window_label,
                                           const std::string& agent_id, std::string message) {
  auto undelivered = [&](const char* reason) {
    return json{{"action", "next"},
                {"agentId", agent_id},
                {"autoSent", false},
                {"reason", reason},
                {"message", message}};
  };
  const std::string next_key = resolve_key(window_label, agent_id);
  std::optional<SessionRef> next = find_session(state, next_key);
  if (!next) co_return undelivered("Agent session not initialized");
  auto [next_reply_tx, next_reply_rx] = make_oneshot<VoidResult>();
  AcpCmd handoff = AcpCmdPrompt{next->session_id, message, std::move(next_reply_tx)};
  if (!co_await next->cmd_tx.async_send(std::move(handoff))) {
    co_return undelivered("Agent session has ended");
  }
  mark_briefed(state, window_label, agent_id);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, discard_reply(std::move(next_reply_rx)), asio::detached);
  co_return json{{"action", "next"}, {"agentId", agent_id}, {"autoSent", true}};
}

}  // namespace

asio::awaitable<Result<json>> acp_route_next_impl(AcpState state,
                                                  proto::ops::AcpRouteNext request) {
  // `auto_accept` is the UI's to act on; the step itself does not use it.
  const std::string& window_label = request.window_label;
  const std::string& completed_agent_id = request.completed_agent_id;
  // One step per window at a time, so each step prompts the coordinator and
  // reads back its own turn.
  std::shared_ptr<AsyncMutex> window_lock = routing_lock(state, window_label);
  auto locking = window_lock->lock();
  AsyncMutexGuard step = co_await std::move(locking);

  const AvailableAgents agents = read_available_agents(request.available_agents);
  const std::string coordinator = coordinator_key(window_label);
  const std::string finished_key = resolve_key(window_label, completed_agent_id);
  const Result<std::string> cwd = routed_session_cwd(state, finished_key, coordinator);
  if (!cwd) co_return Err(cwd.error());
  const std::string intent = routed_intent(state, window_label, request.original_intent);
  const RoutingContext context =
      prepare_routing(*cwd, finished_key, intent, completed_agent_id, agents.list_text);

  auto asking = ask_coordinator(state, coordinator, context.packet);
  Result<std::string> answer = co_await std::move(asking);
  if (!answer) co_return Err(answer.error());
  print_line("[Coordinator] raw response: " + *answer);

  RouteDecision decision =
      read_decision(*answer, agents.ids, completed_agent_id, context.empty_turn);
  print_line(decision.log);
  switch (decision.kind) {
    case RouteDecision::Kind::done:
      co_return json{{"action", "done"}};
    case RouteDecision::Kind::pause:
      co_return json{{"action", "pause"}, {"question", decision.text}};
    case RouteDecision::Kind::unknown:
      co_return json{{"action", "unknown"}, {"raw", decision.text}};
    case RouteDecision::Kind::next_named: {
      std::string message = build_handoff(state, window_label, decision.agent_id,
                                          completed_agent_id, context.digest, context.request);
      // Handed to the page, which sends it.
      mark_briefed(state, window_label, decision.agent_id);
      co_return json{{"action", "next"}, {"agentId", decision.agent_id}, {"message", message}};
    }
    case RouteDecision::Kind::next_found:
      break;
  }
  std::string message = build_handoff(state, window_label, decision.agent_id, completed_agent_id,
                                      context.digest, context.request);
  auto sending = send_handoff(state, window_label, decision.agent_id, std::move(message));
  co_return co_await std::move(sending);
}

}  // namespace velkor::acp
