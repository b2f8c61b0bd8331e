// AcpState: the process's registry of agent sessions, shared by copy (every
// field is a shared handle, so copies see the same maps and channel). Also
// the types that travel between the session commands and a session thread:
// `AcpHandle`, `AcpCmd` and `AcpStreamEvent`.
//
// Maps are behind plain mutexes held only for short sections without any
// wait inside (copy what you need, unlock, then await); so they may be used
// from any thread, the GUI thread included.
//
// Ownership (which agent sessions this application created under which
// session key) is persisted in session_ownership.json in the configuration
// directory, mode 0600, which every process of the user changes in place
// (below); an entry goes when its session is shut down, or when its agent
// answers a load that it has no such session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/turn_data.h"
#include "base/event_backlog.h"
#include "base/event_sink.h"
#include "model/usage.h"
#include "util/async_mutex.h"
#include "util/broadcast.h"
#include "util/channel.h"
#include "util/oneshot.h"
#include "util/result.h"

namespace velkor::acp {

// Commands to one session thread. Every reply travels on a one-shot channel
// the sender creates; a closed reply channel means the session is gone. Build a command in a named
// variable before `co_await`ing its send (see "g++ 12 and co_await" in the README).
struct AcpCmdPrompt {
  std::string session_id;
  std::string text;
  OneshotSender<VoidResult> reply;
};
struct AcpCmdCancel {
  std::string session_id;
};
struct AcpCmdSetMode {
  std::string session_id;
  std::string mode_id;
  OneshotSender<VoidResult> reply;  // always success once the agent answered
};
struct AcpCmdSetConfigOption {
  std::string session_id;
  std::string config_id;
  std::string value;
  OneshotSender<Result<nlohmann::json>> reply;
};
struct AcpCmdListSessions {
  std::string cwd;
  OneshotSender<Result<nlohmann::json>> reply;
};
// A load's answer: the session's metadata, or the error and whether the
// agent said it has no such session (it can no longer be loaded).
struct LoadSessionAnswer {
  Result<nlohmann::json> result;
  bool unknown_session = false;
};
struct AcpCmdLoadSession {
  std::string session_id;
  std::string cwd;
  OneshotSender<LoadSessionAnswer> reply;
};
struct AcpCmdSetModel {
  std::string session_id;
  std::string model_id;
  OneshotSender<VoidResult> reply;
};
struct AcpCmdShutdown {};

using AcpCmd = std::variant<AcpCmdPrompt, AcpCmdCancel, AcpCmdSetMode, AcpCmdSetConfigOption,
                            AcpCmdListSessions, AcpCmdLoadSession, AcpCmdSetModel, AcpCmdShutdown>;
using AcpCmdSender = ChannelSender<AcpCmd>;
using AcpCmdReceiver = ChannelReceiver<AcpCmd>;
inline constexpr std::size_t kAcpCmdCapacity = 32;

// Streamed agent text and disconnect notices for listeners in the process.
// A chunk with empty text and done true marks the end of a turn.
struct AcpStreamChunk {
  std::string session_key;
  std::string text;
  bool done = false;
  bool operator==(const AcpStreamChunk&) const = default;
};
struct AcpStreamDisconnected {
  std::string session_key;
  bool operator==(const AcpStreamDisconnected&) const = default;
};
using AcpStreamEvent = std::variant<AcpStreamChunk, AcpStreamDisconnected>;
using AcpStreamSender = Broadcast<AcpStreamEvent>;
inline constexpr std::size_t kAcpStreamCapacity = 1024;

// One live session: the way to reach its thread, and what it was made with.
struct AcpHandle {
  AcpCmdSender cmd_tx;
  std::string session_id{};
  nlohmann::json init_result{};
  SharedTurnData turn_data{};
  std::string cwd{};
  std::optional<std::string> provider{};
  std::optional<std::string> bin_name{};
  std::uint32_t pid = 0;
  bool can_resume = false;
  // Unique per inserted handle (`next_handle_generation`): a reply that
  // arrives after the key's session was replaced updates nothing.
  std::uint64_t generation = 0;
};

// A fresh handle generation, unique in the process; never 0.
std::uint64_t next_handle_generation();

// What a caller copies from a session's handle under the registry lock, to
// reach the session once the lock is let go.
struct SessionRef {
  AcpCmdSender cmd_tx;
  std::string session_id;
  std::uint64_t generation = 0;
};

// What a permission question receives: the chosen option id, or none when
// the turn was cancelled (the protocol's "cancelled" outcome).
using PermissionAnswer = std::optional<std::string>;

// A permission question waiting for the user. One session may have several
// at once; each keeps its own entry, in the order they were asked. `owner`
// is the asking session's instance (`next_session_instance`): a session's
// entries go when its turn is cancelled or when the session ends, so an
// answer never lands on a question of a session that is gone.
struct PendingPermission {
  std::uint64_t id = 0;  // unique in the process
  std::vector<std::string> option_ids;
  std::shared_ptr<OneshotSender<PermissionAnswer>> answer;
  std::uint64_t owner = 0;
  // In the daemon, once the question has gone out: its event's payload and
  // number, so that a window whose link dropped is asked again.
  std::optional<std::uint64_t> seq{};
  nlohmann::json question{};
};
using PendingPermissions = Shared<std::map<std::string, std::vector<PendingPermission>>>;

// A fresh session instance id, unique in the process; never 0. Each session
// thread takes one for the permission questions its agent asks.
std::uint64_t next_session_instance();

// The error of a launch that was called off.
inline constexpr const char* kStartStopped = "The agent's start was stopped";

// Whether a piece of work was called off, as the work and those who may
// call it off share it. Thread-safe.
class StopMark {
 public:
  bool stopped() const;

