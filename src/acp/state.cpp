#include "acp/state.h"

#include <signal.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/session_key.h"
#include "base/app_dirs.h"
#include "util/atomic_file.h"
#include "util/component_logger.h"
#include "util/file_read.h"
#include "util/keep_aside.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

void to_json(json& j, const PlanEntryPayload& e) {
  j = json{{"content", e.content}, {"status", e.status}, {"priority", e.priority}};
}

namespace {

std::filesystem::path ownership_path() { return base::config_dir() / "session_ownership.json"; }

}  // namespace

std::uint64_t next_handle_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

AcpState::AcpState() : ownership(make_shared_locked<OwnershipMap>(load_ownership_from_disk())) {}

bool StopMark::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool AgentStart::started(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  return !stopped_;
}

void AgentStart::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (pid_ != 0) kill_child_group(static_cast<pid_t>(pid_), SIGKILL);
}

void InteractiveRunStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool InteractiveRunStop::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  return !stopped_;
}

namespace {

// Backlogs kept at most before those of ended sessions are let go.
constexpr std::size_t kKeptBacklogs = 64;

}  // namespace

base::EventSink numbered_session_sink(const AcpState& state, const std::string& key,
                                      const base::EventSink& sink) {
  if (!state.keeps_backlogs || key.find(':') == std::string::npos || is_workflow_key(key))
    return sink;
  auto backlog = std::make_shared<base::EventBacklog>();
  std::set<std::string> live;
  {
    std::lock_guard lock(state.sessions->mutex);
    for (const auto& [name, handle] : state.sessions->value) live.insert(name);
  }
  {
    std::lock_guard lock(state.backlogs->mutex);
    auto& backlogs = state.backlogs->value;
    if (backlogs.size() >= kKeptBacklogs) {
      std::erase_if(backlogs, [&](const auto& entry) { return !live.contains(entry.first); });
    }
    backlogs.insert_or_assign(key, backlog);
  }
  return sink.numbered(std::move(backlog));
}

asio::awaitable<void> let_backlog_go_after_end(AcpState state, std::string key) {
  std::shared_ptr<base::EventBacklog> backlog;
  {
    std::lock_guard lock(state.backlogs->mutex);
    auto it = state.backlogs->value.find(key);
    if (it == state.backlogs->value.end()) co_return;
    backlog = it->second;
  }
  const auto keep = state.ended_backlog_keep;
  // Looked at a few times within `keep`, at most once a minute.
  const auto look = std::clamp<std::chrono::milliseconds>(keep / 4, std::chrono::milliseconds{10},
                                                          std::chrono::minutes{1});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(look);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    std::lock_guard lock(state.backlogs->mutex);
    auto it = state.backlogs->value.find(key);
    if (it == state.backlogs->value.end() || it->second != backlog) co_return;
    const auto ended = backlog->ended_at();
    if (ended && std::chrono::steady_clock::now() - *ended >= keep) {
      state.backlogs->value.erase(it);
      co_return;
    }
  }
}

void forget_backlog_without_session(const AcpState& state, const std::string& key) {
  {
    std::lock_guard lock(state.sessions->mutex);
    if (state.sessions->value.contains(key)) return;
  }
  std::lock_guard lock(state.backlogs->mutex);
  state.backlogs->value.erase(key);
}

std::optional<SessionRef> find_session(const AcpState& state, const std::string& key) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(key);
  if (it == state.sessions->value.end()) return std::nullopt;
  return SessionRef{it->second.cmd_tx, it->second.session_id, it->second.generation};
}

std::uint64_t next_session_instance() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

std::string no_open_question(const std::string& session_key) {
  return "No permission question of session '" + session_key + "' is waiting for an answer";
}

}  // namespace

