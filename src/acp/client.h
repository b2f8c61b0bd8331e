// AcpClient: the client side of one agent session's protocol connection.
// It handles the agent's "session/update" notifications, one handler per
// update kind (routed by the protocol unit), turning them into "acp:" events;
// keeps the session's turn record, batches streamed message and thought
// text, asks the user for permissions (through the UI and the session's
// pending-permission entries), and serves the agent's text-file reads and
// writes through the page's own file bodies (base/fs_commands.h): confined
// to the session's working folder, opened beneath it with no link followed,
// a write replacing the file through a temporary one. Terminal requests are
// refused with method-not-found: this client declares no terminal support
// and never pretends to run a command. Updates naming another agent session
// are dropped, and so is text that comes outside a turn (`SessionGate`).
//
// Created by the launch, owned by the connection; every callback and flush
// task runs on the session thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "acp/protocol.h"
#include "acp/rpc/connection.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "model/usage.h"

namespace velkor::acp {

inline constexpr std::chrono::seconds kInitializeTimeout{60};
inline constexpr std::chrono::seconds kCancelGrace{10};

// Timing of the client; the defaults are the product's, tests shorten them.
struct ClientTiming {
  std::chrono::milliseconds flush_interval{50};
  std::size_t flush_bytes = 2048;  // flush at once when this many are pending
  std::chrono::seconds permission_timeout{300};
  // How long the agent has to answer "initialize".
  std::chrono::seconds initialize_timeout{kInitializeTimeout};
  // How long a cancelled turn may run on before it ends on our side.
  std::chrono::seconds cancel_grace{kCancelGrace};
};

struct AcpRunnerInputs;

// Which of the agent's updates belong to this session and to its open turn.
// Lives on the session thread; the launch, the command loop and the client
// set and read it there.
struct SessionGate {
  // The agent session this session shows; updates naming another are
  // dropped. Empty until "session/new" has answered.
  std::string session_id;
  bool in_turn = false;    // a prompt was sent and its answer has not come
  bool replaying = false;  // a "session/load" replays the loaded history
  // Set once "acp:disconnected" and the stream's notice have gone out.
  bool disconnect_announced = false;
};

// What one session's thread holds and its client writes to: made once per
// session, before the launch.
struct AcpSessionLocals {
  SharedTurnData turn_data;
  SharedChunkBuffer message_buffer;
  SharedChunkBuffer thought_buffer;
  std::shared_ptr<std::atomic<bool>> suppress_updates;  // set during a priming turn
  std::uint64_t session_instance = 0;                   // owner of the agent's permission questions
  std::shared_ptr<SessionGate> gate = std::make_shared<SessionGate>();
};

class AcpClient : public rpc::Handler, private SessionUpdateHandler {
 public:
  // `executor` is the session thread's, where flush tasks run.
  AcpClient(boost::asio::any_io_executor executor, const AcpRunnerInputs& in,
            const AcpSessionLocals& locals);

  boost::asio::awaitable<rpc::RpcResult> on_request(std::string method,
                                                    nlohmann::json params) override;
  boost::asio::awaitable<void> on_notification(std::string method, nlohmann::json params) override;
  // Streamed text straight from the reader's document; the rest goes on to
  // `on_notification`.
  bool take_notification(std::string_view method, JsonValue params) override;

  // Emits what the two buffers hold (message text first), so that no text
  // appears after an event that followed it.
  void flush_buffers();

 private:
  // The session updates, one handler per kind.
  void user_message_chunk(const nlohmann::json& update) override;
  void agent_message_chunk(const nlohmann::json& update) override;
  void agent_thought_chunk(const nlohmann::json& update) override;
  void tool_call(const nlohmann::json& update) override;
  void tool_call_update(const nlohmann::json& update) override;
  void plan(const nlohmann::json& update) override;
  void current_mode_update(const nlohmann::json& update) override;
  void config_option_update(const nlohmann::json& update) override;
  void session_info_update(const nlohmann::json& update) override;
  void usage_update(const nlohmann::json& update) override;
  void flush_text() override { flush_buffers(); }

  void add_text(ChunkKind kind, std::string_view text);
  // Whether an update naming `session_id` is this session's; drops (and
  // logs, at a bounded rate) one that is not.
  bool admits(std::string_view session_id);
  const SharedChunkBuffer& buffer_of(ChunkKind kind) const;
  void record_edited_files(const nlohmann::json& update, bool is_update);
  boost::asio::awaitable<rpc::RpcResult> request_permission(nlohmann::json params);
  boost::asio::awaitable<rpc::RpcResult> read_text_file(nlohmann::json params);
  boost::asio::awaitable<rpc::RpcResult> write_text_file(nlohmann::json params);

  boost::asio::any_io_executor executor_;
  base::EventSink sink_;
  AcpStreamSender stream_tx_;
  std::string session_key_;
  PendingPermissions pending_permissions_;
  SharedTurnData turn_data_;
  std::shared_ptr<std::atomic<bool>> suppress_updates_;
  SharedChunkBuffer message_buffer_;
  SharedChunkBuffer thought_buffer_;
  std::shared_ptr<model::WorkflowUsageMap> usage_map_;
  std::string cwd_;  // the only folder the agent's file reads and writes reach
  ClientTiming timing_;
  std::uint64_t session_instance_;  // owner of this session's permission questions
  std::shared_ptr<SessionGate> gate_;
  std::uint64_t foreign_updates_ = 0;  // updates dropped for naming another session
  std::uint64_t stray_text_ = 0;       // chunks dropped for coming outside a turn
};

}  // namespace velkor::acp
