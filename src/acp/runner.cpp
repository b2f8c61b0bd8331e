#include "acp/runner.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/mcp.h"
#include "acp/session_meta.h"
#include "acp/transcript_usage.h"
#include "util/logging.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

struct LaunchOutcome {
  std::string session_id;
  json init_result;
  SharedTurnData turn_data;
  std::uint32_t pid = 0;
  bool can_resume = false;
};

// Everything the command loop and its tasks share; lives on the session
// thread.
struct Session {
  app::EventSink sink;
  AcpStreamSender stream_tx;
  std::string session_key;
  SharedTurnData turn_data;
  SharedChunkBuffer message_buffer;
  SharedChunkBuffer thought_buffer;
  std::shared_ptr<rpc::Connection> connection;
  PendingPermissions pending_permissions;
  std::uint64_t instance = 0;  // owner of the agent's permission questions
};

std::string now_seconds() {
  const auto t = std::time(nullptr);
  return t < 0 ? std::string() : std::to_string(static_cast<long long>(t));
}

std::optional<std::string> take_text(const SharedChunkBuffer& buffer) {
  std::lock_guard lock(buffer->mutex);
  if (buffer->value.text.empty()) return std::nullopt;
  std::string text = std::move(buffer->value.text);
  buffer->value.text.clear();
  buffer->value.last_flush = std::chrono::steady_clock::now();
  return text;
}

json text_prompt(const std::string& session_id, const std::string& text) {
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

asio::awaitable<void> run_prompt(std::shared_ptr<Session> s,
                                 std::shared_ptr<AcpCmdPrompt> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  {
    std::lock_guard lock(s->turn_data->mutex);
    TurnData fresh;
    fresh.session_key = s->session_key;
    fresh.agent_session_id = cmd.session_id;
    fresh.user_message = cmd.text;
    s->turn_data->value = std::move(fresh);
  }
  auto answer =
      co_await s->connection->request("session/prompt", text_prompt(cmd.session_id, cmd.text));
  std::string status = "completed";
  std::optional<std::string> error;
  if (!answer) {
    error = answer.error().to_text();
    const std::string lower = lower_text(*error);
    status = lower.find("cancel") != std::string::npos || lower.find("abort") != std::string::npos
                 ? "cancelled"
                 : "error: " + *error;
  }
  {
    std::lock_guard lock(s->turn_data->mutex);
    s->turn_data->value.finished_at = now_seconds();
    s->turn_data->value.status = status;
  }
  if (auto text = take_text(s->message_buffer)) {
    s->sink.emit_json(
        "acp:message-chunk",
        nlohmann::ordered_json{{"sessionKey", s->session_key}, {"text", *text}, {"done", false}});
    s->stream_tx.send(AcpStreamChunk{s->session_key, *text, false});
  }
  if (auto text = take_text(s->thought_buffer)) {
    s->sink.emit_json("acp:thought-chunk",
                      nlohmann::ordered_json{{"sessionKey", s->session_key}, {"text", *text}});
  }
  s->sink.emit_json(
      "acp:message-chunk",
      nlohmann::ordered_json{{"sessionKey", s->session_key}, {"text", ""}, {"done", true}});
  s->stream_tx.send(AcpStreamChunk{s->session_key, "", true});
  s->sink.emit_json("acp:turn-complete",
                    nlohmann::ordered_json{{"sessionKey", s->session_key}, {"status", status}});
  if (error) {
    std::move(cmd.reply).send(Err(*error));
  } else {
    std::move(cmd.reply).send(VoidResult{});
  }
}

asio::awaitable<void> run_set_mode(std::shared_ptr<Session> s,
                                   std::shared_ptr<AcpCmdSetMode> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  json p = json::object();
  p["sessionId"] = cmd.session_id;
  p["modeId"] = cmd.mode_id;
  // A refused mode is reported: the session stays in its former mode.
  auto answer = co_await s->connection->request("session/set_mode", p);
  if (!answer) {
    std::move(cmd.reply).send(Err(answer.error().to_text()));
  } else {
    std::move(cmd.reply).send(VoidResult{});
  }
}

asio::awaitable<void> run_set_config(std::shared_ptr<Session> s,
                                     std::shared_ptr<AcpCmdSetConfigOption> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  json p = json::object();
  p["sessionId"] = cmd.session_id;
  p["configId"] = cmd.config_id;
  p["value"] = cmd.value;
  auto answer = co_await s->connection->request("session/set_config_option", p);
  if (!answer) {
    std::move(cmd.reply).send(Err(answer.error().to_text()));
    co_return;
  }
  auto list = answer->is_object() ? answer->find("configOptions") : answer->end();
  std::move(cmd.reply).send(
      answer->is_object() && list != answer->end() && list->is_array() ? *list : json(nullptr));
}

// Most pages of one session listing that are followed.
constexpr int kMaxListPages = 20;

asio::awaitable<void> run_list(std::shared_ptr<Session> s,
                               std::shared_ptr<AcpCmdListSessions> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  json all = json::array();
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxListPages; ++page) {
    json p = json::object();
    p["cwd"] = cmd.cwd;
    if (cursor) p["cursor"] = *cursor;
    auto answer = co_await s->connection->request("session/list", p);
    if (!answer) {
      std::move(cmd.reply).send(Err(answer.error().to_text()));
      co_return;
    }
    auto list = answer->is_object() ? answer->find("sessions") : answer->end();
    if (!answer->is_object() || list == answer->end() || !list->is_array()) {
      std::move(cmd.reply).send(json(nullptr));
      co_return;
    }
    for (auto& entry : *list) all.push_back(std::move(entry));
    auto next = answer->find("nextCursor");
    if (next == answer->end() || !next->is_string() || next->get<std::string>().empty()) break;
    cursor = next->get<std::string>();
  }
  std::move(cmd.reply).send(std::move(all));
}

