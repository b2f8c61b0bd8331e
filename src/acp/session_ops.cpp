#include "acp/session_ops.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "acp/session_init.h"
#include "acp/session_key.h"
#include "util/json/debug_form.h"
#include "util/time.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr const char* kNotInitialized = "ACP not initialized";
constexpr const char* kChannelClosed = "ACP runner channel closed";
constexpr const char* kDroppedChannel = "ACP runner dropped response channel";
constexpr const char* kDropped = "ACP runner dropped response";

// Sends `cmd` (waiting for room) and awaits its reply on `rx`. `turn` is
// done once the command is on the session's channel: the session takes its
// commands in the order they are there.
template <typename R>
asio::awaitable<R> exchange(AcpCmdSender tx, AcpCmd cmd, OneshotReceiver<R> rx, const char* dropped,
                            StreamTurn turn = {}) {
  const bool sent = co_await tx.async_send(std::move(cmd));
  turn.done();
  if (!sent) co_return R(Err(kChannelClosed));
  Result<R> reply = co_await rx.recv();
  if (!reply) co_return R(Err(dropped));
  co_return std::move(*reply);
}

// Sends the session under `key` the command `Cmd{session_id, text, reply}`
// and awaits its answer; "ACP not initialized" when no session has the key.
template <typename Cmd>
asio::awaitable<VoidResult> ask_session(AcpState state, std::string key, std::string text,
                                        StreamTurn turn) {
  auto ref = find_session(state, key);
  if (!ref) co_return Err(kNotInitialized);
  auto [tx, rx] = make_oneshot<VoidResult>();
  AcpCmd cmd = Cmd{ref->session_id, std::move(text), std::move(tx)};
  auto exchanging = exchange(std::move(ref->cmd_tx), std::move(cmd), std::move(rx), kDroppedChannel,
                             std::move(turn));
  VoidResult reply = co_await std::move(exchanging);
  co_return reply;
}

// Applies `update` to the key's handle when it is still the one of
// `generation`.
template <typename F>
void update_same_handle(const AcpState& state, const std::string& key, std::uint64_t generation,
                        F update) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(key);
  if (it != state.sessions->value.end() && it->second.generation == generation) {
    update(it->second);
  }
}

void replace_config_options(AcpHandle& handle, const json& options) {
  if (handle.init_result.is_object()) handle.init_result["configOptions"] = options;
}

// Sets a configuration option of the session under `key`; the options the
// agent answers with replace those of its handle, while that is still the
// one `ref` was taken from.
asio::awaitable<Result<json>> set_config_option(const AcpState& state, const std::string& key,
                                                const SessionRef& ref, std::string config_id,
                                                std::string value, StreamTurn turn = {}) {
  auto [tx, rx] = make_oneshot<Result<json>>();
  AcpCmd cmd =
      AcpCmdSetConfigOption{ref.session_id, std::move(config_id), std::move(value), std::move(tx)};
  auto exchanging =
      exchange(ref.cmd_tx, std::move(cmd), std::move(rx), kDroppedChannel, std::move(turn));
  Result<json> reply = co_await std::move(exchanging);
  if (!reply) co_return reply;
  update_same_handle(state, key, ref.generation,
                     [&](AcpHandle& handle) { replace_config_options(handle, *reply); });
  co_return reply;
}

asio::awaitable<Result<json>> list_sessions(AcpCmdSender cmd_tx, std::string cwd,
                                            const char* dropped) {
  auto [tx, rx] = make_oneshot<Result<json>>();
  AcpCmd cmd = AcpCmdListSessions{std::move(cwd), std::move(tx)};
  Result<json> reply = co_await exchange(std::move(cmd_tx), std::move(cmd), std::move(rx), dropped);
  co_return reply;
}

