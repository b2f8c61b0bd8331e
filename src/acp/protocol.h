// The Agent Client Protocol as this client speaks it, in one place: the
// requests and notifications we send (one builder per message, method and
// params together), the readers of the agent's session answers, the routing
// of "session/update" notifications to one handler per update kind, and the
// "acp:" chunk events that carry a session's streamed text.
//
// Builders and readers are pure functions. The routing and the chunk
// helpers run on the session thread, with the client and the command loop
// that call them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/rpc/connection.h"
#include "acp/state.h"
#include "base/event_sink.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::acp {

// ---- What we send ----

// One message to the agent: its method and its params.
struct AcpRequest {
  std::string method;
  nlohmann::json params;
};

// "initialize": protocol version 1, neither file-system nor terminal
// capabilities (no terminal is ever run for an agent), and our name and
// version.
AcpRequest initialize_request();
// "session/new" in `cwd` with these MCP servers; `meta` goes as "_meta" only
// when it has keys.
AcpRequest new_session_request(const std::string& cwd, std::vector<nlohmann::json> mcp_servers,
                               nlohmann::json meta);
// "session/load" of an earlier session in `cwd` with these MCP servers.
AcpRequest load_session_request(const std::string& session_id, const std::string& cwd,
                                std::vector<nlohmann::json> mcp_servers);
// "session/list" of `cwd` (sent even when empty); `cursor` asks for a later
// page.
AcpRequest list_sessions_request(const std::string& cwd, const std::optional<std::string>& cursor);
// "session/prompt" whose prompt is one text block holding `text`.
AcpRequest prompt_request(const std::string& session_id, std::string text);
AcpRequest set_mode_request(const std::string& session_id, const std::string& mode_id);
AcpRequest set_model_request(const std::string& session_id, const std::string& model_id);
AcpRequest set_config_option_request(const std::string& session_id, const std::string& config_id,
                                     std::string value);
// The "session/cancel" notification.
AcpRequest cancel_notification(const std::string& session_id);

// Sends a request and waits for its answer, without a time limit (a turn,
// whose end a cancel brings, or a session load replaying its history).
// Given a `turn` (util/stream_order.h), the request is written once that
// turn has come, and the turn is done once it is written.
boost::asio::awaitable<rpc::RpcResult> send_request(rpc::Connection& connection,
                                                    AcpRequest&& request, StreamTurn turn = {});
// Sends a request the agent answers at once (a start-up step, a mode, model
// or option change, a session listing) and waits at most `limit`: the
// answer, or the error "The agent did not answer <method> within N s". The
// session's end fails the wait earlier.
boost::asio::awaitable<Result<rpc::RpcResult>> send_bounded_request(rpc::Connection& connection,
                                                                    AcpRequest request,
                                                                    std::chrono::seconds limit,
                                                                    StreamTurn turn = {});
// The answer of such a request, or the failure as an error: the wait's
// error as it is, the agent's own error as its text after `agent_error_prefix`.
Result<nlohmann::json> bounded_answer(Result<rpc::RpcResult> bounded,
                                      std::string_view agent_error_prefix = {});
// Sends a notification; false when it could not be written. `turn` as for
// `send_request`.
boost::asio::awaitable<bool> send_notification(rpc::Connection& connection,
                                               AcpRequest&& notification, StreamTurn turn = {});

// The answers to "session/request_permission": the chosen option, or the
// protocol's "cancelled" outcome.
nlohmann::json permission_selected(const std::string& option_id);
nlohmann::json permission_cancelled();

// ---- What the agent answers ----

// The "loadSession" flag of the "agentCapabilities" of an "initialize"
// answer; false when it is absent or not a boolean.
bool can_load_session(const nlohmann::json& initialize_answer);

struct NewSessionAnswer {
  std::string session_id;
  nlohmann::json init_result;  // {"modes", "models", "configOptions"}
};

// A "session/new" answer. Every agent-provided value is read through the
// typed readers: a value of the wrong kind fails with the reader's message
// ("`modes`: invalid type: …", "missing field `sessionId`"), never with an
// exception.
Result<NewSessionAnswer> read_new_session_answer(const nlohmann::json& answer);

// The {"modes", "models", "configOptions"} object of a "session/load"
// answer. Fails with "malformed session/load answer: {}" when a value the
// agent sent is not of the protocol's kind.
Result<nlohmann::json> init_result_from(const nlohmann::json& answer);

// ---- What the agent sends: session updates ----

// One handler per "session/update" kind, each given the update object.
class SessionUpdateHandler {
 public:
  virtual ~SessionUpdateHandler() = default;
  virtual void user_message_chunk(const nlohmann::json& update) = 0;
  virtual void agent_message_chunk(const nlohmann::json& update) = 0;
  virtual void agent_thought_chunk(const nlohmann::json& update) = 0;
  virtual void tool_call(const nlohmann::json& update) = 0;
  virtual void tool_call_update(const nlohmann::json& update) = 0;
  virtual void plan(const nlohmann::json& update) = 0;
  virtual void current_mode_update(const nlohmann::json& update) = 0;
  virtual void config_option_update(const nlohmann::json& update) = 0;
  virtual void session_info_update(const nlohmann::json& update) = 0;
  virtual void usage_update(const nlohmann::json& update) = 0;
  // Emits the streamed text held back so far. Called before every update
  // that is not streamed text itself, so that no text appears after an
  // event that followed it.
  virtual void flush_text() = 0;
};

// Routes one update by its "sessionUpdate" kind. While `suppressed` only
// "current_mode_update", "config_option_update" and "session_info_update"
// pass. "available_commands_update" and an update without a kind do
// nothing; a kind this client does not know only flushes the text.
void route_session_update(const nlohmann::json& update, SessionUpdateHandler& handler,
                          bool suppressed);

// One protocol content block as text: text blocks give their text, images
// "<image>", audio "<audio>", resource links their uri, embedded resources
// "<embedded>".
std::string block_to_text(const nlohmann::json& block);
// The same, read from the reader's document (a view into it or a literal).
std::string_view block_to_text(JsonValue block);

// Protocol wire names to the names the events carry: "switch_mode" →
// "SwitchMode", "in_progress" → "InProgress", "allow_once" → "AllowOnce".
std::string upper_camel(const std::string& wire);

// ---- Streamed text as events ----

enum class ChunkKind { message, thought };

// The short route of the hot updates, read straight from the reader's
// document: the params of a "session/update" notification that carries an
// "agent_message_chunk" or "agent_thought_chunk" (or nothing to route at
// all) are settled here, exactly as `route_session_update` settles them.
// `handled` false: the update needs the full route on the generic value.
// Otherwise `text` (a view into the document, possibly empty) is the text
// to add for `kind`.
struct StreamedText {
  bool handled = false;
  ChunkKind kind = ChunkKind::message;
  std::string_view text;
};
StreamedText read_streamed_text(JsonValue params, bool suppressed);

// Emits streamed text: message text as "acp:message-chunk" {sessionKey,
// text, done} and as a chunk on `stream_tx`; thought text as
// "acp:thought-chunk" {sessionKey, text} and nowhere else (`done` unused).
void emit_chunk(const base::EventSink& sink, const AcpStreamSender& stream_tx,
                const std::string& session_key, ChunkKind kind, std::string text,
                bool done = false);

// Takes out what `buffer` holds, setting its last flush to now, and emits it
// as above (done false); an empty buffer is left alone.
void flush_chunk_buffer(const SharedChunkBuffer& buffer, ChunkKind kind,
                        const base::EventSink& sink, const AcpStreamSender& stream_tx,
                        const std::string& session_key);

}  // namespace velkor::acp