VoidResult answer_permission(const PendingPermissions& pending, const std::string& session_key,
                             const std::string& option_id) {
  std::shared_ptr<OneshotSender<PermissionAnswer>> answer;
  {
    std::lock_guard lock(pending->mutex);
    auto it = pending->value.find(session_key);
    if (it == pending->value.end()) return Err(no_open_question(session_key));
    auto& waiting = it->second;
    // A question whose asker is gone (its session ended before it could
    // forget the entry) must not take the answer meant for a live one.
    std::erase_if(waiting,
                  [](const PendingPermission& p) { return !p.answer || p.answer->is_closed(); });
    if (waiting.empty()) {
      pending->value.erase(it);
      return Err(no_open_question(session_key));
    }
    auto match = std::find_if(waiting.begin(), waiting.end(), [&](const PendingPermission& p) {
      return std::find(p.option_ids.begin(), p.option_ids.end(), option_id) != p.option_ids.end();
    });
    if (match == waiting.end()) {
      return Err("Permission answer '" + option_id + "' is not one of the offered options");
    }
    answer = std::move(match->answer);
    waiting.erase(match);
    if (waiting.empty()) pending->value.erase(it);
  }
  // A question that stopped waiting meanwhile ignores the answer.
  std::move(*answer).send(option_id);
  return {};
}

namespace {

// Takes the entries of `owner` under `session_key` out of the map.
std::vector<PendingPermission> take_permissions(const PendingPermissions& pending,
                                                const std::string& session_key,
                                                std::uint64_t owner) {
  std::vector<PendingPermission> taken;
  std::lock_guard lock(pending->mutex);
  auto it = pending->value.find(session_key);
  if (it == pending->value.end()) return taken;
  auto& waiting = it->second;
  for (auto p = waiting.begin(); p != waiting.end();) {
    if (p->owner == owner) {
      taken.push_back(std::move(*p));
      p = waiting.erase(p);
    } else {
      ++p;
    }
  }
  if (waiting.empty()) pending->value.erase(it);
  return taken;
}

}  // namespace

void cancel_permissions(const PendingPermissions& pending, const std::string& session_key,
                        std::uint64_t owner) {
  for (auto& p : take_permissions(pending, session_key, owner)) {
    if (p.answer) std::move(*p.answer).send(PermissionAnswer{});
  }
}

void forget_permissions(const PendingPermissions& pending, const std::string& session_key,
                        std::uint64_t owner) {
  // The senders are dropped outside the lock; a waiter still there gets
  // "sender dropped" and falls back as for a time-out.
  auto taken = take_permissions(pending, session_key, owner);
  taken.clear();
}

namespace {

// The map in the file's text, or why it is not one.
Result<OwnershipMap> parse_ownership(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return Err(value.is_discarded() ? "not valid JSON" : "not a JSON object");
  OwnershipMap out;
  for (auto& [key, ids] : value.items()) {
    if (!ids.is_array()) return Err("not a list of session ids under " + key);
    auto& set = out[key];
    for (auto& id : ids) {
      if (!id.is_string()) return Err("not a list of session ids under " + key);
      set.insert(id.get<std::string>());
    }
  }
  return out;
}

}  // namespace