 protected:
  mutable std::mutex mutex_;
  bool stopped_ = false;
};

// A launch in progress, shared by the session thread that starts the agent
// and the commands that may call the start off (`acp_shutdown`, a closing
// window).
class AgentStart : public StopMark {
 public:
  // The session thread, once the agent runs: records its pid. False when
  // the start was called off already; the caller then ends the agent.
  bool started(std::uint32_t pid);
  // Calls the start off: the agent's whole process group is killed now, or
  // as soon as it is spawned. The launch then fails at once.
  void stop();

 private:
  std::uint32_t pid_ = 0;
};

// A window's interactive coordinator run as its stop sees it, shared by the
// run and `acp_stop_orchestration`.
class InteractiveRunStop : public StopMark {
 public:
  // No further turn is taken. The stop announces the window's end.
  void stop();
  // The run at its end: true when it was not stopped, so that the run
  // announces its own end (exactly one "interactive:done" either way).
  bool finish();

 private:
  bool finished_ = false;
};

using OwnershipMap = std::map<std::string, std::set<std::string>>;
using SharedOwnership = Shared<OwnershipMap>;

inline constexpr std::chrono::seconds kCoordinatorAnswerLimit{180};

// How long the daemon keeps the backlog of a window agent session that
// ended, for its window's return.
inline constexpr std::chrono::milliseconds kEndedBacklogKeep = std::chrono::hours{1};

struct AcpState {
  Shared<std::map<std::string, AcpHandle>> sessions =
      make_shared_locked<std::map<std::string, AcpHandle>>();
  Shared<std::vector<std::uint32_t>> child_pids = make_shared_locked<std::vector<std::uint32_t>>();
  PendingPermissions pending_permissions =
      make_shared_locked<std::map<std::string, std::vector<PendingPermission>>>();
  SharedOwnership ownership;
  AcpStreamSender stream_tx{kAcpStreamCapacity};
  // One routing step at a time per window label (entries are kept).
  Shared<std::map<std::string, std::shared_ptr<AsyncMutex>>> routing_locks =
      make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>();
  Shared<std::map<std::string, std::vector<std::string>>> handoff_memory =
      make_shared_locked<std::map<std::string, std::vector<std::string>>>();
  Shared<std::map<std::string, std::string>> original_intents =
      make_shared_locked<std::map<std::string, std::string>>();
  // One session creation at a time per session key: the lock of a key while
  // a creation holds or awaits it (entries go when nobody holds them).
  using CreationLocks = Shared<std::map<std::string, std::shared_ptr<AsyncMutex>>>;
  CreationLocks creation_locks =
      make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>();
  // The interactive coordinator runs of each window label, while they run.
  Shared<std::multimap<std::string, std::shared_ptr<InteractiveRunStop>>> interactive_runs =
      make_shared_locked<std::multimap<std::string, std::shared_ptr<InteractiveRunStop>>>();
  // The launch in progress under a session key, while it runs.
  Shared<std::map<std::string, std::shared_ptr<AgentStart>>> starts =
      make_shared_locked<std::map<std::string, std::shared_ptr<AgentStart>>>();
  // One unattended agent turn at a time per session key (held through
  // acp/key_lock.h for the whole turn; entries go when nobody holds them).
  CreationLocks turn_locks =
      make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>();
  // Set by the daemon (before the state is copied): each window agent
  // session's events are numbered and kept in `backlogs`.
  bool keeps_backlogs = false;
  // In the daemon, the recent events of each window agent session, by key
  // (base/event_backlog.h): kept past the session's end, so that a window
  // that comes back hears how it ended (see `numbered_session_sink`).
  Shared<std::map<std::string, std::shared_ptr<base::EventBacklog>>> backlogs =
      make_shared_locked<std::map<std::string, std::shared_ptr<base::EventBacklog>>>();
  // How long the backlog of a session that ended stays.
  std::chrono::milliseconds ended_backlog_keep = kEndedBacklogKeep;
  // The desktop's usage map, where every session this state starts records
  // the usage its agent reports (chat, coordinator, refiner and workflow
  // sessions alike); none in the daemon, which records nothing.
  std::shared_ptr<model::WorkflowUsageMap> usage_map;

