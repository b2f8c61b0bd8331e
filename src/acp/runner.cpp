#include "acp/runner.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/mcp.h"
#include "acp/protocol.h"
#include "acp/session_meta.h"
#include "acp/session_threads.h"
#include "acp/transcript_usage.h"
#include "util/async_mutex.h"
#include "util/logging.h"
#include "util/timeout.h"

namespace velkor::acp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// How a turn ended: the agent's answer, or cut off on our side.
struct TurnEnd {
  rpc::RpcResult answer;
  bool cut_off = false;
};

// Everything the command loop and its tasks share; lives on the session
// thread.
struct Session {
  AcpRunnerInputs in;
  AcpSessionLocals locals;
  std::shared_ptr<rpc::Connection> connection;
  // The open turn: at most one at a time. `turn_end` ends it, with the
  // agent's answer or, once a cancel's grace has passed, on our side.
  std::uint64_t turns = 0;  // turns begun so far; the open one's number
  std::optional<OneshotSender<TurnEnd>> turn_end{};
  // The number of the last turn a cancel was asked for.
  std::uint64_t cancel_asked = 0;
  // Held by a prompt for its whole turn: a prompt sent while a turn is open
  // waits for that turn's end, never runs alongside it.
  std::shared_ptr<AsyncMutex> turn_lock = std::make_shared<AsyncMutex>();
  // The order the commands' messages reach the agent in: the order the loop
  // took the commands in. Each command has a place in its one line, and its
  // message is written once those before it are (a prompt waiting for an
  // open turn gives its place up: what comes after it goes on meanwhile).
  std::shared_ptr<StreamOrder> writes = std::make_shared<StreamOrder>();
  // Command tasks still running, and who waits for the last one to end.
  std::size_t serving = 0;
  std::optional<OneshotSender<bool>> all_served{};
};

// How a turn ended, from what the runner knows: cut off on our side after a
// cancel, the agent's own stopReason, or its error (which counts as the
// cancel's outcome when a cancel was asked for this turn). Never from the
// error's wording.
std::string turn_status(const TurnEnd& end, bool cancel_asked) {
  if (end.cut_off) return "cancelled";
  const rpc::RpcResult& answer = end.answer;
  if (!answer) return cancel_asked ? "cancelled" : "error: " + answer.error().to_text();
  if (answer->is_object()) {
    auto reason = answer->find("stopReason");
    if (reason != answer->end() && reason->is_string() && *reason == "cancelled")
      return "cancelled";
  }
  return "completed";
}

std::string now_seconds() {
  const auto t = std::time(nullptr);
  return t < 0 ? std::string() : std::to_string(static_cast<long long>(t));
}

// Every command but Cancel and Shutdown is served by a task of its own: one
// `serve` per command, which sends its message when `turn` (its place in
// `Session::writes`) has come and replies. The loop never waits for them.

// A prompt turn: the turn record starts afresh, and once the agent has
// answered (or a cancelled turn has outlived its grace) the text held back
// goes out before the turn's end. A prompt while a turn is open waits for
// it (in the order they came), and lets the commands after it reach the
// agent meanwhile (a cancel is for the open turn).
asio::awaitable<void> serve(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdPrompt> cmd_ptr,
                            StreamTurn place) {
  auto& cmd = *cmd_ptr;
  std::optional<AsyncMutexGuard> turn_guard = s->turn_lock->try_lock();
  if (!turn_guard) {
    place.done();
    auto locking = s->turn_lock->lock();
    turn_guard = co_await std::move(locking);
  }
  ++s->turns;
  auto [end_tx, end_rx] = make_oneshot<TurnEnd>();
  s->turn_end.emplace(std::move(end_tx));
  {
    std::lock_guard lock(s->locals.turn_data->mutex);
    TurnData fresh;
    fresh.session_key = s->in.session_key;
    fresh.agent_session_id = cmd.session_id;
    fresh.user_message = cmd.text;
    s->locals.turn_data->value = std::move(fresh);
  }
  s->locals.gate->in_turn = true;
  // The request runs on by itself: an answer that comes after the turn
  // ended on our side is dropped.
  auto ex = co_await asio::this_coro::executor;
  const std::uint64_t turn = s->turns;
  // Named first (see "g++ 12 and co_await" in the README).
  auto request = [s, turn, place = std::move(place),
                  prompt = prompt_request(cmd.session_id,
                                          std::move(cmd.text))]() mutable -> asio::awaitable<void> {
    auto sending = send_request(*s->connection, std::move(prompt), std::move(place));
    auto answer = co_await std::move(sending);
    if (s->turns == turn && s->turn_end) {
      auto end = std::move(*s->turn_end);
      s->turn_end.reset();
      std::move(end).send(TurnEnd{std::move(answer)});
    }
  };
  asio::co_spawn(ex, std::move(request), asio::detached);
  auto ended = co_await end_rx.recv();
  // What the agent sends from here on belongs to no turn.
  s->locals.gate->in_turn = false;
  TurnEnd end = ended ? std::move(*ended) : TurnEnd{tl::unexpected(rpc::connection_closed_error())};
  const rpc::RpcResult& answer = end.answer;
  // A turn cut off on our side is cancelled, not failed.
  const std::optional<std::string> error =
      answer || end.cut_off ? std::nullopt : std::optional<std::string>(answer.error().to_text());
  const std::string status = turn_status(end, s->cancel_asked == turn);
  {
    std::lock_guard lock(s->locals.turn_data->mutex);
    s->locals.turn_data->value.finished_at = now_seconds();
    s->locals.turn_data->value.status = status;
  }
  // The text still held back, then the end of the turn's message text.
  flush_chunk_buffer(s->locals.message_buffer, ChunkKind::message, s->in.sink, s->in.stream_tx,
                     s->in.session_key);
  flush_chunk_buffer(s->locals.thought_buffer, ChunkKind::thought, s->in.sink, s->in.stream_tx,
                     s->in.session_key);
  emit_chunk(s->in.sink, s->in.stream_tx, s->in.session_key, ChunkKind::message, "", true);
  s->in.sink.emit_json(
      "acp:turn-complete",
      nlohmann::ordered_json{{"sessionKey", s->in.session_key}, {"status", status}});
  if (error) {
    std::move(cmd.reply).send(Err(*error));
  } else {
    std::move(cmd.reply).send(VoidResult{});
  }
}

