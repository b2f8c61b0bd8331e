/*
 * Starts, stops and resets the coordinator agent of a window. A start picks the agent's
 * definition, builds the runner's inputs, launches the agent and records the ownership of its
 * session. A stop first ends what could begin new work, then cancels the window's other sessions,
 * ends the coordinator and last sends an event. The shared maps have a mutex each, which is held
 * for a short block and released before any co_await here. Session keys begin with the window
 * label and a colon, and the stop relies on that to find them.
 */
#include "acp/coordinator_session.h"

#include <filesystem>
#include <utility>
#include <vector>

#include "acp/coordinator_definition.h"
#include "acp/runner.h"
#include "acp/session_init.h"
#include "acp/session_meta.h"
#include "agents/storage.h"
#include "util/logging.h"
#include "util/project_file.h"

namespace velkor::acp {

namespace {

namespace asio = boost::asio;

// A blank value counts as none; any other is kept exactly as given.
std::optional<std::string> given(const std::optional<std::string>& value) {
  return is_given(value) ? value : std::nullopt;
}

// Gives the project's file if it can be read and parsed, the built-in definition if the file is
// missing or a link, and an empty one otherwise. An empty one does not prevent the start:
// acp_init_coordinator_impl then takes the built-in prompt.
agents::MdConfig coordinator_definition(const std::string& cwd) {
  // Read beneath the project: a link on the way or at the file is skipped
  // (the log says so), as no file there.
  const ProjectFile file{cwd, std::filesystem::path(".claude") / "agents" / "co-ordinator.md"};
  auto read = read_project_file(file);
  if (!read && read.error().link()) {
    log::logger("ACP").warn("not reading {}: {}", file.path().string(), read.error().reason);
  }
  if (!read && (read.error().missing() || read.error().link())) {
    return agents::parse_md_config_str(builtin_coordinator_definition());
  }
  // A file that cannot be read as an agent file gives an empty definition.
  if (!read) return agents::MdConfig{};
  auto parsed = agents::parse_md_config_bytes(file.path(), std::move(*read));
  return parsed ? std::move(*parsed) : agents::MdConfig{};
}

}  // namespace

std::string coordinator_key(const std::string& window_label) {
  return window_label + ":co-ordinator";
}

std::string interactive_key_prefix(const std::string& window_label) {
  return window_label + ":interactive-";
}

// The locks are taken one after the other, not nested, so no lock order arises. Between the blocks
// another thread may find the handoff memory gone and the intent still there.
void clear_window_memory(const AcpState& state, const std::string& window_label) {
  {
    std::lock_guard lock(state.handoff_memory->mutex);
    state.handoff_memory->value.erase(window_label);
  }
  {
    std::lock_guard lock(state.original_intents->mutex);
    state.original_intents->value.erase(window_label);
  }
}

asio::awaitable<VoidResult> acp_init_coordinator_impl(AcpState state, base::EventSink sink,
                                                      proto::ops::AcpInitCoordinator request) {
  // These refer into request, which the coroutine frame owns, so they stay valid across the
  // awaits.
  const std::string& cwd = request.cwd;
  const std::optional<std::string>& bin_name = request.bin_name;
  const std::optional<std::string>& model = request.model;
  const std::string key = coordinator_key(request.window_label);
  {
    // An entry with an open channel means a running coordinator, so a repeated start succeeds
    // without a second agent. An entry with a closed channel does not block a new start.
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->value.find(key);
    if (it != state.sessions->value.end() && !it->second.cmd_tx.is_closed()) co_return VoidResult{};
  }

  agents::MdConfig definition = coordinator_definition(cwd);
  std::string system_prompt = definition.system_prompt
                                  ? *definition.system_prompt
                                  : extract_md_body(builtin_coordinator_definition());
  std::optional<std::string> bin = given(bin_name);

  AcpRunnerInputs inputs{.sink = numbered_session_sink(state, key, sink),
                         .stream_tx = state.stream_tx,
                         .cwd = cwd,
                         .model = given(model),
                         .system_prompt = std::move(system_prompt),
                         .allowed_tools = std::move(definition.allowed_tools),
                         .auto_approve_tools = std::move(definition.auto_approve_tools),
                         .session_key = key,
                         .pending_permissions = state.pending_permissions,
                         .system_prompt_mode = "replace",
                         .bin_name = bin,
                         .provider = std::nullopt,
                         .web_search = std::nullopt,
                         .child_pids = state.child_pids,
                         .usage_map = state.usage_map,
                         .timing = {}};
  // Registered as a start, so that a stop or a shutdown of the key ends it
  // and its agent.
  auto make_handle = [&](const AcpSpawnResult& launched) {
    return AcpHandle{launched.cmd_tx,
                     launched.session_id,
                     launched.init_result,
                     launched.turn_data,
                     cwd,
                     std::nullopt,
                     bin,
                     launched.pid,
                     launched.can_resume,
                     next_handle_generation()};
  };
  auto launching = start_registered_session(state, key, std::move(inputs),
                                            std::make_shared<RealAcpRunner>(), make_handle);
  Result<AcpSpawnResult> spawned = co_await std::move(launching);
  if (!spawned) co_return Err(spawned.error());
  // The agent is already running, so a failure to save the ownership is reported through the sink
  // and the start still succeeds.
  auto recording = async_record_ownership(state.ownership, key, spawned->session_id);
  if (VoidResult recorded = co_await std::move(recording); !recorded)
    report_ownership_not_saved(sink, key, recorded.error());
  co_return VoidResult{};
}

asio::awaitable<VoidResult> acp_stop_orchestration_impl(AcpState state, base::EventSink sink,
                                                        std::string window_label) {
  const std::string prefix = window_label + ":";
  const std::string key = coordinator_key(window_label);
  const std::string run_prefix = interactive_key_prefix(window_label);

  // The window's interactive run takes no further turn, and its starts and
  // the coordinator's start in progress end with their agents.
  {
    std::lock_guard lock(state.interactive_runs->mutex);
    auto [first, last] = state.interactive_runs->value.equal_range(window_label);
    for (auto it = first; it != last; ++it) it->second->stop();
  }
  // For "main" this matches "main:co-ordinator" and "main:interactive-1" but not "main:chat",
  // whose start goes on.
  stop_starts(state, [&](const std::string& k) { return k == key || k.starts_with(run_prefix); });

  struct Target {
    AcpCmdSender cmd_tx;
    std::string session_id;
  };
  // The senders are copied out under the lock and used after it, because a mutex must not stay
  // locked across a co_await, where the coroutine may resume on another thread.
  std::vector<Target> others;
  {
    std::lock_guard lock(state.sessions->mutex);
    for (const auto& [session_key, handle] : state.sessions->value) {
      // The colon in the prefix keeps "main" from matching "main2:chat". The coordinator is left
      // out because it is ended below, not just cancelled.
      if (session_key.starts_with(prefix) && session_key != key) {
        others.push_back({handle.cmd_tx, handle.session_id});
      }
    }
  }
  for (Target& target : others) {
    // A closed channel (the session has ended) is no failure here.
    AcpCmd cancel = AcpCmdCancel{target.session_id};
    co_await target.cmd_tx.async_send(std::move(cancel));
  }
  others.clear();

  auto ending = end_session(state, key);
  co_await std::move(ending);

  // Cleared before the event goes out, so a listener that reacts to it does not find the old
  // memory.
  clear_window_memory(state, window_label);
  nlohmann::ordered_json payload;
  payload["windowLabel"] = window_label;
  sink.emit_json("interactive:done", std::move(payload));
  co_return VoidResult{};
}

// Forgets the handoff memory and the original intent alone; sessions and runs are left as they
// are.
asio::awaitable<VoidResult> acp_reset_orchestration_impl(AcpState state, std::string window_label) {
  clear_window_memory(state, window_label);
  co_return VoidResult{};
}

}  // namespace velkor::acp
