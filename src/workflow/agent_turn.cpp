#include "workflow/agent_turn.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/key_lock.h"
#include "acp/session_init.h"
#include "util/json/debug_form.h"
#include "util/process.h"
#include "util/run_on.h"
#include "util/text_case.h"
#include "util/timeout.h"

namespace velkor::workflow {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

using StreamReceiver = BroadcastReceiver<acp::AcpStreamEvent>;

// The longest a turn waits for the agent to take the bypass mode before it
// sends the prompt anyway.
constexpr std::chrono::seconds kSetModeWait{5};

// The longest a clean-up waits for the ended session's disconnect notice.
constexpr std::chrono::seconds kNoticeWait{5};

// Normalised mode ids, most permissive first.
constexpr std::string_view kBypassModes[] = {
    "yolo", "bypasspermissions", "fullaccess", "dontask", "acceptedits", "autoedit", "auto"};

// One whole line at once, so lines of other threads do not cut into it.
void print_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string disconnected_message(const std::string& key) {
  return "ACP session '" + key + "' disconnected before turn completed";
}

std::string normalised_mode(const std::string& id) {
  std::string out = unicode_lower(id);
  std::erase_if(out, [](char c) { return c == '-' || c == '_'; });
  return out;
}

// True once the key's disconnect notice arrives; false when the stream has
// closed. A lag skips notices it can no longer see and goes on.
asio::awaitable<bool> await_disconnect(StreamReceiver& rx, const std::string& key) {
  for (;;) {
    auto next = rx.recv_shared();
    auto r = co_await std::move(next);
    if (auto* value = std::get_if<0>(&r)) {
      auto* gone = std::get_if<acp::AcpStreamDisconnected>(value->get());
      if (gone && gone->session_key == key) co_return true;
    } else if (std::holds_alternative<Closed>(r)) {
      co_return false;
    }
  }
}

// Whether the key's disconnect notice already waits in `rx`, read without
// waiting.
bool disconnect_pending(StreamReceiver& rx, const std::string& key) {
  while (auto r = rx.try_recv_shared()) {
    if (std::holds_alternative<Closed>(*r)) return false;
    auto* value = std::get_if<0>(&*r);
    if (!value) continue;  // a lag: go on with what is still there
    auto* gone = std::get_if<acp::AcpStreamDisconnected>(value->get());
    if (gone && gone->session_key == key) return true;
  }
  return false;
}

// Waits for the key's turn lock. False when the key's session is ended
// meanwhile: a turn queued behind another ends with its session like the
// running one, and does not start the agent again after a stop.
asio::awaitable<bool> race_turn_lock(acp::KeyLock& lock, StreamReceiver& rx,
                                     const std::string& key) {
  using namespace asio::experimental::awaitable_operators;
  auto locking = lock.acquire();
  auto watching = await_disconnect(rx, key);
  auto first = co_await (std::move(locking) || std::move(watching));
  // The lock may win the race although the notice is already here: the
  // running turn lets the lock go only after the notice reached it.
  if (first.index() == 0) co_return !disconnect_pending(rx, key);
  if (std::get<1>(first)) co_return false;
  // The stream is gone, so no notice can come: just wait.
  auto again = lock.acquire();
  co_await std::move(again);
  co_return true;
}

asio::awaitable<bool> wait_turn_lock(acp::KeyLock& lock, acp::AcpState& state,
                                     const std::string& key) {
  if (lock.try_acquire()) co_return true;
  StreamReceiver rx = state.stream_tx.subscribe();
  // The race runs on a strand of its own, so that the loser's cancellation
  // and a wake-up cannot cross (see util/broadcast.h).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = race_turn_lock(lock, rx, key);
  auto op = run_on(strand, std::move(race));
  co_return co_await std::move(op);
}

// What a turn needs of the key's handle, copied under the registry lock.
struct HandleCopy {
  acp::AcpCmdSender cmd_tx;
  std::string session_id;
  nlohmann::json init_result;
  acp::SharedTurnData turn_data;
};

std::optional<HandleCopy> copy_handle(const acp::AcpState& state, const std::string& key,
                                      bool with_init_result) {
  std::lock_guard lock(state.sessions->mutex);
  auto it = state.sessions->value.find(key);
  if (it == state.sessions->value.end()) return std::nullopt;
  return HandleCopy{it->second.cmd_tx, it->second.session_id,
                    with_init_result ? it->second.init_result : json(), it->second.turn_data};
}

// Asks the session to take the agent's bypass mode and waits a little for
// the answer; nothing here stops the turn.
asio::awaitable<void> switch_to_bypass_mode(const acp::AcpState& state, const std::string& key) {
  auto handle = copy_handle(state, key, true);
  if (!handle) co_return;
  const std::optional<std::string> mode = pick_bypass_mode(handle->init_result);
  print_stderr_line("[ACP:agent_runner] session=" + key + " bypass_mode=" + debug_optional(mode));
  if (!mode) co_return;

  auto [reply_tx, reply_rx] = make_oneshot<VoidResult>();
  acp::AcpCmd set_mode = acp::AcpCmdSetMode{handle->session_id, *mode, std::move(reply_tx)};
  auto send = handle->cmd_tx.async_send(std::move(set_mode));
  if (!co_await std::move(send)) co_return;
  // Any answer counts, a refusal or a dropped reply channel included.
  auto answer = reply_rx.recv();
  auto timed = with_timeout(std::move(answer), kSetModeWait);
  const auto outcome = co_await std::move(timed);
  const bool answered = outcome.has_value();
  print_stderr_line("[ACP:agent_runner] set_mode=" + *mode +
                    " result=" + (answered ? "true" : "false"));
}

// The turn's text read back from the session's turn record, once the
// prompt's reply says the turn is over: for a reader that fell behind the
// shared stream, which no longer holds all of the turn's chunks.
asio::awaitable<Result<std::string>> read_back_turn(OneshotReceiver<VoidResult> reply,
                                                    const HandleCopy& handle,
                                                    const std::string& key,
                                                    const std::string& prompt) {
  auto replying = reply.recv();
  Result<VoidResult> answered = co_await std::move(replying);
  // The session thread ended with the turn open, or the agent ended it.
  if (!answered || (!*answered && handle.cmd_tx.is_closed())) {
    co_return Err(disconnected_message(key));
  }
  std::lock_guard lock(handle.turn_data->mutex);
  const acp::TurnData& turn = handle.turn_data->value;
  // Another prompt of the same session may have begun meanwhile.
  if (turn.status.empty() || turn.user_message != prompt ||
      turn.agent_session_id != handle.session_id) {
    co_return Err("ACP turn record of '" + key + "' was replaced before it could be read");
  }
  co_return turn.assistant_text;
}

// The turn without a limit of its own.
asio::awaitable<Result<std::string>> unbounded_turn(AcpTurnRequest turn, acp::AcpState state,
                                                    base::EventSink sink,
                                                    std::shared_ptr<acp::AcpRunner> runner) {
  const std::string key = turn.session_key;
  const std::string prompt = std::move(turn.prompt);
  // Held to the end of the turn: two turns of one key would otherwise both
  // read the first turn's chunks and both end at its done chunk.
  acp::KeyLock turn_lock(state.turn_locks, key);
  if (!co_await wait_turn_lock(turn_lock, state, key)) co_return Err(disconnected_message(key));

  proto::ops::AcpInitialize request = agent_session_request(key, turn.cwd, turn.agent);
  auto init = acp::initialize_acp_session(std::move(request), state, sink, std::move(runner));
  auto created = co_await std::move(init);
  if (!created) co_return Err(created.error());

  auto bypass = switch_to_bypass_mode(state, key);
  co_await std::move(bypass);

  // Subscribed before the prompt goes out, so no chunk of it is missed.
  std::optional<StreamReceiver> rx = state.stream_tx.subscribe();
  auto handle = copy_handle(state, key, false);
  if (!handle) co_return Err("ACP session vanished");
  auto [reply_tx, reply_rx] = make_oneshot<VoidResult>();
  {
    acp::AcpCmd send_prompt = acp::AcpCmdPrompt{handle->session_id, prompt, std::move(reply_tx)};
    auto send = handle->cmd_tx.async_send(std::move(send_prompt));
    if (!co_await std::move(send)) co_return Err("ACP runner channel closed");
  }

  std::string text;
  for (;;) {
    auto next = rx->recv_shared();
    auto r = co_await std::move(next);
    if (std::holds_alternative<Lagged>(r)) break;
    if (std::holds_alternative<Closed>(r)) {
      co_return Err("ACP stream channel closed before turn completed");
    }
    const acp::AcpStreamEvent& event = *std::get<0>(r);
    if (auto* chunk = std::get_if<acp::AcpStreamChunk>(&event)) {
      if (chunk->session_key != key) continue;
      if (chunk->done) co_return text;
      text += chunk->text;
    } else if (std::get<acp::AcpStreamDisconnected>(event).session_key == key) {
      co_return Err(disconnected_message(key));
    }
  }
  // Fallen behind the stream that every session shares: the turn goes on,
  // and its whole text is taken from the turn record once it is over.
  rx.reset();
  auto reading = read_back_turn(std::move(reply_rx), *handle, key, prompt);
  co_return co_await std::move(reading);
}

}  // namespace