// The text under `primary`, else under `fallback` when `primary` is absent;
// empty when the value found is not a string.
std::string entry_text(const json& entry, const char* primary, const char* fallback) {
  if (!entry.is_object()) return {};
  auto it = entry.find(primary);
  if (it == entry.end()) it = entry.find(fallback);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string entry_id(const json& entry) { return entry_text(entry, "sessionId", "session_id"); }

// How recent an entry is. Times that read as RFC 3339 compare as instants
// and rank above those that do not, which compare as text; an entry without
// a time ranks last.
struct EntryTime {
  int tier = 0;  // 2: an instant, 1: other text, 0: none
  UtcTime instant{};
  std::string text;

  explicit EntryTime(std::string t) : text(std::move(t)) {
    if (text.empty()) return;
    if (auto parsed = parse_rfc3339(text)) {
      tier = 2;
      instant = *parsed;
    } else {
      tier = 1;
    }
  }
  bool newer_than(const EntryTime& other) const {
    if (tier != other.tier) return tier > other.tier;
    if (tier == 2) return instant > other.instant;
    return text > other.text;
  }
};

// Owners whose sessions the key's window may load: its own keys (same window
// prefix) and the workflow keys.
bool loadable_by(const std::string& owner, const std::string& key) {
  if (owner == key || is_workflow_key(owner)) return true;
  auto colon = key.find(':');
  return colon != std::string::npos &&
         owner.starts_with(std::string_view(key).substr(0, colon + 1));
}

bool owned_by_window(const AcpState& state, const std::string& key, const std::string& target) {
  std::lock_guard lock(state.ownership->mutex);
  for (const auto& [owner, ids] : state.ownership->value) {
    if (ids.contains(target) && loadable_by(owner, key)) return true;
  }
  return false;
}

}  // namespace

// ---- prompt, cancel, shutdown, liveness ----

asio::awaitable<VoidResult> acp_send_prompt_impl(AcpState state, proto::ops::AcpSendPrompt request,
                                                 StreamTurn turn) {
  if (find_session(state, request.session_key)) {
    // Noted before the turn's first event: a window whose call lost its
    // link learns from the resume that the prompt got here.
    std::lock_guard lock(state.backlogs->mutex);
    if (auto it = state.backlogs->value.find(request.session_key);
        it != state.backlogs->value.end())
      it->second->prompted();
  }
  return ask_session<AcpCmdPrompt>(std::move(state), std::move(request.session_key),
                                   std::move(request.message), std::move(turn));
}

asio::awaitable<VoidResult> acp_cancel_impl(AcpState state, std::string session_key,
                                            StreamTurn turn) {
  auto ref = find_session(state, session_key);
  if (!ref) co_return VoidResult{};
  AcpCmd cmd = AcpCmdCancel{ref->session_id};
  co_await ref->cmd_tx.async_send(std::move(cmd));  // a closed channel: nothing to cancel
  turn.done();
  co_return VoidResult{};
}

asio::awaitable<VoidResult> acp_shutdown_impl(AcpState state, std::string session_key) {
  {
    // Nobody asks for what a session ended on purpose sent.
    std::lock_guard lock(state.backlogs->mutex);
    state.backlogs->value.erase(session_key);
  }
  // A start still in progress ends too, with its agent.
  auto ending = end_session(state, session_key);
  std::optional<std::string> ended = co_await std::move(ending);
  // The window closed this chat on purpose: its record goes, so the file
  // keeps only what a window can still reopen (chats left open when a
  // window or the app ended, earlier sessions they loaded).
  if (ended) {
    auto forgetting = async_forget_ownership(state.ownership, session_key, *ended);
    (void)co_await std::move(forgetting);  // the log says what was not saved
  }
  co_return VoidResult{};
}

asio::awaitable<Result<base::AgentResumeReply>> acp_resume_impl(AcpState state,
                                                                std::string session_key,
                                                                std::uint64_t from) {
  base::AgentResumeReply reply;
  std::shared_ptr<base::EventBacklog> backlog;
  {
    std::lock_guard lock(state.backlogs->mutex);
    if (auto it = state.backlogs->value.find(session_key); it != state.backlogs->value.end())
      backlog = it->second;
  }
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->value.find(session_key);
    reply.active = it != state.sessions->value.end() && !it->second.cmd_tx.is_closed();
  }
  if (backlog) {
    reply.known = true;
    reply.kept = backlog->since(from);
  }
  if (reply.active) {
    std::lock_guard lock(state.pending_permissions->mutex);
    if (auto it = state.pending_permissions->value.find(session_key);
        it != state.pending_permissions->value.end()) {
      for (const PendingPermission& pending : it->second) {
        if (pending.seq) reply.questions.push_back(pending.question);
      }
    }
  }
  co_return reply;
}

asio::awaitable<Result<bool>> acp_is_active_impl(AcpState state, std::string session_key) {
  // A session whose agent has ended has a closed channel.
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(session_key);
  co_return it != state.sessions->value.end() && !it->second.cmd_tx.is_closed();
}

