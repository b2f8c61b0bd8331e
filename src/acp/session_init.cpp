/*
 * Finds, launches, replaces and ends agent sessions, each held as an `AcpHandle` in the registry
 * under its resolved key. A request first tries to reuse an open handle; failing that, it takes
 * the key's creation lock, looks again, merges its settings with the config file's and launches
 * through the runner. During a launch the key is listed in `starts`, afterwards in `sessions`, and
 * the two overlap so that a concurrent stop meets one or the other. Handles are moved out of the
 * registry under its mutex, and waiting on their channels happens only after that mutex is
 * released.
 */
#include "acp/session_init.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/key_lock.h"
#include "acp/session_key.h"
#include "acp/session_meta.h"
#include "agents/sources.h"
#include "agents/storage.h"
#include "shell/app.h"
#include "util/json/debug_form.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/project_file.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void print_line(FILE* stream, const std::string& text) {
  // The newline is joined on first so that one write carries the whole line; the flush makes it
  // appear at once even when the stream is a pipe.
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// Turns a blank value into none, so that later code need only test for presence. A value that is
// not blank passes through untrimmed.
std::optional<std::string> given(const std::optional<std::string>& value) {
  return is_given(value) ? value : std::nullopt;
}

std::string default_cwd() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // An unset variable, or one that is not valid UTF-8, is passed over for the next name.
    if (value && is_valid_utf8(value)) return value;
  }
  return "/tmp";
}

json with_session_id(json metadata, const std::string& session_id) {
  // `metadata` is a copy, so the `init_result` stored in a handle stays as it was. The check
  // matters because indexing a JSON array or string by name throws, and null would silently turn
  // into an object.
  if (metadata.is_object()) metadata["sessionId"] = session_id;
  return metadata;
}

// Missing also covers a closed entry and, when replacing is not allowed, an open one that does not
// match; the caller then carries on towards a launch.
enum class Lookup { Missing, Reused, Replaced };

struct LookupOutcome {
  Lookup kind = Lookup::Missing;
  json result;                            // Reused
  const char* changed = nullptr;          // Replaced: the first item that differs
  std::optional<AcpHandle> to_shut_down;  // Replaced, when its channel had no room
};

// Looks the key up and either reuses the open entry, or takes a mismatching
// one out (sending Shutdown when the channel has room). A closed entry is
// left for the insert to replace.
LookupOutcome look_up(const AcpState& state, const std::string& key,
                      const std::optional<std::string>& cwd,
                      const std::optional<std::string>& provider,
                      const std::optional<std::string>& bin_name, bool may_replace) {
  LookupOutcome out;
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(key);
  if (it == state.sessions->value.end() || it->second.cmd_tx.is_closed()) return out;
  AcpHandle& handle = it->second;
  const bool cwd_ok = !cwd || *cwd == handle.cwd;
  // Absence is compared too, unlike for the cwd and the executable, where a request that gives
  // none accepts whatever the handle has. A session started with provider "x" is therefore not
  // reused by a request without a provider.
  const bool provider_ok = provider == handle.provider;
  const bool bin_ok = !bin_name || (handle.bin_name && *handle.bin_name == *bin_name);
  if (cwd_ok && provider_ok && bin_ok) {
    out.kind = Lookup::Reused;
    out.result = with_session_id(handle.init_result, handle.session_id);
    return out;
  }
  if (!may_replace) return out;
  out.changed = !cwd_ok ? "cwd" : !provider_ok ? "provider" : "bin_name";
  out.kind = Lookup::Replaced;
  // Moved out before the erase, which destroys the entry that `handle` refers to.
  AcpHandle old = std::move(handle);
  state.sessions->value.erase(it);
  AcpCmd shutdown = AcpCmdShutdown{};
  // The registry lock is held here, so the send must not wait. When the channel is full the handle
  // goes back to the caller, which awaits `shut_down_handle` once the lock is gone.
  if (old.cmd_tx.try_send(std::move(shutdown)) == SendStatus::Full) {
    out.to_shut_down = std::move(old);
  }
  return out;
}

std::vector<std::string> pick_tools(const char* name,
                                    std::optional<std::vector<std::string>> explicit_list,
                                    const std::vector<std::string>* from_config) {
  std::vector<std::string> explicit_tools = explicit_list.value_or(std::vector<std::string>{});
  print_line(stdout, std::string("[TOOLS-DEBUG] explicit ") + name +
                         " from caller: " + debug_string_list(explicit_tools));
  // An empty explicit list counts as none given: with [] from the caller and ["Read"] in the
  // config file the result is ["Read"].
  if (!explicit_tools.empty()) return explicit_tools;
  std::vector<std::string> fallback = from_config ? *from_config : std::vector<std::string>{};
  print_line(stdout, std::string("[TOOLS-DEBUG] falling back to md_config ") + name + ": " +
                         debug_string_list(fallback));
  return fallback;
}