asio::awaitable<void> run_load(std::shared_ptr<Session> s,
                               std::shared_ptr<AcpCmdLoadSession> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  json p = json::object();
  p["sessionId"] = cmd.session_id;
  p["cwd"] = cmd.cwd;
  p["mcpServers"] =
      is_internal_session_key(s->session_key) ? json::array() : json(load_mcp_servers(cmd.cwd));
  auto answer = co_await s->connection->request("session/load", p);
  if (!answer) {
    std::move(cmd.reply).send(Err(answer.error().to_text()));
    co_return;
  }
  auto result = init_result_from(*answer);
  if (!result) {
    std::move(cmd.reply).send(Err(result.error()));
    co_return;
  }
  if (auto usage = read_last_usage_from_jsonl(cmd.cwd, cmd.session_id)) {
    s->sink.emit_json(
        "acp:usage-update",
        nlohmann::ordered_json{
            {"sessionKey", s->session_key},
            {"used", usage->used},
            {"size", usage->size},
            {"costAmount", usage->cost_amount ? json(*usage->cost_amount) : json(nullptr)},
            {"costCurrency", usage->cost_currency ? json(*usage->cost_currency) : json(nullptr)}});
  }
  std::move(cmd.reply).send(std::move(*result));
}

asio::awaitable<void> run_set_model(std::shared_ptr<Session> s,
                                    std::shared_ptr<AcpCmdSetModel> cmd_ptr) {
  auto& cmd = *cmd_ptr;
  json p = json::object();
  p["sessionId"] = cmd.session_id;
  p["modelId"] = cmd.model_id;
  auto answer = co_await s->connection->request("session/set_model", p);
  if (!answer) {
    std::move(cmd.reply).send(Err(answer.error().to_text()));
  } else {
    std::move(cmd.reply).send(VoidResult{});
  }
}

asio::awaitable<void> command_loop(std::shared_ptr<Session> s, AcpCmdReceiver rx) {
  auto ex = co_await asio::this_coro::executor;
  while (auto cmd = co_await rx.async_recv()) {
    if (std::holds_alternative<AcpCmdShutdown>(*cmd)) break;
    if (auto* c = std::get_if<AcpCmdCancel>(&*cmd)) {
      json p = json::object();
      p["sessionId"] = c->session_id;
      co_await s->connection->notify("session/cancel", p);
      // The protocol wants every open permission question of a cancelled
      // turn answered "cancelled", so the agent can end the turn at once.
      if (s->pending_permissions)
        cancel_permissions(s->pending_permissions, s->session_key, s->instance);
      continue;
    }
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, AcpCmdPrompt>) {
            asio::co_spawn(ex, run_prompt(s, std::make_shared<T>(std::move(c))), asio::detached);
          } else if constexpr (std::is_same_v<T, AcpCmdSetMode>) {
            asio::co_spawn(ex, run_set_mode(s, std::make_shared<T>(std::move(c))), asio::detached);
          } else if constexpr (std::is_same_v<T, AcpCmdSetConfigOption>) {
            asio::co_spawn(ex, run_set_config(s, std::make_shared<T>(std::move(c))),
                           asio::detached);
          } else if constexpr (std::is_same_v<T, AcpCmdListSessions>) {
            asio::co_spawn(ex, run_list(s, std::make_shared<T>(std::move(c))), asio::detached);
          } else if constexpr (std::is_same_v<T, AcpCmdLoadSession>) {
            asio::co_spawn(ex, run_load(s, std::make_shared<T>(std::move(c))), asio::detached);
          } else if constexpr (std::is_same_v<T, AcpCmdSetModel>) {
            asio::co_spawn(ex, run_set_model(s, std::make_shared<T>(std::move(c))), asio::detached);
          }
        },
        *cmd);
  }
}

