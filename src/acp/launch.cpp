#include "acp/launch.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/agent_command.h"
#include "acp/agent_env.h"
#include "acp/mcp.h"
#include "acp/protocol.h"
#include "acp/rpc/line_reader.h"
#include "acp/session_meta.h"
#include "acp/stderr_budget.h"
#include "util/component_logger.h"
#include "util/logging.h"
#include "util/process.h"
#include "util/timeout.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr auto& acp_log = log::component_logger<"ACP">;

// The longest stderr line read whole; the rest of a longer one is skipped.
constexpr std::size_t kStderrLineMax = 64 * 1024;
// How long a burst of held stderr lines waits before it goes out as one.
constexpr std::chrono::milliseconds kStderrBurstWait{1000};

// The stderr reader's budget and its pending burst, shared with the task
// that sends the burst; both run on the session thread.
struct StderrFlow {
  StderrBudget budget;
  bool burst_pending = false;
};

void emit_stderr(const base::EventSink& sink, const std::string& key, std::string text) {
  sink.emit_json("acp:agent-error",
                 nlohmann::ordered_json{{"sessionKey", key}, {"message", std::move(text)}});
}

// Sends the held lines as one event and one log line.
void send_stderr_burst(StderrFlow& flow, const base::EventSink& sink, const std::string& key) {
  flow.burst_pending = false;
  const std::uint64_t count = flow.budget.held_count();
  auto text = flow.budget.take_held();
  if (!text) return;
  const std::size_t last = text->rfind('\n');
  acp_log().info("agent stderr: {} lines in a burst, the last: {}", count,
                 std::string_view(*text).substr(last == std::string::npos ? 0 : last + 1));
  emit_stderr(sink, key, std::move(*text));
}

// Standard error, read to its end. Non-blank lines become "acp:agent-error"
// events and log lines while the budget lasts; a burst past it goes out as
// one event a moment later (the last lines, and how many were dropped).
// Bytes that are not UTF-8 are replaced, never fatal.
asio::awaitable<void> read_stderr(Process::Pipe pipe, base::EventSink sink, std::string key) {
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<StderrFlow>();
  rpc::LineReader reader(std::move(pipe), kStderrLineMax);
  while (auto line = co_await reader.next_view()) {
    std::string text = trim_text(lossy_utf8(line->text));
    if (text.empty()) continue;
    auto passed = flow->budget.take(std::move(text), std::chrono::steady_clock::now());
    if (passed) {
      acp_log().info("agent stderr: {}", *passed);
      emit_stderr(sink, key, std::move(*passed));
      continue;
    }
    if (flow->burst_pending) continue;
    flow->burst_pending = true;
    asio::co_spawn(
        ex,
        [flow, sink, key]() -> asio::awaitable<void> {
          co_await sleep_for(kStderrBurstWait);
          if (flow->burst_pending) send_stderr_burst(*flow, sink, key);
        },
        asio::detached);
  }
  send_stderr_burst(*flow, sink, key);
}

// The I/O loop. When it ends the session is disconnected: the agent's
// group is killed if still running, the agent reaped and its pid
// forgotten; `ended` then tells the launch.
asio::awaitable<void> run_io(std::shared_ptr<rpc::Connection> connection, Process process,
                             Process::Pipe stdout_pipe, base::EventSink sink, std::string key,
                             AcpStreamSender stream_tx,
                             Shared<std::vector<std::uint32_t>> child_pids,
                             std::function<void()> agent_ended, OneshotSender<bool> ended,
                             std::shared_ptr<SessionGate> gate) {
  auto finished = co_await connection->run(std::move(stdout_pipe));
  if (!finished) acp_log().warn("I/O loop ended: {}", finished.error());
  // The session is gone before anyone hears of it.
  if (agent_ended) agent_ended();
  announce_disconnect(*gate, sink, stream_tx, key);
  const auto pid = static_cast<std::uint32_t>(process.pid());
  process.kill_group();
  co_await process.async_wait();
  {
    std::lock_guard lock(child_pids->mutex);
    std::erase(child_pids->value, pid);
  }
  std::move(ended).send(true);
}

