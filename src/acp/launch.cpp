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
#include "util/process.h"
#include "util/utf8.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Standard error, read to its end; every non-blank line becomes an
// "acp:agent-error". Bytes that are not UTF-8 are replaced, never fatal.
asio::awaitable<void> read_stderr(Process::Pipe pipe, app::EventSink sink, std::string key) {
  rpc::LineReader reader(std::move(pipe));
  while (auto line = co_await reader.next()) {
    std::string text = trim_text(lossy_utf8(line->text));
    if (text.empty()) continue;
    std::fprintf(stderr, "[ACP stderr] %s\n", text.c_str());
    sink.emit_json("acp:agent-error",
                   nlohmann::ordered_json{{"sessionKey", key}, {"message", text}});
  }
}

// The I/O loop. When it ends the session is disconnected: the agent is
// killed if still running, reaped, and its pid forgotten.
asio::awaitable<void> run_io(std::shared_ptr<rpc::Connection> connection, Process process,
                             Process::Pipe stdout_pipe, app::EventSink sink, std::string key,
                             AcpStreamSender stream_tx,
                             Shared<std::vector<std::uint32_t>> child_pids) {
  auto ended = co_await connection->run(std::move(stdout_pipe));
  if (!ended) std::fprintf(stderr, "[ACP] I/O loop ended: %s\n", ended.error().c_str());
  sink.emit_json("acp:disconnected", json(key));
  stream_tx.send(AcpStreamDisconnected{key});
  const auto pid = static_cast<std::uint32_t>(process.pid());
  process.kill_group();
  co_await process.async_wait();
  std::lock_guard lock(child_pids->mutex);
  std::erase(child_pids->value, pid);
}

}  // namespace

asio::awaitable<Result<AcpLaunched>> init_acp(AcpLaunchSettings s, AcpLaunchContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  const std::string bin = s.bin_name.value_or("claude-agent-acp");
  std::printf("bin_name: %s\n", bin.c_str());
  std::fflush(stdout);

  auto path = resolve_agent_cmd(bin);
  if (!path) co_return Err(path.error());

  ProcessSpec spec;
  spec.argv = {*path};
  auto defaults = default_agent_args();
  if (auto it = defaults.find(bin); it != defaults.end()) {
    spec.argv.insert(spec.argv.end(), it->second.begin(), it->second.end());
  }
  spec.cwd = s.cwd;
  spec.stdin_mode = InputSource::pipe;
  spec.group = ProcessGroup::own;
  spec.kill_on_drop = true;
  prepare_agent_command(
      spec, AgentCommandSettings{bin, s.cwd, s.session_key, s.model, s.provider, s.system_prompt});

  auto process = Process::spawn(ex, spec);
  if (!process) {
    std::string message = "Failed to start " + bin + ": " + process.error().reason +
                          ". Check that " + bin + " is installed";
    if (bin == "claude-agent-acp")
      message += " (npm install -g @anthropic-ai/claude-code-agent-acp)";
    co_return Err(message);
  }
  const auto pid = static_cast<std::uint32_t>(process->pid() > 0 ? process->pid() : 0);
  if (!process->stdin_pipe()) co_return Err("Failed to capture agent stdin");
  if (!process->stdout_pipe()) co_return Err("Failed to capture agent stdout");
  if (!process->stderr_pipe()) co_return Err("Failed to capture agent stderr");
  auto stdin_pipe = std::move(*process->stdin_pipe());
  auto stdout_pipe = std::move(*process->stdout_pipe());
  auto stderr_pipe = std::move(*process->stderr_pipe());
  process->stdin_pipe().reset();
  process->stdout_pipe().reset();
  process->stderr_pipe().reset();

  asio::co_spawn(ex, read_stderr(std::move(stderr_pipe), ctx.sink, s.session_key), asio::detached);

  auto turn_data = make_shared_locked<TurnData>();
  auto suppress = std::make_shared<std::atomic<bool>>(false);
  auto client = std::make_shared<AcpClient>(
      ex, ctx.sink, ctx.stream_tx, s.session_key, ctx.pending_permissions, turn_data, suppress,
      ctx.message_buffer, ctx.thought_buffer, ctx.usage_map, ctx.timing, ctx.session_instance);
  auto connection = rpc::Connection::create(std::move(stdin_pipe), client);
  asio::co_spawn(ex,
                 run_io(connection, std::move(*process), std::move(stdout_pipe), ctx.sink,
                        s.session_key, ctx.stream_tx, ctx.child_pids),
                 asio::detached);

  auto initialize = initialize_request();
  auto init = co_await send_request(*connection, std::move(initialize));
  if (!init) co_return Err("ACP initialize failed: " + init.error().to_text());
  const bool can_resume = can_load_session(*init);
  std::printf("[ACP] '%s' load_session capability: %s\n", bin.c_str(),
              can_resume ? "true" : "false");

  json meta = build_session_meta(bin, s.cwd, s.system_prompt, s.system_prompt_mode, s.allowed_tools,
                                 s.auto_approve_tools);
  std::vector<json> servers;
  if (is_internal_session_key(s.session_key)) {
    std::printf("[ACP] internal session '%s' — skipping user MCP servers\n", s.session_key.c_str());
  } else {
    servers = load_mcp_servers(s.cwd);
  }
  if (bin == "goose" && is_given(s.web_search)) {
    servers.push_back(web_search_server(*s.web_search));
  }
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

  auto new_session = new_session_request(s.cwd, std::move(servers), std::move(meta));
  auto created = co_await send_request(*connection, std::move(new_session));
  if (!created) co_return Err("ACP new_session failed: " + created.error().to_text());
  auto answer = read_new_session_answer(*created);
  if (!answer) co_return Err("ACP new_session failed: malformed answer: " + answer.error());
  const std::string& session_id = answer->session_id;

  // Initial mode.
  std::string target = "default";
  for (const auto& t : s.allowed_tools) {
    if (lower_text(t) == "exitplanmode") target = "plan";
  }
  if (const json& modes = answer->init_result["modes"]; modes.is_object()) {
    bool offered = false;
    for (const auto& m : modes["availableModes"]) offered = offered || m["id"] == target;
    if (modes["currentModeId"] != target && offered) {
      auto set_mode = set_mode_request(session_id, target);
      co_await send_request(*connection, std::move(set_mode));
    }
  }

  // Agent-kind settings; outcomes are ignored.
  if (bin == "pi-acp" && is_given(s.model)) {
    auto set_model =
        set_model_request(session_id, normalize_model_for_provider(*s.model, "pi-acp"));
    co_await send_request(*connection, std::move(set_model));
  } else if (bin == "opencode" || bin == "kiro-cli") {
    if (is_given(s.provider)) {
      auto set_provider =
          set_config_option_request(session_id, "provider", normalize_provider(*s.provider));
      co_await send_request(*connection, std::move(set_provider));
    }
    if (is_given(s.model)) {
      auto set_model = set_model_request(session_id, *s.model);
      co_await send_request(*connection, std::move(set_model));
    }
    if (bin == "opencode" && is_given(s.system_prompt)) {
      // The priming turn: its updates are not shown.
      auto prime = prompt_request(session_id, *s.system_prompt);
      suppress->store(true);
      co_await send_request(*connection, std::move(prime));
      suppress->store(false);
    }
  }

  co_return AcpLaunched{std::move(answer->session_id),
                        std::move(answer->init_result),
                        connection,
                        turn_data,
                        pid,
                        can_resume};
}

}  // namespace velkor::acp