  // Loads the ownership record from disk; never fails.
  AcpState();

  // How long a routing step waits for the coordinator's answer; tests
  // shorten it.
  std::chrono::seconds coordinator_answer_limit = kCoordinatorAnswerLimit;
};

// The sink a window's agent session `key` emits through: where the state
// keeps backlogs (the daemon), one that numbers its events into a fresh
// backlog kept under the key (replacing the backlog of an earlier session
// there); `sink` itself for a workflow session and elsewhere. Backlogs of
// sessions that ended are let go once many are kept, and each some time
// after its session ended (`let_backlog_go_after_end`).
base::EventSink numbered_session_sink(const AcpState& state, const std::string& key,
                                      const base::EventSink& sink);
// Keeps the backlog `numbered_session_sink` made under `key` until its
// session has ended `state.ended_backlog_keep` ago, then lets it go; ends
// at once when another backlog took the key or none is there.
boost::asio::awaitable<void> let_backlog_go_after_end(AcpState state, std::string key);
// Lets the backlog under `key` go when no session holds the key: a start
// that failed leaves nothing a window could come back to.
void forget_backlog_without_session(const AcpState& state, const std::string& key);

// The session under `key`, when the state has one.
std::optional<SessionRef> find_session(const AcpState& state, const std::string& key);

// Answers the oldest waiting permission question of `session_key` that
// offered `option_id`. Questions whose asker stopped waiting are skipped
// and forgotten. Fails when no question of the key waits (none was asked,
// it was answered or its wait ended): an answer that reaches nobody is
// never reported as given; fails too, leaving the questions waiting, when
// none of them offered that option.
VoidResult answer_permission(const PendingPermissions& pending, const std::string& session_key,
                             const std::string& option_id);

// Answers every question that session instance `owner` (registered under
// `session_key`) is waiting on with the "cancelled" outcome, and forgets
// them: what a cancelled turn owes its agent.
void cancel_permissions(const PendingPermissions& pending, const std::string& session_key,
                        std::uint64_t owner);

// Forgets every question of session instance `owner` without an answer:
// the session has ended.
void forget_permissions(const PendingPermissions& pending, const std::string& session_key,
                        std::uint64_t owner);

// session_ownership.json in the configuration directory, shared by every
// process of the user: a change is applied to the file as it is now under
// the lock they all take (update_file, util/atomic_file.h, bounded by
// kSharedLockWait), and the map in memory becomes what the file then holds,
// other processes' records included. A change that could not be saved still
// applies to the map in memory and is the error (naming the file, or the
// lock and its holder). The start-up read takes no lock: the file is only
// ever replaced whole.
OwnershipMap load_ownership_from_disk();
VoidResult record_ownership(const SharedOwnership& ownership, const std::string& session_key,
                            const std::string& session_id);
// Drops one id of a key (the key too once it has none): the session it
// names was shut down.
VoidResult forget_ownership(const SharedOwnership& ownership, const std::string& session_key,
                            const std::string& session_id);
// The same for coroutines: the locks are waited for on timers, never
// holding a runtime thread.
boost::asio::awaitable<VoidResult> async_record_ownership(SharedOwnership ownership,
                                                          std::string session_key,
                                                          std::string session_id);
boost::asio::awaitable<VoidResult> async_forget_ownership(SharedOwnership ownership,
                                                          std::string session_key,
                                                          std::string session_id);
std::set<std::string> owned_ids(const SharedOwnership& ownership, const std::string& session_key);

// Tells the page that the chat under `session_key` runs but its record
// could not be saved (`why`), so it cannot be reopened after a restart: an
// "acp:agent-error" event.
void report_ownership_not_saved(const base::EventSink& sink, const std::string& session_key,
                                const std::string& why);

}  // namespace velkor::acp