// The agent program with its three pipes, in a process group of its own.
Result<Process> start_agent(const asio::any_io_executor& ex, const std::string& bin,
                            const AcpRunnerInputs& in) {
  auto path = resolve_agent_cmd(bin);
  if (!path) return Err(path.error());

  ProcessSpec spec;
  spec.argv = {*path};
  auto defaults = default_agent_args();
  if (auto it = defaults.find(bin); it != defaults.end()) {
    spec.argv.insert(spec.argv.end(), it->second.begin(), it->second.end());
  }
  spec.cwd = in.cwd;
  spec.stdin_mode = InputSource::pipe;
  spec.group = ProcessGroup::own;
  spec.kill_on_drop = true;
  prepare_agent_command(spec, AgentCommandSettings{bin, in.cwd, in.session_key, in.model,
                                                   in.provider, in.system_prompt});

  auto process = Process::spawn(ex, spec);
  if (!process) {
    std::string message = "Failed to start " + bin + ": " + process.error().reason +
                          ". Check that " + bin + " is installed";
    if (bin == "claude-agent-acp")
      message += " (npm install -g @anthropic-ai/claude-code-agent-acp)";
    return Err(message);
  }
  return std::move(*process);
}

struct AgentPipes {
  Process::Pipe stdin_pipe;
  Process::Pipe stdout_pipe;
  Process::Pipe stderr_pipe;
};

// The three pipes, taken out of the process.
Result<AgentPipes> take_agent_pipes(Process& process) {
  if (!process.stdin_pipe()) return Err("Failed to capture agent stdin");
  if (!process.stdout_pipe()) return Err("Failed to capture agent stdout");
  if (!process.stderr_pipe()) return Err("Failed to capture agent stderr");
  AgentPipes pipes{std::move(*process.stdin_pipe()), std::move(*process.stdout_pipe()),
                   std::move(*process.stderr_pipe())};
  process.stdin_pipe().reset();
  process.stdout_pipe().reset();
  process.stderr_pipe().reset();
  return pipes;
}

// The MCP servers the new session gets: the project's (none for an internal
// session), and for goose the web search server.
std::vector<json> session_mcp_servers(const std::string& bin, const AcpRunnerInputs& in) {
  std::vector<json> servers;
  if (is_internal_session_key(in.session_key)) {
    std::printf("[ACP] internal session '%s' — skipping user MCP servers\n",
                in.session_key.c_str());
  } else {
    servers = load_mcp_servers(in.cwd);
  }
  if (bin == "goose" && is_given(in.web_search)) {
    servers.push_back(web_search_server(*in.web_search));
  }
  return servers;
}

void log_new_session(const std::string& bin, const json& meta, const std::vector<json>& servers) {
  if (!meta.empty()) {
    std::printf("[ACP-DEBUG] full _meta sent to ACP binary: %s\n", meta.dump(2).c_str());
  } else {
    std::printf("[ACP-DEBUG] no _meta sent to ACP binary (tools unrestricted)\n");
  }
  if (!servers.empty()) {
    std::printf("[ACP] attaching %zu MCP server(s) to %s session via standard mcpServers[]\n",
                servers.size(), bin.c_str());
  }
  std::fflush(stdout);
}

// A start-up request, bounded like "initialize": the answer, or the error
// that names the step when the limit passed first.
asio::awaitable<Result<rpc::RpcResult>> startup_request(rpc::Connection& connection,
                                                        AcpRequest request,
                                                        std::chrono::seconds limit) {
  auto sending = send_bounded_request(connection, std::move(request), limit);
  co_return co_await std::move(sending);
}

// "plan" when the tools allow leaving plan mode, else "default"; set when the
// agent offers it and is not in it already. The agent's refusal is no
// failure; no answer within the limit is.
asio::awaitable<VoidResult> set_initial_mode(rpc::Connection& connection,
                                             const std::string& session_id,
                                             const std::vector<std::string>& allowed_tools,
                                             const json& init_result, std::chrono::seconds limit) {
  std::string target = "default";
  for (const auto& t : allowed_tools) {
    if (lower_text(t) == "exitplanmode") target = "plan";
  }
  if (const json& modes = init_result["modes"]; modes.is_object()) {
    bool offered = false;
    for (const auto& m : modes["availableModes"]) offered = offered || m["id"] == target;
    if (modes["currentModeId"] != target && offered) {
      auto setting = startup_request(connection, set_mode_request(session_id, target), limit);
      auto answered = co_await std::move(setting);
      if (!answered) co_return Err(answered.error());
    }
  }
  co_return VoidResult{};
}

