#include "acp/launch.h"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/agent_command.h"
#include "acp/agent_env.h"
#include "acp/mcp.h"
#include "acp/rpc/line_reader.h"
#include "acp/session_meta.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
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

json prompt_params(const std::string& session_id, const std::string& text) {
  json block = json::object();
  block["type"] = "text";
  block["text"] = text;
  json prompt = json::array();
  prompt.push_back(std::move(block));
  json params = json::object();
  params["sessionId"] = session_id;
  params["prompt"] = std::move(prompt);
  return params;
}

json two(const char* k1, const std::string& v1, const char* k2, const std::string& v2) {
  json out = json::object();
  out[k1] = v1;
  out[k2] = v2;
  return out;
}

// The protocol's records in a "session/new" or "session/load" answer. Every
// agent-provided value is read through the typed readers: a value of the
// wrong kind is an error naming what was expected, never an exception.
struct ModeEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
struct ModeState {
  std::string current;
  std::vector<ModeEntry> available;
};
struct ModelEntry {
  std::string id;
  std::string name;
  std::optional<std::string> description;
};
struct ModelState {
  std::string current;
  std::vector<ModelEntry> available;
};

Result<ModeEntry> read_mode(JsonValue v) {
  ModeEntry m;
  auto done =
      read_record(v, {.expecting = "struct SessionMode"},
                  {field("id", m.id), field("name", m.name), field("description", m.description)});
  if (!done) return Err(done.error());
  return m;
}

Result<ModeState> read_mode_state(JsonValue v) {
  ModeState s;
  auto done = read_record(
      v, {.expecting = "struct SessionModeState"},
      {field("currentModeId", s.current), list_field("availableModes", s.available, read_mode)});
  if (!done) return Err(done.error());
  return s;
}

Result<ModelEntry> read_model(JsonValue v) {
  ModelEntry m;
  auto done = read_record(
      v, {.expecting = "struct ModelInfo"},
      {field("modelId", m.id), field("name", m.name), field("description", m.description)});
  if (!done) return Err(done.error());
  return m;
}

Result<ModelState> read_model_state(JsonValue v) {
  ModelState s;
  auto done = read_record(
      v, {.expecting = "struct SessionModelState"},
      {field("currentModelId", s.current), list_field("availableModels", s.available, read_model)});
  if (!done) return Err(done.error());
  return s;
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Reads the answer; `session_id`, when given, receives the required
// "sessionId" of a "session/new" answer.
Result<json> read_session_answer(const json& answer, std::string* session_id) {
  json out = json::object();
  out["modes"] = nullptr;
  out["models"] = nullptr;
  out["configOptions"] = nullptr;
  auto document = json_document_from(answer);
  if (!document) return Err(document.error());
  JsonValue root = document->root();
  // A load answer may carry nothing at all.
  if (!session_id && root.is_null()) return out;
  if (!root.is_object()) {
    return Err(invalid_type(
        root, session_id ? "struct NewSessionResponse" : "struct LoadSessionResponse"));
  }
  bool has_id = false;
  for (const JsonMember& member : root.members()) {
    auto in = [&](std::string error) { return "`" + std::string(member.key) + "`: " + error; };
    if (member.key == "sessionId" && session_id) {
      auto id = read_string(member.value);
      if (!id) return Err(in(id.error()));
      *session_id = std::move(*id);
      has_id = true;
    } else if (member.key == "modes" && !member.value.is_null()) {
      auto modes = read_mode_state(member.value);
      if (!modes) return Err(in(modes.error()));
      json list = json::array();
      for (const auto& mode : modes->available) {
        list.push_back(json{
            {"id", mode.id}, {"name", mode.name}, {"description", text_or_null(mode.description)}});
      }
      out["modes"] = json{{"currentModeId", modes->current}, {"availableModes", list}};
    } else if (member.key == "models" && !member.value.is_null()) {
      auto models = read_model_state(member.value);
      if (!models) return Err(in(models.error()));
      json list = json::array();
      for (const auto& model : models->available) {
        list.push_back(json{{"modelId", model.id},
                            {"name", model.name},
                            {"description", text_or_null(model.description)}});
      }
      out["models"] = json{{"currentModelId", models->current}, {"availableModels", list}};
    } else if (member.key == "configOptions" && !member.value.is_null()) {
      std::vector<json> options;
      if (auto done = read_into(member.value, options); !done) return Err(in(done.error()));
      out["configOptions"] = json(std::move(options));
    }
  }
  if (session_id && !has_id) return Err(missing_field("sessionId"));
  return out;
}

}  // namespace