// The hand-shake and the command loop, on the session thread.
asio::awaitable<void> session_loop(AcpRunnerInputs in, std::uint64_t instance, AcpCmdReceiver rx,
                                   OneshotSender<Result<LaunchOutcome>> outcome) {
  auto message_buffer = make_shared_locked<ChunkBuffer>();
  auto thought_buffer = make_shared_locked<ChunkBuffer>();
  AcpLaunchSettings settings{in.session_key,        in.cwd,        in.bin_name,
                             in.provider,           in.model,      in.system_prompt,
                             in.system_prompt_mode, in.web_search, in.allowed_tools,
                             in.auto_approve_tools};
  AcpLaunchContext context{in.sink,       in.stream_tx,   in.pending_permissions,
                           in.child_pids, message_buffer, thought_buffer,
                           in.usage_map,  in.timing,      instance};
  auto launched = co_await init_acp(std::move(settings), std::move(context));
  if (!launched) {
    std::move(outcome).send(Err(launched.error()));
    co_return;
  }
  const auto pid = launched->pid;
  if (pid != 0) {
    std::lock_guard lock(in.child_pids->mutex);
    in.child_pids->value.push_back(pid);
  }
  std::move(outcome).send(LaunchOutcome{launched->session_id, launched->init_result,
                                        launched->turn_data, pid, launched->can_resume});
  auto session = std::make_shared<Session>(
      Session{in.sink, in.stream_tx, in.session_key, launched->turn_data, message_buffer,
              thought_buffer, launched->connection, in.pending_permissions, instance});
  launched->connection.reset();
  co_await command_loop(session, std::move(rx));
  if (pid != 0) {
    std::lock_guard lock(in.child_pids->mutex);
    std::erase(in.child_pids->value, pid);
  }
}

void thread_body(AcpRunnerInputs in, AcpCmdReceiver rx,
                 OneshotSender<Result<LaunchOutcome>> outcome) {
  const std::uint64_t instance = next_session_instance();
  const PendingPermissions pending = in.pending_permissions;
  const std::string key = in.session_key;
  {
    asio::io_context io(1);
    asio::co_spawn(io, session_loop(std::move(in), instance, std::move(rx), std::move(outcome)),
                   [&io](std::exception_ptr e) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         log::logger("ACP").error("session loop failed: {}", ex.what());
                       } catch (...) {
                       }
                     }
                     io.stop();
                   });
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        log::logger("ACP").error("handler failed on a session thread: {}", e.what());
      }
    }
    // Leaving the scope destroys the context: every task still on it is
    // dropped here, on this thread, and the agent process with it.
  }
  // Questions the agent left open end with the session: an answer given
  // later for this key must reach only a question that still waits.
  if (pending) forget_permissions(pending, key, instance);
}

}  // namespace

asio::awaitable<Result<AcpSpawnResult>> spawn_acp_runner(AcpRunnerInputs inputs) {
  auto [cmd_tx, cmd_rx] = make_channel<AcpCmd>(kAcpCmdCapacity);
  auto [out_tx, out_rx] = make_oneshot<Result<LaunchOutcome>>();
  try {
    std::thread(thread_body, std::move(inputs), std::move(cmd_rx), std::move(out_tx)).detach();
  } catch (const std::system_error&) {
    co_return Err("failed to spawn thread");
  }
  auto outcome = co_await out_rx.recv();
  if (!outcome) co_return Err("ACP runner thread exited before init");
  if (!*outcome) co_return Err(outcome->error());
  auto& o = **outcome;
  co_return AcpSpawnResult{std::move(cmd_tx), o.session_id, o.init_result,
                           o.turn_data,       o.pid,        o.can_resume};
}

}  // namespace velkor::acp