// Agent-kind settings; the agent's answers are ignored, but each has the
// start-up limit.
asio::awaitable<VoidResult> apply_agent_kind_settings(rpc::Connection& connection,
                                                      const std::string& session_id,
                                                      const std::string& bin,
                                                      const AcpRunnerInputs& in,
                                                      std::atomic<bool>& suppress_updates) {
  const auto limit = in.timing.initialize_timeout;
  std::vector<AcpRequest> requests;
  bool priming = false;
  if (bin == "pi-acp" && is_given(in.model)) {
    requests.push_back(
        set_model_request(session_id, normalize_model_for_provider(*in.model, "pi-acp")));
  } else if (bin == "opencode" || bin == "kiro-cli") {
    if (is_given(in.provider)) {
      requests.push_back(
          set_config_option_request(session_id, "provider", normalize_provider(*in.provider)));
    }
    if (is_given(in.model)) requests.push_back(set_model_request(session_id, *in.model));
    if (bin == "opencode" && is_given(in.system_prompt)) {
      // The priming turn: its updates are not shown.
      requests.push_back(prompt_request(session_id, *in.system_prompt));
      priming = true;
    }
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const bool prime = priming && i + 1 == requests.size();
    if (prime) suppress_updates.store(true);
    auto sending = startup_request(connection, std::move(requests[i]), limit);
    auto answered = co_await std::move(sending);
    if (prime) suppress_updates.store(false);
    if (!answered) co_return Err(answered.error());
  }
  co_return VoidResult{};
}

// How long a failed launch waits for the I/O loop to reap its agent; past
// it (a process outside the group still holds the agent's output) the
// session thread's end does the rest.
constexpr std::chrono::seconds kAgentEndWait{5};

// The running agent as the launch sees it, so that a launch that fails ends
// it: its process group is killed and the launch waits until the I/O loop
// has reaped it.
struct RunningAgent {
  std::uint32_t pid = 0;
  OneshotReceiver<bool> io_ended;
  Shared<std::vector<std::uint32_t>> child_pids;

  asio::awaitable<void> end() {
    if (pid != 0) kill_child_group(static_cast<pid_t>(pid), SIGKILL);
    auto receiving = io_ended.recv();
    auto waiting = with_timeout(std::move(receiving), kAgentEndWait);
    if (!co_await std::move(waiting)) {
      // Killed all the same; the reaper takes it once the session ends.
      std::lock_guard lock(child_pids->mutex);
      std::erase(child_pids->value, pid);
    }
  }
};

// An agent started and connected, its messages read and served until it
// ends.
struct ConnectedAgent {
  RunningAgent agent;
  std::shared_ptr<rpc::Connection> connection;
};

// Starts `bin` for `in` and connects to it: its pid is recorded at once, so
// that however the application ends, this agent ends with it; its standard
// error goes to the log. An agent that cannot be connected goes at once,
// killed with its group, and its pid with it.
Result<ConnectedAgent> connect_agent(const asio::any_io_executor& ex, const std::string& bin,
                                     const AcpRunnerInputs& in, const AcpSessionLocals& locals,
                                     std::function<void()> agent_ended) {
  auto process = start_agent(ex, bin, in);
  if (!process) return Err(process.error());
  const auto pid = static_cast<std::uint32_t>(process->pid() > 0 ? process->pid() : 0);
  if (pid != 0) {
    std::lock_guard lock(in.child_pids->mutex);
    in.child_pids->value.push_back(pid);
  }
  auto pipes = take_agent_pipes(*process);
  auto [ended_tx, ended_rx] = make_oneshot<bool>();
  RunningAgent agent{pid, std::move(ended_rx), in.child_pids};
  if (!pipes) {
    { [[maybe_unused]] Process dropped = std::move(*process); }
    std::lock_guard lock(in.child_pids->mutex);
    std::erase(in.child_pids->value, pid);
    return Err(pipes.error());
  }

  asio::co_spawn(ex, read_stderr(std::move(pipes->stderr_pipe), in.sink, in.session_key),
                 asio::detached);
  auto client = std::make_shared<AcpClient>(ex, in, locals);
  auto connection = rpc::Connection::create(std::move(pipes->stdin_pipe), client);
  asio::co_spawn(ex,
                 run_io(connection, std::move(*process), std::move(pipes->stdout_pipe), in.sink,
                        in.session_key, in.stream_tx, in.child_pids, std::move(agent_ended),
                        std::move(ended_tx), locals.gate),
                 asio::detached);
  return ConnectedAgent{std::move(agent), std::move(connection)};
}

}  // namespace