// Sends `request` to the session's agent and waits for its answer at most
// the start-up limit: the answer, or the failure as an error.
asio::awaitable<Result<json>> ask_bounded(Session& s, AcpRequest request, StreamTurn turn = {}) {
  auto sending = send_bounded_request(*s.connection, std::move(request),
                                      s.in.timing.initialize_timeout, std::move(turn));
  Result<rpc::RpcResult> bounded = co_await std::move(sending);
  co_return bounded_answer(std::move(bounded));
}

// Success once the agent has answered, else the error's text.
void reply_done(OneshotSender<VoidResult>& reply, const Result<json>& answer) {
  if (!answer) {
    std::move(reply).send(Err(answer.error()));
  } else {
    std::move(reply).send(VoidResult{});
  }
}

// The array under `key` of an agent's answer, taken out of it; null when
// the answer has none.
json take_array(json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto list = answer.find(key);
  if (list == answer.end() || !list->is_array()) return nullptr;
  return std::move(*list);
}

asio::awaitable<void> serve(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdSetMode> cmd_ptr,
                            StreamTurn turn) {
  auto& cmd = *cmd_ptr;
  // A refused mode is reported: the session stays in its former mode.
  auto setting = ask_bounded(*s, set_mode_request(cmd.session_id, cmd.mode_id), std::move(turn));
  Result<json> answer = co_await std::move(setting);
  reply_done(cmd.reply, answer);
}

asio::awaitable<void> serve(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdSetModel> cmd_ptr,
                            StreamTurn turn) {
  auto& cmd = *cmd_ptr;
  auto setting = ask_bounded(*s, set_model_request(cmd.session_id, cmd.model_id), std::move(turn));
  Result<json> answer = co_await std::move(setting);
  reply_done(cmd.reply, answer);
}

asio::awaitable<void> serve(std::shared_ptr<Session> s,
                            std::shared_ptr<AcpCmdSetConfigOption> cmd_ptr, StreamTurn turn) {
  auto& cmd = *cmd_ptr;
  auto setting = ask_bounded(
      *s, set_config_option_request(cmd.session_id, cmd.config_id, std::move(cmd.value)),
      std::move(turn));
  Result<json> answer = co_await std::move(setting);
  if (answer) *answer = take_array(*answer, "configOptions");
  std::move(cmd.reply).send(std::move(answer));
}

// Most pages of one session listing that are followed.
constexpr int kMaxListPages = 20;

asio::awaitable<void> serve(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdListSessions> cmd_ptr,
                            StreamTurn turn) {
  auto& cmd = *cmd_ptr;
  json all = json::array();
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxListPages; ++page) {
    // Its first page in its place; the rest follow.
    auto listing = ask_bounded(*s, list_sessions_request(cmd.cwd, cursor), std::move(turn));
    turn = {};
    Result<json> answer = co_await std::move(listing);
    if (!answer) {
      std::move(cmd.reply).send(Err(std::move(answer.error())));
      co_return;
    }
    json list = take_array(*answer, "sessions");
    if (list.is_null()) {
      std::move(cmd.reply).send(json(nullptr));
      co_return;
    }
    for (auto& entry : list) all.push_back(std::move(entry));
    auto next = answer->find("nextCursor");
    if (next == answer->end() || !next->is_string() || next->get<std::string>().empty()) break;
    cursor = next->get<std::string>();
  }
  std::move(cmd.reply).send(std::move(all));
}