namespace {

json ownership_json(const OwnershipMap& map) {
  json value = json::object();
  for (const auto& [key, ids] : map)
    value[key] = json(std::vector<std::string>(ids.begin(), ids.end()));
  return value;
}

// The record as the file holds it now; unset when there is no usable file.
// An unreadable file is kept aside (under the lock, on the file as it is
// then) before a record may replace it; when it cannot be kept, the error.
Result<std::optional<OwnershipMap>> ownership_now(const std::filesystem::path& path,
                                                  const FileNow& now) {
  std::string reason;
  if (now.text) {
    auto map = parse_ownership(*now.text);
    if (map) return std::move(*map);
    reason = map.error();
  } else if (now.unreadable) {
    reason = *now.unreadable;
  } else {
    return std::nullopt;
  }
  if (auto kept = set_aside_unreadable(path, reason, "ownership"); !kept) return Err(kept.error());
  return std::nullopt;
}

const WriteOptions kOwnershipWrite{.mode = 0600, .enforce_mode = true};

using OwnershipChange = std::function<void(OwnershipMap&)>;

// Applies `change` to the record as the file holds it now (other processes
// of the user record into it too) and makes the result the map in memory,
// in the order the changes take the file. Without a usable file the change
// applies to the map in memory.
FileChange ownership_file_change(const SharedOwnership& ownership,
                                 const std::filesystem::path& path, std::shared_ptr<bool> applied,
                                 OwnershipChange change) {
  return [ownership, path, applied = std::move(applied),
          change = std::move(change)](const FileNow& now) -> Result<std::optional<std::string>> {
    auto found = ownership_now(path, now);
    if (!found) return Err(found.error());
    std::lock_guard lock(ownership->mutex);
    OwnershipMap result = found->value_or(ownership->value);
    change(result);
    ownership->value = result;
    *applied = true;
    return json_file_text(ownership_json(result));
  };
}

// After the update: a change that never reached the file still applies to
// the map in memory (this window keeps its chats until it ends); the log
// says what was not saved.
VoidResult ownership_changed(const SharedOwnership& ownership, const std::filesystem::path& path,
                             bool applied, const OwnershipChange& change, VoidResult written) {
  if (written) return written;
  log::component_logger<"ownership">().warn("failed to write {}: {}", lossy_utf8(path.native()),
                                            written.error());
  if (!applied) {
    std::lock_guard lock(ownership->mutex);
    change(ownership->value);
  }
  return written;
}

VoidResult change_ownership(const SharedOwnership& ownership, const OwnershipChange& change) {
  const auto path = ownership_path();
  auto applied = std::make_shared<bool>(false);
  auto written =
      update_file(path, ownership_file_change(ownership, path, applied, change), kOwnershipWrite);
  return ownership_changed(ownership, path, *applied, change, std::move(written));
}

// The same without holding a thread: the locks are waited for on timers.
asio::awaitable<VoidResult> async_change_ownership(SharedOwnership ownership,
                                                   OwnershipChange change) {
  const auto path = ownership_path();
  auto applied = std::make_shared<bool>(false);
  FileChange file_change = ownership_file_change(ownership, path, applied, change);
  auto updating = async_update_file(path, std::move(file_change), kOwnershipWrite);
  VoidResult written = co_await std::move(updating);
  co_return ownership_changed(ownership, path, *applied, change, std::move(written));
}

OwnershipChange recording(std::string session_key, std::string session_id) {
  return [session_key = std::move(session_key), session_id = std::move(session_id)](
             OwnershipMap& map) { map[session_key].insert(session_id); };
}

OwnershipChange forgetting(std::string session_key, std::string session_id) {
  return [session_key = std::move(session_key),
          session_id = std::move(session_id)](OwnershipMap& map) {
    auto it = map.find(session_key);
    if (it == map.end()) return;
    it->second.erase(session_id);
    if (it->second.empty()) map.erase(it);
  };
}

}  // namespace

OwnershipMap load_ownership_from_disk() {
  // Read as it is, without the writers' lock (the file is only ever
  // replaced whole): a start never waits for another process. A file that
  // cannot be used reads as empty here; the first change keeps it aside
  // under the lock before replacing it.
  auto text = read_file(ownership_path());
  if (!text) return {};
  auto map = parse_ownership(*text);
  return map ? std::move(*map) : OwnershipMap{};
}

VoidResult record_ownership(const SharedOwnership& ownership, const std::string& session_key,
                            const std::string& session_id) {
  return change_ownership(ownership, recording(session_key, session_id));
}

VoidResult forget_ownership(const SharedOwnership& ownership, const std::string& session_key,
                            const std::string& session_id) {
  return change_ownership(ownership, forgetting(session_key, session_id));
}

asio::awaitable<VoidResult> async_record_ownership(SharedOwnership ownership,
                                                   std::string session_key,
                                                   std::string session_id) {
  return async_change_ownership(std::move(ownership),
                                recording(std::move(session_key), std::move(session_id)));
}

asio::awaitable<VoidResult> async_forget_ownership(SharedOwnership ownership,
                                                   std::string session_key,
                                                   std::string session_id) {
  return async_change_ownership(std::move(ownership),
                                forgetting(std::move(session_key), std::move(session_id)));
}

void report_ownership_not_saved(const base::EventSink& sink, const std::string& session_key,
                                const std::string& why) {
  sink.emit_json("acp:agent-error",
                 nlohmann::ordered_json{{"sessionKey", session_key},
                                        {"message",
                                         "This chat was not saved as this window's and cannot be "
                                         "reopened after a restart: " +
                                             why}});
}

std::set<std::string> owned_ids(const SharedOwnership& ownership, const std::string& session_key) {
  std::lock_guard lock(ownership->mutex);
  auto it = ownership->value.find(session_key);
  return it == ownership->value.end() ? std::set<std::string>{} : it->second;
}

}  // namespace velkor::acp