void announce_disconnect(SessionGate& gate, const base::EventSink& sink,
                         const AcpStreamSender& stream_tx, const std::string& key) {
  if (gate.disconnect_announced) return;
  gate.disconnect_announced = true;
  sink.emit_json("acp:disconnected", json(key));
  stream_tx.send(AcpStreamDisconnected{key});
}

asio::awaitable<Result<AcpLaunched>> init_acp(const AcpRunnerInputs& in, AcpSessionLocals locals,
                                              AcpCmdSender cmd_tx,
                                              std::function<void()> agent_ended) {
  auto ex = co_await asio::this_coro::executor;
  const std::string bin = in.bin_name.value_or("claude-agent-acp");
  std::printf("bin_name: %s\n", bin.c_str());
  std::fflush(stdout);

  auto connected = connect_agent(ex, bin, in, locals, std::move(agent_ended));
  if (!connected) co_return Err(connected.error());
  RunningAgent& agent = connected->agent;
  const std::uint32_t pid = agent.pid;
  const std::shared_ptr<rpc::Connection> connection = connected->connection;

  if (in.start && !in.start->started(pid)) {
    co_await agent.end();
    co_return Err(kStartStopped);
  }
  auto stopped_or = [&](std::string message) -> std::string {
    return in.start && in.start->stopped() ? kStartStopped : std::move(message);
  };

  const auto limit = in.timing.initialize_timeout;
  auto initializing = startup_request(*connection, initialize_request(), limit);
  Result<rpc::RpcResult> initialized = co_await std::move(initializing);
  Result<json> init = bounded_answer(std::move(initialized), "ACP initialize failed: ");
  if (!init) {
    co_await agent.end();
    co_return Err(stopped_or(std::move(init.error())));
  }
  const bool can_resume = can_load_session(*init);
  std::printf("[ACP] '%s' load_session capability: %s\n", bin.c_str(),
              can_resume ? "true" : "false");

  json meta = build_session_meta(bin, in.cwd, in.system_prompt, in.system_prompt_mode,
                                 in.allowed_tools, in.auto_approve_tools);
  std::vector<json> servers = session_mcp_servers(bin, in);
  log_new_session(bin, meta, servers);
  auto creating = startup_request(
      *connection, new_session_request(in.cwd, std::move(servers), std::move(meta)), limit);
  Result<rpc::RpcResult> made = co_await std::move(creating);
  Result<json> created = bounded_answer(std::move(made), "ACP new_session failed: ");
  if (!created) {
    co_await agent.end();
    co_return Err(stopped_or(std::move(created.error())));
  }
  auto answer = read_new_session_answer(*created);
  if (!answer) {
    co_await agent.end();
    co_return Err("ACP new_session failed: malformed answer: " + answer.error());
  }
  const std::string& session_id = answer->session_id;
  // From here on, updates naming another session are not this one's.
  locals.gate->session_id = session_id;

  auto moding =
      set_initial_mode(*connection, session_id, in.allowed_tools, answer->init_result, limit);
  VoidResult settled = co_await std::move(moding);
  if (settled) {
    auto applying =
        apply_agent_kind_settings(*connection, session_id, bin, in, *locals.suppress_updates);
    settled = co_await std::move(applying);
  }
  if (!settled || (in.start && in.start->stopped())) {
    co_await agent.end();
    co_return Err(stopped_or(settled ? std::string(kStartStopped) : settled.error()));
  }

  co_return AcpLaunched{
      AcpSpawnResult{std::move(cmd_tx), std::move(answer->session_id),
                     std::move(answer->init_result), locals.turn_data, pid, can_resume},
      connection};
}

}  // namespace velkor::acp