asio::awaitable<void> serve(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdLoadSession> cmd_ptr,
                            StreamTurn turn) {
  auto& cmd = *cmd_ptr;
  auto load = load_session_request(
      cmd.session_id, cmd.cwd,
      is_internal_session_key(s->in.session_key) ? std::vector<json>{} : load_mcp_servers(cmd.cwd));
  // The loaded session's history is replayed under its id; on a failure the
  // session stays what it was.
  SessionGate& gate = *s->locals.gate;
  const std::string before = gate.session_id;
  gate.session_id = cmd.session_id;
  gate.replaying = true;
  auto loading = send_request(*s->connection, std::move(load), std::move(turn));
  auto answer = co_await std::move(loading);
  gate.replaying = false;
  if (!answer) {
    gate.session_id = before;
    const bool unknown = answer.error().code == rpc::kResourceNotFound;
    std::move(cmd.reply).send(LoadSessionAnswer{Err(answer.error().to_text()), unknown});
    co_return;
  }
  auto result = init_result_from(*answer);
  if (!result) {
    gate.session_id = before;
    std::move(cmd.reply).send(LoadSessionAnswer{Err(result.error())});
    co_return;
  }
  if (auto usage = read_last_usage_from_jsonl(cmd.cwd, cmd.session_id)) {
    s->in.sink.emit_json(
        "acp:usage-update",
        nlohmann::ordered_json{
            {"sessionKey", s->in.session_key},
            {"used", usage->used},
            {"size", usage->size},
            {"costAmount", usage->cost_amount ? json(*usage->cost_amount) : json(nullptr)},
            {"costCurrency", usage->cost_currency ? json(*usage->cost_currency) : json(nullptr)}});
  }
  std::move(cmd.reply).send(LoadSessionAnswer{std::move(*result)});
}

// After a cancel: the open turn ends on our side unless the agent ends it
// within the grace.
asio::awaitable<void> cut_off_after_grace(std::shared_ptr<Session> s, std::uint64_t turn) {
  auto grace = sleep_for(s->in.timing.cancel_grace);
  co_await std::move(grace);
  if (s->turns != turn || !s->turn_end) co_return;
  log::logger("ACP").warn("'{}' did not end its cancelled turn within {} s; it ends here",
                          s->in.session_key, s->in.timing.cancel_grace.count());
  auto end = std::move(*s->turn_end);
  s->turn_end.reset();
  std::move(end).send(TurnEnd{tl::unexpected(rpc::RpcError{}), true});
}

// The loop over the session's commands. True when it ended on Shutdown;
// false when no more commands can come (every sender dropped, or the agent
// ended and closed the channel).
asio::awaitable<bool> command_loop(std::shared_ptr<Session> s, std::shared_ptr<AcpCmdReceiver> rx) {
  auto ex = co_await asio::this_coro::executor;
  while (auto cmd = co_await rx->async_recv()) {
    if (std::holds_alternative<AcpCmdShutdown>(*cmd)) co_return true;
    StreamTurn turn = s->writes->take({});
    if (auto* c = std::get_if<AcpCmdCancel>(&*cmd)) {
      // After the messages of the commands before it (the prompt it is
      // for), so the turn it cancels is open by now.
      auto sending =
          send_notification(*s->connection, cancel_notification(c->session_id), std::move(turn));
      co_await std::move(sending);
      // The protocol wants every open permission question of a cancelled
      // turn answered "cancelled", so the agent can end the turn at once.
      if (s->in.pending_permissions)
        cancel_permissions(s->in.pending_permissions, s->in.session_key,
                           s->locals.session_instance);
      if (s->turn_end) {
        s->cancel_asked = s->turns;
        asio::co_spawn(ex, cut_off_after_grace(s, s->turns), asio::detached);
      }
      continue;
    }
    std::visit(
        [&](auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (!std::is_same_v<T, AcpCmdShutdown> && !std::is_same_v<T, AcpCmdCancel>) {
            ++s->serving;
            asio::co_spawn(ex, serve(s, std::make_shared<T>(std::move(c)), std::move(turn)),
                           [s](std::exception_ptr) {
                             if (--s->serving == 0 && s->all_served) {
                               auto all = std::move(*s->all_served);
                               s->all_served.reset();
                               std::move(all).send(true);
                             }
                           });
          }
        },
        *cmd);
  }
  co_return false;
}