// The session's config file: the one named, else the project's
// "system-prompt-and-tools.md" when it can be read.
Result<std::optional<agents::MdConfig>> session_md_config(
    const std::optional<std::string>& config_md, const std::string& work_dir) {
  if (is_given(config_md)) {
    // A file the caller named must parse, or the whole request fails. The project's default file
    // below is optional, and trouble with it only means a session without a config file.
    auto parsed = agents::parse_md_config(std::filesystem::path(*config_md));
    if (!parsed) return Err(parsed.error());
    return std::optional<agents::MdConfig>(std::move(*parsed));
  }
  // The project's file is read beneath it: a link there (at a key, say) is
  // never followed.
  const ProjectFile file{work_dir, "system-prompt-and-tools.md"};
  auto read = read_project_file(file);
  if (!read) {
    // Only a refused link is logged; other read failures, such as a project without this file,
    // pass silently.
    if (read.error().link()) {
      log::logger("ACP").warn("not reading {}: {}", file.path().string(), read.error().reason);
    }
    return std::optional<agents::MdConfig>();
  }
  auto parsed = agents::parse_md_config_bytes(file.path(), std::move(*read));
  if (parsed) return std::optional<agents::MdConfig>(std::move(*parsed));
  return std::optional<agents::MdConfig>();
}

// The caller's system prompt, else the config file's.
std::optional<std::string> session_system_prompt(const std::optional<std::string>& system_prompt,
                                                 const std::optional<agents::MdConfig>& md_config,
                                                 const base::EventSink& sink,
                                                 const std::string& work_dir) {
  if (is_given(system_prompt)) {
    // A prompt that names a file is read only from the project or the
    // agents directories.
    const shell::AppHandle* app = sink.app_handle();
    agents::PromptFileRules rules = agents::session_prompt_file_rules(
        work_dir, agents::get_predefined_agents_dir(app ? *app : shell::AppHandle{}));
    std::string text = agents::preprocess_system_prompt(*system_prompt, &rules);
    // A given prompt that comes out empty after preprocessing yields no prompt at all; the config
    // file's prompt is not used in its place.
    if (!text.empty()) return text;
    return std::nullopt;
  }
  if (md_config && md_config->system_prompt) return md_config->system_prompt;
  return std::nullopt;
}

// What the launch needs: the request's settings, with the config file's
// where the request gives none.
AcpRunnerInputs session_runner_inputs(proto::ops::AcpInitialize& request, const std::string& key,
                                      const std::string& work_dir,
                                      const std::optional<agents::MdConfig>& md_config,
                                      const AcpState& state, const base::EventSink& sink) {
  // From here on fields are moved out of `request`, among them the tool lists, the model and the
  // prompt mode, so the caller must not read those again. `bin_name` and `provider` are copied and
  // stay intact.
  std::optional<std::string> prompt =
      session_system_prompt(request.system_prompt, md_config, sink, work_dir);
  std::vector<std::string> allowed = pick_tools("allowed_tools", std::move(request.allowed_tools),
                                                md_config ? &md_config->allowed_tools : nullptr);
  std::vector<std::string> auto_approve =
      pick_tools("auto_approve_tools", std::move(request.auto_approve_tools),
                 md_config ? &md_config->auto_approve_tools : nullptr);
  print_line(stdout, "[TOOLS-DEBUG] FINAL allowed_tools: " + debug_string_list(allowed));
  print_line(stdout, "[TOOLS-DEBUG] FINAL auto_approve_tools: " + debug_string_list(auto_approve));

  const std::optional<std::string> provider_given = given(request.provider);
  AcpRunnerInputs inputs{.sink = numbered_session_sink(state, key, sink),
                         .stream_tx = state.stream_tx};
  inputs.cwd = work_dir;
  inputs.model = std::move(request.model);
  inputs.system_prompt = std::move(prompt);
  inputs.allowed_tools = std::move(allowed);
  inputs.auto_approve_tools = std::move(auto_approve);
  inputs.session_key = key;
  inputs.pending_permissions = state.pending_permissions;
  inputs.system_prompt_mode = std::move(request.system_prompt_mode);
  inputs.bin_name = request.bin_name;
  // The launch may get its provider from the config file, while the handle records only the one
  // the request gave; see `make_handle` in `initialize_acp_session`.
  inputs.provider =
      provider_given ? provider_given : (md_config ? md_config->provider : std::nullopt);
  inputs.web_search = is_given(request.web_search)
                          ? request.web_search
                          : (md_config ? md_config->web_search : std::nullopt);
  inputs.child_pids = state.child_pids;
  inputs.usage_map = state.usage_map;
  return inputs;
}