proto::ops::AcpInitialize agent_session_request(const std::string& session_key, std::string cwd,
                                                const agents::AgentFullConfig& agent) {
  return proto::ops::AcpInitialize{.window_label = session_window_label(session_key),
                                   .session_key = session_key,
                                   .model = agent.model,
                                   .cwd = std::move(cwd),
                                   .system_prompt = agent.system_prompt,
                                   .bin_name = agent.bin_name,
                                   .provider = agent.provider,
                                   .web_search = agent.web_search};
}

asio::awaitable<Result<std::string>> run_acp_turn(AcpTurnRequest turn, acp::AcpState state,
                                                  base::EventSink sink,
                                                  std::shared_ptr<acp::AcpRunner> runner) {
  if (!turn.limit) {
    auto running =
        unbounded_turn(std::move(turn), std::move(state), std::move(sink), std::move(runner));
    co_return co_await std::move(running);
  }
  const std::string key = turn.session_key;
  const std::chrono::seconds limit = *turn.limit;
  auto running = unbounded_turn(std::move(turn), state, sink, std::move(runner));
  auto bounded = with_timeout(std::move(running), limit);
  std::optional<Result<std::string>> outcome = co_await std::move(bounded);
  if (outcome) co_return std::move(*outcome);
  // The agent's turn, or its start, outlived the limit: the session ends
  // with its agent, so nothing of the turn runs on.
  auto ending = cleanup_acp_session(state, sink, key);
  co_await std::move(ending);
  co_return Err("The agent's turn in session '" + key + "' ran past its limit of " +
                std::to_string(limit.count()) + " s");
}