// The hand-shake and the command loop, on the session thread.
// The command channel's sender goes back with the outcome: the session thread
// keeps none, so the loop ends once the last one outside is dropped.
asio::awaitable<void> session_loop(AcpRunnerInputs in, std::uint64_t instance, AcpCmdSender cmd_tx,
                                   AcpCmdReceiver rx, OneshotSender<Result<AcpSpawnResult>> outcome,
                                   std::shared_ptr<std::uint32_t> agent_pid,
                                   std::shared_ptr<SessionGate> gate) {
  AcpSessionLocals locals{make_shared_locked<TurnData>(),
                          make_shared_locked<ChunkBuffer>(),
                          make_shared_locked<ChunkBuffer>(),
                          std::make_shared<std::atomic<bool>>(false),
                          instance,
                          std::move(gate)};
  // A session whose agent has ended takes no more commands: its handle
  // reads as closed, so it is neither reused nor reported active.
  auto commands = std::make_shared<AcpCmdReceiver>(std::move(rx));
  // Named first (see "g++ 12 and co_await" in the README).
  std::function<void()> agent_ended = [commands] { commands->close(); };
  auto launching = init_acp(in, locals, std::move(cmd_tx), std::move(agent_ended));
  auto launched = co_await std::move(launching);
  if (!launched) {
    std::move(outcome).send(Err(launched.error()));
    co_return;
  }
  *agent_pid = launched->result.pid;
  std::move(outcome).send(std::move(launched->result));
  auto session = std::make_shared<Session>(
      Session{std::move(in), std::move(locals), std::move(launched->connection)});
  auto serving = command_loop(session, std::move(commands));
  const bool shut_down = co_await std::move(serving);
  if (!shut_down && session->connection->closed() && session->serving > 0) {
    // The agent has ended: the commands under way fail at once; let them
    // answer (a turn its end and its error) before the session goes.
    auto [tx, rx] = make_oneshot<bool>();
    session->all_served.emplace(std::move(tx));
    co_await rx.recv();
  }
}

void thread_body(AcpRunnerInputs in, AcpCmdSender cmd_tx, AcpCmdReceiver rx,
                 OneshotSender<Result<AcpSpawnResult>> outcome) {
  const std::uint64_t instance = next_session_instance();
  const PendingPermissions pending = in.pending_permissions;
  const std::string key = in.session_key;
  const auto child_pids = in.child_pids;
  const base::EventSink sink = in.sink;
  const AcpStreamSender stream_tx = in.stream_tx;
  auto agent_pid = std::make_shared<std::uint32_t>(0);
  auto gate = std::make_shared<SessionGate>();
  {
    asio::io_context io(1);
    asio::co_spawn(io,
                   session_loop(std::move(in), instance, std::move(cmd_tx), std::move(rx),
                                std::move(outcome), agent_pid, gate),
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
    // dropped here, on this thread, and the agent process with it (its
    // group is killed; the background reaper reaps it).
  }
  if (*agent_pid != 0) {
    std::lock_guard lock(child_pids->mutex);
    std::erase(child_pids->value, *agent_pid);
  }
  // However the session ended (a shutdown, its last sender gone, the agent's
  // end), every turn still waiting on it hears so once.
  if (*agent_pid != 0) announce_disconnect(*gate, sink, stream_tx, key);
  // Questions the agent left open end with the session: an answer given
  // later for this key must reach only a question that still waits.
  if (pending) forget_permissions(pending, key, instance);
}

std::atomic<std::size_t> session_threads{0};

}  // namespace

std::size_t running_session_threads() { return session_threads.load(); }

bool await_session_threads_end(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (session_threads.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

asio::awaitable<Result<AcpSpawnResult>> spawn_acp_runner(AcpRunnerInputs inputs) {
  auto [cmd_tx, cmd_rx] = make_channel<AcpCmd>(kAcpCmdCapacity);
  auto [out_tx, out_rx] = make_oneshot<Result<AcpSpawnResult>>();
  ++session_threads;
  try {
    // The body's arguments are moved in and destroyed by the call, so the
    // count drops only once the thread holds nothing of the session.
    std::thread([inputs = std::move(inputs), cmd_tx = std::move(cmd_tx), cmd_rx = std::move(cmd_rx),
                 out_tx = std::move(out_tx)]() mutable {
      thread_body(std::move(inputs), std::move(cmd_tx), std::move(cmd_rx), std::move(out_tx));
      --session_threads;
    }).detach();
  } catch (const std::system_error&) {
    --session_threads;
    co_return Err("failed to spawn thread");
  }
  auto outcome = co_await out_rx.recv();
  if (!outcome) co_return Err("ACP runner thread exited before init");
  if (!*outcome) co_return Err(outcome->error());
  co_return std::move(**outcome);
}

}  // namespace velkor::acp