// Takes the key's handle out of the registry; the caller holds its lock.
std::optional<AcpHandle> take_registered_handle(const AcpState& state, const std::string& key) {
  // Does not lock for itself, so that `install_handle` can remove the old entry and insert the new
  // one under a single lock, with no moment in between when the key looks free.
  auto it = state.sessions->value.find(key);
  if (it == state.sessions->value.end()) return std::nullopt;
  std::optional<AcpHandle> taken = std::move(it->second);
  state.sessions->value.erase(it);
  return taken;
}

}  // namespace

std::optional<AcpHandle> install_handle(const AcpState& state, const std::string& key,
                                        AcpHandle handle) {
  std::lock_guard lock(state.sessions->mutex);
  std::optional<AcpHandle> replaced = take_registered_handle(state, key);
  // The old entry has to be gone by now: `emplace` leaves an existing key's value untouched, and
  // the new handle would be lost.
  state.sessions->value.emplace(key, std::move(handle));
  return replaced;
}

std::optional<AcpHandle> take_handle(const AcpState& state, const std::string& key) {
  std::lock_guard lock(state.sessions->mutex);
  return take_registered_handle(state, key);
}

void stop_starts(const AcpState& state, const std::function<bool(const std::string&)>& which) {
  // The starts are copied out as shared pointers, so `stop` runs without the lock and each start
  // stays alive even if its launch forgets it meanwhile. `which` does run under the lock and must
  // not touch `starts` itself.
  std::vector<std::shared_ptr<AgentStart>> stopping;
  {
    std::lock_guard lock(state.starts->mutex);
    for (const auto& [key, start] : state.starts->value) {
      if (which(key)) stopping.push_back(start);
    }
  }
  for (auto& start : stopping) start->stop();
}

asio::awaitable<void> shut_down_handle(AcpHandle handle) {
  // Only our own child that has not been reaped yet: a recorded pid that was
  // reaped may already belong to another process.
  if (handle.pid != 0 &&
      handle.pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) {
    // Pid 0 is excluded because in POSIX kill calls it stands for the caller's own process group.
    // The upper bound keeps the cast from turning negative: with a 32-bit `pid_t`, 4294967295
    // would become -1.
    kill_child_group(static_cast<pid_t>(handle.pid), SIGKILL);
  }
  AcpCmd shutdown = AcpCmdShutdown{};
  co_await handle.cmd_tx.async_send(std::move(shutdown));
}

asio::awaitable<std::optional<std::string>> end_session(AcpState state, std::string key) {
  // Starts are stopped before the registry is searched. In the other order a launch could install
  // its handle and forget its start between the two steps, and the session would outlive this
  // call.
  stop_starts(state, [&](const std::string& k) { return k == key; });
  std::optional<AcpHandle> handle = take_handle(state, key);
  if (!handle) co_return std::nullopt;
  // Copied now because the handle is moved away on the next line.
  std::string session_id = handle->session_id;
  co_await shut_down_handle(std::move(*handle));
  co_return session_id;
}

asio::awaitable<Result<AcpSpawnResult>> start_registered_session(
    AcpState state, std::string key, AcpRunnerInputs inputs, std::shared_ptr<AcpRunner> runner,
    std::function<AcpHandle(const AcpSpawnResult&)> make_handle) {
  auto start = std::make_shared<AgentStart>();
  inputs.start = start;
  {
    std::lock_guard lock(state.starts->mutex);
    // Replaces any start already listed under the key, which is why `forget_start` compares
    // pointers: a launch that ends late removes its own entry and not a newer one's.
    state.starts->value[key] = start;
  }
  auto forget_start = [&] {
    std::lock_guard lock(state.starts->mutex);
    if (auto it = state.starts->value.find(key);
        it != state.starts->value.end() && it->second == start) {
      state.starts->value.erase(it);
    }
  };
  auto spawning = runner->spawn(std::move(inputs));
  Result<AcpSpawnResult> spawned = co_await std::move(spawning);
  if (!spawned) {
    forget_start();
    co_return spawned;
  }
  // Runs detached on the same executor, so the launch does not wait for it.
  if (state.keeps_backlogs)
    asio::co_spawn(co_await asio::this_coro::executor, let_backlog_go_after_end(state, key),
                   asio::detached);
  // Installed before the start is forgotten: a stop finds either.
  AcpHandle handle = make_handle(*spawned);
  // Read before the handle is moved away; it later tells this launch's entry from another one
  // installed under the same key.
  const std::uint64_t generation = handle.generation;
  std::optional<AcpHandle> replaced = install_handle(state, key, std::move(handle));
  forget_start();
  if (replaced) co_await shut_down_handle(std::move(*replaced));
  // Checked after the start is forgotten and the replaced handle has been shut down, so a stop
  // that came during either is noticed too.
  if (start->stopped()) {
    // Called off just as it succeeded: the session never stays reachable.
    std::optional<AcpHandle> unwanted;
    {
      std::lock_guard lock(state.sessions->mutex);
      auto it = state.sessions->value.find(key);
      // The wait above may have let another launch install its handle here. If this launch got
      // generation 7 and the entry now has 8, the entry belongs to the other one and stays.
      if (it != state.sessions->value.end() && it->second.generation == generation) {
        unwanted = std::move(it->second);
        state.sessions->value.erase(it);
      }
    }
    // When the entry is gone, for instance because `end_session` took it, a second handle is built
    // from the same launch result, so the agent's pid and channel are still at hand to end it.
    AcpHandle ending = unwanted ? std::move(*unwanted) : make_handle(*spawned);
    co_await shut_down_handle(std::move(ending));
    co_return Err(kStartStopped);
  }
  co_return spawned;
}