asio::awaitable<VoidResult> acp_on_agent_updated_impl(AcpState state, std::string agent_id) {
  const std::string nested = agent_id + "::";
  auto of_agent = [&](const std::string& key) {
    auto colon = key.find(':');
    std::string_view agent_part = colon == std::string::npos
                                      ? std::string_view(key)
                                      : std::string_view(key).substr(colon + 1);
    return agent_part == agent_id || agent_part.starts_with(nested);
  };
  stop_starts(state, of_agent);
  std::vector<AcpHandle> removed;
  {
    std::lock_guard lock(state.sessions->mutex);
    auto& sessions = state.sessions->value;
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (of_agent(it->first)) {
        removed.push_back(std::move(it->second));
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& handle : removed) co_await shut_down_handle(std::move(handle));
  co_return VoidResult{};
}

// ---- modes and permission answers ----

asio::awaitable<VoidResult> acp_set_mode_impl(AcpState state, proto::ops::AcpSetMode request,
                                              StreamTurn turn) {
  return ask_session<AcpCmdSetMode>(std::move(state), std::move(request.session_key),
                                    std::move(request.mode_id), std::move(turn));
}

asio::awaitable<VoidResult> acp_set_mode_all_impl(AcpState state,
                                                  proto::ops::AcpSetModeAll request) {
  const std::string& window_prefix = request.window_prefix;
  const std::string& mode_id = request.mode_id;
  struct Target {
    std::string key;
    SessionRef ref;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(state.sessions->mutex);
    for (const auto& [key, handle] : state.sessions->value) {
      if (!key.starts_with(window_prefix) || handle.cmd_tx.is_closed()) continue;
      targets.push_back(
          Target{key, SessionRef{handle.cmd_tx, handle.session_id, handle.generation}});
    }
  }
  std::vector<std::string> failures;
  for (auto& target : targets) {
    auto [tx, rx] = make_oneshot<VoidResult>();
    AcpCmd cmd = AcpCmdSetMode{target.ref.session_id, mode_id, std::move(tx)};
    if (!co_await target.ref.cmd_tx.async_send(std::move(cmd))) {
      failures.push_back(target.key + ": channel closed");
      continue;
    }
    Result<VoidResult> reply = co_await rx.recv();
    if (!reply) {
      failures.push_back(target.key + ": dropped");
    } else if (!*reply) {
      failures.push_back(target.key + ": " + reply->error());
    }
  }
  if (!failures.empty()) {
    std::string line = "[acp_set_mode_all] errors: " + debug_string_list(failures) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  co_return VoidResult{};
}

asio::awaitable<Result<json>> acp_get_session_modes_impl(AcpState state, std::string session_key) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(session_key);
  if (it == state.sessions->value.end() || it->second.cmd_tx.is_closed()) co_return nullptr;
  const json& meta = it->second.init_result;
  if (!meta.is_object()) co_return nullptr;
  auto modes = meta.find("modes");
  co_return modes == meta.end() ? json(nullptr) : *modes;
}

asio::awaitable<Result<json>> acp_get_any_session_modes_impl(AcpState state,
                                                             std::string window_prefix) {
  std::lock_guard lock(state.sessions->mutex);
  for (const auto& [key, handle] : state.sessions->value) {
    if (!key.starts_with(window_prefix) || handle.cmd_tx.is_closed()) continue;
    if (!handle.init_result.is_object()) continue;
    auto modes = handle.init_result.find("modes");
    if (modes != handle.init_result.end()) co_return *modes;
  }
  co_return nullptr;
}

asio::awaitable<VoidResult> acp_answer_permission_impl(AcpState state,
                                                       proto::ops::AcpAnswerPermission request) {
  co_return answer_permission(state.pending_permissions, request.session_key, request.option_id);
}

// ---- configuration options, model, metadata ----

asio::awaitable<Result<json>> acp_set_config_impl(AcpState state, proto::ops::AcpSetConfig request,
                                                  StreamTurn turn) {
  auto ref = find_session(state, request.session_key);
  if (!ref) co_return Err(kNotInitialized);
  auto setting = set_config_option(state, request.session_key, *ref, std::move(request.config_id),
                                   std::move(request.value), std::move(turn));
  Result<json> reply = co_await std::move(setting);
  co_return reply;
}

// The session's next command waits for the model's answer (bounded), since
// a refused model is set as an option instead, before it.
asio::awaitable<Result<json>> acp_set_session_model_impl(AcpState state,
                                                         proto::ops::AcpSetSessionModel request,
                                                         StreamTurn turn) {
  auto ref = find_session(state, request.session_key);
  if (!ref) co_return Err(kNotInitialized);
  VoidResult model_reply;
  {
    auto [tx, rx] = make_oneshot<VoidResult>();
    AcpCmd cmd = AcpCmdSetModel{ref->session_id, request.value, std::move(tx)};
    if (!co_await ref->cmd_tx.async_send(std::move(cmd))) co_return Err(kChannelClosed);
    Result<VoidResult> reply = co_await rx.recv();
    if (!reply) co_return Err(kDroppedChannel);
    model_reply = std::move(*reply);
  }
  if (model_reply) co_return json(nullptr);
  // The agent refused the model request: set the model as an option instead.
  auto setting = set_config_option(state, request.session_key, *ref, std::move(request.config_id),
                                   std::move(request.value), std::move(turn));
  Result<json> fallback = co_await std::move(setting);
  co_return fallback;
}

asio::awaitable<Result<json>> acp_get_session_meta_impl(AcpState state, std::string session_key) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(session_key);
  if (it == state.sessions->value.end() || it->second.cmd_tx.is_closed()) co_return nullptr;
  json meta = it->second.init_result;
  if (meta.is_object()) meta["sessionId"] = it->second.session_id;
  co_return meta;
}