Result<json> init_result_from(const json& answer) {
  auto read = read_session_answer(answer, nullptr);
  if (!read) return Err("malformed session/load answer: " + read.error());
  return read;
}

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
      ctx.sink, ctx.stream_tx, s.session_key, ctx.pending_permissions, turn_data, suppress,
      ctx.message_buffer, ctx.thought_buffer, ctx.usage_map, ctx.timing, ctx.session_instance);
  auto connection = rpc::Connection::create(std::move(stdin_pipe), client);
  asio::co_spawn(ex,
                 run_io(connection, std::move(*process), std::move(stdout_pipe), ctx.sink,
                        s.session_key, ctx.stream_tx, ctx.child_pids),
                 asio::detached);

  json init_params = json::object();
  init_params["protocolVersion"] = 1;
  json fs = json::object();
  fs["readTextFile"] = false;
  fs["writeTextFile"] = false;
  json caps = json::object();
  caps["fs"] = fs;
  caps["terminal"] = false;  // no terminal is ever run for an agent
  init_params["clientCapabilities"] = caps;
  init_params["clientInfo"] = two("name", "velkor-drom", "version", "0.1.0");
  auto init = co_await connection->request("initialize", init_params);
  if (!init) co_return Err("ACP initialize failed: " + init.error().to_text());

  bool can_resume = false;
  if (init->is_object()) {
    auto caps_it = init->find("agentCapabilities");
    if (caps_it != init->end() && caps_it->is_object()) {
      auto ls = caps_it->find("loadSession");
      can_resume = ls != caps_it->end() && ls->is_boolean() && ls->get<bool>();
    }
  }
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

  json new_params = json::object();
  new_params["cwd"] = s.cwd;
  new_params["mcpServers"] = json(servers);
  if (!meta.empty()) new_params["_meta"] = meta;
  auto created = co_await connection->request("session/new", new_params);
  if (!created) co_return Err("ACP new_session failed: " + created.error().to_text());
  std::string session_id;
  auto init_result = read_session_answer(*created, &session_id);
  if (!init_result) {
    co_return Err("ACP new_session failed: malformed answer: " + init_result.error());
  }

  // Initial mode.
  std::string target = "default";
  for (const auto& t : s.allowed_tools) {
    if (lower_text(t) == "exitplanmode") target = "plan";
  }
  if (const json& modes = (*init_result)["modes"]; modes.is_object()) {
    bool offered = false;
    for (const auto& m : modes["availableModes"]) offered = offered || m["id"] == target;
    if (modes["currentModeId"] != target && offered) {
      co_await connection->request("session/set_mode",
                                   two("sessionId", session_id, "modeId", target));
    }
  }

  // Agent-kind settings; outcomes are ignored.
  if (bin == "pi-acp" && is_given(s.model)) {
    co_await connection->request(
        "session/set_model",
        two("sessionId", session_id, "modelId", normalize_model_for_provider(*s.model, "pi-acp")));
  } else if (bin == "opencode" || bin == "kiro-cli") {
    if (is_given(s.provider)) {
      json p = two("sessionId", session_id, "configId", "provider");
      p["value"] = normalize_provider(*s.provider);
      co_await connection->request("session/set_config_option", p);
    }
    if (is_given(s.model)) {
      co_await connection->request("session/set_model",
                                   two("sessionId", session_id, "modelId", *s.model));
    }
    if (bin == "opencode" && is_given(s.system_prompt)) {
      suppress->store(true);
      co_await connection->request("session/prompt", prompt_params(session_id, *s.system_prompt));
      suppress->store(false);
    }
  }

  co_return AcpLaunched{session_id, std::move(*init_result), connection, turn_data, pid,
                        can_resume};
}

}  // namespace velkor::acp