asio::awaitable<Result<json>> initialize_acp_session(proto::ops::AcpInitialize request,
                                                     AcpState state, base::EventSink sink,
                                                     std::shared_ptr<AcpRunner> runner) {
  const std::string key = resolve_key(request.window_label, request.session_key);
  print_line(stdout,
             "initialize_acp_session received bin_name: " + debug_optional(request.bin_name));
  const std::optional<std::string> cwd_given = given(request.cwd);
  const std::optional<std::string> provider_given = given(request.provider);
  const std::optional<std::string> bin_given = given(request.bin_name);

  // The reuse path first, without waiting for a creation in flight.
  {
    // Replacing is off because the creation lock is not held yet: a mismatching session must not
    // be taken out while another caller may be creating one.
    LookupOutcome quick = look_up(state, key, cwd_given, provider_given, bin_given, false);
    if (quick.kind == Lookup::Reused) co_return std::move(quick.result);
  }

  KeyLock creation(state.creation_locks, key);
  co_await creation.acquire();
  // The second look is needed because the registry may have changed during the wait. Without it,
  // two simultaneous first requests would each launch an agent, and the later one would push out
  // the earlier.
  LookupOutcome found = look_up(state, key, cwd_given, provider_given, bin_given, true);
  if (found.kind == Lookup::Reused) co_return std::move(found.result);
  if (found.kind == Lookup::Replaced) {
    print_line(stderr, std::string("[ACP] ") + found.changed + " changed for '" + key +
                           "' — re-creating session");
  }
  if (found.to_shut_down) co_await shut_down_handle(std::move(*found.to_shut_down));

  const std::string work_dir = cwd_given ? *cwd_given : default_cwd();
  auto md_config = session_md_config(request.config_md, work_dir);
  if (!md_config) co_return Err(md_config.error());
  AcpRunnerInputs inputs = session_runner_inputs(request, key, work_dir, *md_config, state, sink);
  // The launch can be called off while it runs (acp_shutdown, a closing
  // window); the creation lock is held only until it has ended.
  auto make_handle = [&](const AcpSpawnResult& launched) {
    // May be called twice for one launch, so it copies from `launched` and moves nothing. The
    // provider and executable kept are those of the request, not the config file's: `look_up`
    // compares them with the next request, and an identical one must match.
    return AcpHandle{.cmd_tx = launched.cmd_tx,
                     .session_id = launched.session_id,
                     .init_result = launched.init_result,
                     .turn_data = launched.turn_data,
                     .cwd = work_dir,
                     .provider = provider_given,
                     .bin_name = bin_given,
                     .pid = launched.pid,
                     .can_resume = launched.can_resume,
                     .generation = next_handle_generation()};
  };
  auto starting =
      start_registered_session(state, key, std::move(inputs), std::move(runner), make_handle);
  Result<AcpSpawnResult> spawned = co_await std::move(starting);
  if (!spawned) {
    // A failed or called-off launch installed no lasting session, so a backlog kept for the key is
    // dropped unless a session is there.
    forget_backlog_without_session(state, key);
    co_return Err(spawned.error());
  }
  json result = with_session_id(spawned->init_result, spawned->session_id);
  // Ownership is recorded only once the session id is known. A failure to save it is reported
  // through the sink, and the caller still gets the running session.
  auto recording = async_record_ownership(state.ownership, key, spawned->session_id);
  if (VoidResult recorded = co_await std::move(recording); !recorded)
    report_ownership_not_saved(sink, key, recorded.error());
  co_return result;
}

}  // namespace velkor::acp