// ---- session lists ----

asio::awaitable<Result<json>> acp_list_sessions_impl(AcpState state,
                                                     proto::ops::AcpListSessions request) {
  auto ref = find_session(state, request.session_key);
  if (!ref) co_return Err(kNotInitialized);
  Result<json> reply =
      co_await list_sessions(std::move(ref->cmd_tx), std::move(request.cwd), kDroppedChannel);
  if (!reply) co_return reply;
  if (!reply->is_array()) co_return reply;
  const std::set<std::string> owned = owned_ids(state.ownership, request.session_key);
  json kept = json::array();
  for (auto& entry : *reply) {
    if (owned.contains(entry_id(entry))) kept.push_back(std::move(entry));
  }
  co_return kept;
}

asio::awaitable<Result<json>> acp_find_latest_session_impl(
    AcpState state, proto::ops::AcpFindLatestSession request) {
  auto ref = find_session(state, request.session_key);
  if (!ref) co_return Err(kNotInitialized);
  Result<json> reply = co_await list_sessions(ref->cmd_tx, std::move(request.cwd), kDropped);
  if (!reply) co_return reply;
  const std::set<std::string> owned = owned_ids(state.ownership, request.session_key);
  if (!reply->is_array()) co_return json(nullptr);
  std::optional<std::string> best_id;
  std::optional<EntryTime> best_time;
  for (const auto& entry : *reply) {
    std::string id = entry_id(entry);
    if (!owned.contains(id) || id == ref->session_id) continue;
    EntryTime time(entry_text(entry, "updatedAt", "updated_at"));
    // Strictly newer only: among equals the agent's first stays.
    if (!best_time || time.newer_than(*best_time)) {
      best_id = std::move(id);
      best_time = std::move(time);
    }
  }
  co_return best_id ? json(*best_id) : json(nullptr);
}

// ---- loading an earlier session ----

asio::awaitable<Result<bool>> acp_can_resume_impl(AcpState state, std::string session_key) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(session_key);
  co_return it != state.sessions->value.end() && it->second.can_resume;
}

asio::awaitable<Result<json>> acp_load_session_impl(AcpState state, base::EventSink sink,
                                                    proto::ops::AcpLoadSession request) {
  const std::string& session_key = request.session_key;
  const std::string& target_session_id = request.target_session_id;
  auto ref = find_session(state, session_key);
  if (!ref) co_return Err(kNotInitialized);
  if (!owned_by_window(state, session_key, target_session_id)) {
    co_return Err("Session not owned by this window");
  }
  auto [tx, rx] = make_oneshot<LoadSessionAnswer>();
  AcpCmd cmd = AcpCmdLoadSession{target_session_id, std::move(request.cwd), std::move(tx)};
  if (!co_await ref->cmd_tx.async_send(std::move(cmd))) co_return Err(kChannelClosed);
  auto answer = co_await rx.recv();
  if (!answer) co_return Err(kDropped);
  Result<json> reply = std::move(answer->result);
  if (!reply) {
    // The agent no longer has the session: nothing of the record can be
    // reopened any more.
    if (answer->unknown_session) {
      auto forgetting = async_forget_ownership(state.ownership, session_key, target_session_id);
      (void)co_await std::move(forgetting);  // the log says what was not saved
    }
    co_return reply;
  }
  update_same_handle(state, session_key, ref->generation, [&](AcpHandle& handle) {
    handle.session_id = target_session_id;
    handle.init_result = *reply;
  });
  auto recording = async_record_ownership(state.ownership, session_key, target_session_id);
  if (VoidResult recorded = co_await std::move(recording); !recorded)
    report_ownership_not_saved(sink, session_key, recorded.error());
  co_return reply;
}

}  // namespace velkor::acp
