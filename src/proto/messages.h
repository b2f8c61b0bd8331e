// The desktop–daemon messages: `ClientMsg` (desktop to daemon: a `Request`
// carrying a `WsRequest`, or an `Ack`) and `ServerMsg` (daemon to desktop:
// the `Response` to a request, an application `Event` as a `WsEvent`, or an
// `Error` about a frame that did not read). Each message is one WebSocket
// text frame of compact JSON, the "type" member first.
//
// `WsResponse` is the outcome of a request: Ok, Err(text), Json(value),
// Text(text), Bool(flag) or Pong, written {"kind":"…","value":…}.
// JSON values (event payloads, Json replies) are generic values: object
// members sorted by key, a repeated key keeping its last value.
//
// Readers take one frame's text and return the message or one error line:
// faults of the first pass (syntax, nesting beyond 127 levels, the "type"
// member, trailing characters) end with " at line L column C", faults in
// the members carry no position. Writers cannot fail.
//
// Plain data and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "proto/ws_request.h"
#include "util/result.h"

namespace velkor::proto {

struct WsEvent {
  std::string channel;
  nlohmann::json payload;
  friend bool operator==(const WsEvent&, const WsEvent&) = default;
};

struct WsResponse {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Err {
    std::string message;
    friend bool operator==(const Err&, const Err&) = default;
  };
  struct Json {
    nlohmann::json value;
    // The value written beforehand as JSON text, sent in place of `value`
    // when not empty (a large answer written where its work was done).
    // Readers never set it.
    std::string written;
    friend bool operator==(const Json&, const Json&) = default;
  };
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // In wire order: the position is the kind's index.
  using Value = std::variant<Ok, Err, Json, Text, Bool, Pong>;

  Value value;

  static WsResponse ok() { return {Ok{}}; }
  static WsResponse error(std::string message) { return {Err{std::move(message)}}; }
  static WsResponse json(nlohmann::json value) { return {Json{std::move(value), {}}}; }
  static WsResponse json_text(std::string written) { return {Json{nullptr, std::move(written)}}; }
  static WsResponse text(std::string value) { return {Text{std::move(value)}}; }
  static WsResponse boolean(bool value) { return {Bool{value}}; }
  static WsResponse pong() { return {Pong{}}; }

  std::size_t index() const { return value.index(); }
  friend bool operator==(const WsResponse&, const WsResponse&) = default;
};

// The variants of the two messages (defined outside them so the messages
// can be default-constructed).
struct RequestMsg {
  std::uint64_t request_id = 0;
  WsRequest payload;
  friend bool operator==(const RequestMsg&, const RequestMsg&) = default;
};
struct AckMsg {
  friend bool operator==(const AckMsg&, const AckMsg&) = default;
};
struct ResponseMsg {
  std::uint64_t request_id = 0;
  WsResponse payload;
  friend bool operator==(const ResponseMsg&, const ResponseMsg&) = default;
};
struct ErrorMsg {
  std::string message;
  friend bool operator==(const ErrorMsg&, const ErrorMsg&) = default;
};

struct ClientMsg {
  using Request = RequestMsg;
  using Ack = AckMsg;
  std::variant<Request, Ack> value;
  friend bool operator==(const ClientMsg&, const ClientMsg&) = default;
};

struct ServerMsg {
  using Response = ResponseMsg;
  using Event = WsEvent;  // its two members stand beside "type"
  using Error = ErrorMsg;
  std::variant<Response, Event, Error> value;
  friend bool operator==(const ServerMsg&, const ServerMsg&) = default;
};

// ---- writing ----

std::string write_client_msg(const ClientMsg& message);
std::string write_server_msg(const ServerMsg& message);
// Appends {"kind":…} / {"kind":…,"value":…}.
void write_ws_response(const WsResponse& response, std::string& out);

// ---- reading ----

Result<ClientMsg> read_client_msg(std::string text);
Result<ServerMsg> read_server_msg(std::string text);
// The `payload` of a Response, already parsed.
Result<WsResponse> read_ws_response(JsonValue value);

// A frame that did not read as a `ClientMsg`: the reader's error (its first
// 2 KiB, with the full size, when it quotes a large value), and the
// request id when the frame is a Request whose `request_id` member (one,
// an unsigned 64-bit integer) could be read although the rest could not.
struct UnreadableFrame {
  std::string message;
  std::optional<std::uint64_t> request_id;
};
tl::expected<ClientMsg, UnreadableFrame> read_client_frame(std::string text);

// What the daemon sends for such a frame: an `Error` "parse error: {}" and,
// when the request id is known, a `Response` to it carrying Err with the
// same text, so the caller need not wait out its time limit.
std::vector<ServerMsg> answers_to_unreadable_frame(const UnreadableFrame& frame);

// ---- diagnostics ----

// One line: Ok, Err("text"), Json(<value's debug form>), Text("text"),
// Bool(true), Pong.
std::string diagnostic_text(const WsResponse& response);

}  // namespace velkor::proto