std::string session_window_label(const std::string& session_key) {
  const auto colon = session_key.find(':');
  return colon == std::string::npos ? std::string("main") : session_key.substr(0, colon);
}

asio::awaitable<void> cleanup_acp_session(acp::AcpState state, base::EventSink sink,
                                          std::string session_key) {
  (void)sink;  // the session thread announces its end on its own sink
  // Subscribed first, so the session's notice is not missed.
  StreamReceiver rx = state.stream_tx.subscribe();
  bool live = false;  // a session whose agent has ended announced it already
  {
    std::lock_guard lock(state.sessions->mutex);
    auto it = state.sessions->value.find(session_key);
    live = it != state.sessions->value.end() && !it->second.cmd_tx.is_closed();
  }
  auto ending = acp::end_session(state, session_key);
  if (!co_await std::move(ending) || !live) co_return;
  // Returns once the notice is out (or after a while, should a lag have
  // hidden it): every turn waiting on the session has heard by then.
  auto watching = await_disconnect(rx, session_key);
  auto waited = with_timeout(std::move(watching), kNoticeWait);
  co_await std::move(waited);
}

std::optional<std::string> pick_bypass_mode(const json& init_result) {
  if (!init_result.is_object()) return std::nullopt;
  auto modes = init_result.find("modes");
  if (modes == init_result.end() || !modes->is_object()) return std::nullopt;
  auto available = modes->find("availableModes");
  if (available == modes->end() || !available->is_array()) return std::nullopt;

  struct Offered {
    std::string id;
    std::string normalised;
  };
  std::vector<Offered> offered;
  for (const json& mode : *available) {
    if (!mode.is_object()) continue;
    auto id = mode.find("id");
    if (id == mode.end() || !id->is_string()) continue;
    const auto& text = id->get_ref<const std::string&>();
    offered.push_back(Offered{text, normalised_mode(text)});
  }
  for (std::string_view name : kBypassModes) {
    for (const Offered& mode : offered) {
      if (mode.normalised == name) return mode.id;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::workflow
