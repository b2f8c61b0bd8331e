/*
 * Turns protocol messages into JSON text and back. A reader first scans the frame for its variant
 * and form, then reads that variant's fields, and calls finish() last, so a fault in a member is
 * reported ahead of one finish() finds. When a client frame fails, its request id is recovered in
 * a way that depends on how far reading got, and answers_to_unreadable_frame builds the replies
 * from it. Writers append fixed literals, strings, numbers and nested values to one buffer.
 */
#include "proto/messages.h"
#include "proto/reply_frame.h"

#include <array>
#include <utility>

#include "proto/adjacent_tagged.h"
#include "proto/frame_id.h"
#include "proto/json_text.h"
#include "util/json/debug_form.h"
#include "util/json/fields.h"
#include "util/json/text_writer.h"
#include "util/utf8.h"

namespace velkor::proto {

namespace {

using detail::append_json_value;

// The order matters: read_client_frame takes position 0 as Request and the other as Ack.
constexpr std::array<std::string_view, 2> kClientVariants = {"Request", "Ack"};
// read_server_msg switches on these positions: 0 is Response, 1 is Event, and its default case is
// Error.
constexpr std::array<std::string_view, 3> kServerVariants = {"Response", "Event", "Error"};
// The positions are the case numbers in read_response_content and follow the order of
// WsResponse::Value, so a kind added or moved here has to change in both.
constexpr std::array<std::string_view, 6> kResponseKinds = {"Ok",   "Err",  "Json",
                                                            "Text", "Bool", "Pong"};

const JsonTag kClientTag{"type", kClientVariants, "internally tagged enum ClientMsg"};
const JsonTag kServerTag{"type", kServerVariants, "internally tagged enum ServerMsg"};

// ---- reading ----

VoidResult read_response_content(WsResponse& out, std::size_t kind,
                                 std::optional<JsonValue> content) {
  // Without a value only the two kinds that carry nothing are complete: {"kind":"Ok"} reads, while
  // {"kind":"Text"} reports the missing "value".
  if (!content) {
    if (kind == 0) {
      out = WsResponse::ok();
      return {};
    }
    if (kind == 5) {
      out = WsResponse::pong();
      return {};
    }
    return Err(missing_field("value"));
  }
  JsonValue v = *content;
  switch (kind) {
    case 0:
    case 5:
      // A unit kind may still spell out a null: {"kind":"Ok","value":null} reads as Ok, but a
      // value of 1 there is a type error.
      if (!v.is_null()) {
        return Err(invalid_type(
            v, kind == 0 ? "unit variant WsResponse::Ok" : "unit variant WsResponse::Pong"));
      }
      out = kind == 0 ? WsResponse::ok() : WsResponse::pong();
      return {};
    case 1:
    case 3: {
      auto text = read_string(v);
      if (!text) return Err(std::move(text.error()));
      out = kind == 1 ? WsResponse::error(std::move(*text)) : WsResponse::text(std::move(*text));
      return {};
    }
    case 2:
      out = WsResponse::json(to_json(v));
      return {};
    case 4: {
      auto flag = read_bool(v);
      if (!flag) return Err(std::move(flag.error()));
      out = WsResponse::boolean(*flag);
      return {};
    }
  }
  return Err(missing_field("kind"));
}

Result<WsRequest> read_request_payload(JsonValue value) { return read_ws_request(value); }

// The fields of the variant a first pass found, in the form they came in.
VoidResult read_scanned_fields(const JsonTaggedScan& scan, std::string_view expecting,
                               std::initializer_list<FieldRule> fields) {
  // The array form has no keys, so the order of the rules in `fields` is the order of the
  // elements: ["Request",7,{…}] gives 7 to request_id and the object to payload.
  if (scan.array_form) return read_record_elements(scan.elements, {.expecting = expecting}, fields);
  return read_record_members(scan.members, fields);
}

VoidResult read_request(const JsonTaggedScan& scan, ClientMsg::Request& out) {
  return read_scanned_fields(
      scan, "struct variant ClientMsg::Request",
      {field("request_id", out.request_id), field("payload", out.payload, &read_request_payload)});
}

// The request id of a Request frame whose other members did not read.
std::optional<std::uint64_t> salvage_request_id(const JsonTaggedScan& scan) {
  std::optional<JsonValue> found;
  if (scan.array_form) {
    // The elements start after the type name, so the id is the first of them.
    if (!scan.elements.empty()) found = scan.elements.front();
  } else {
    // The walk goes on after a match, because a second "request_id" makes the answer ambiguous and
    // must cancel the first.
    for (const JsonMember& member : scan.members) {
      if (member.key != "request_id") continue;
      if (found) return std::nullopt;  // repeated: no one id to answer
      found = member.value;
    }
  }
  if (!found) return std::nullopt;
  // A value that is no unsigned 64-bit integer gives no id, and its error is dropped: the caller
  // already holds the fault to report.
  auto id = read_unsigned(*found, UnsignedType::u64);
  if (!id) return std::nullopt;
  return *id;
}

Result<WsResponse> read_response_payload(JsonValue value) { return read_ws_response(value); }

// ---- writing ----

void write_response_message(const ServerMsg::Response& response, std::string& out) {
  // write_server_msg_taking spells out this same opening and the closing brace for text written
  // beforehand; a change to the frame has to be made in both places.
  out += R"({"type":"Response","request_id":)";
  append_json_uint(out, response.request_id);
  out += R"(,"payload":)";
  write_ws_response(response.payload, out);
  out += '}';
}

}  // namespace

// ---- reading ----

Result<WsResponse> read_ws_response(JsonValue value) {
  const detail::AdjacentShape shape{"kind", "value", "adjacently tagged enum WsResponse",
                                    kResponseKinds};
  WsResponse out;
  // The callback receives the kind as an index into kResponseKinds and fills `out` by reference;
  // `out` is returned only if the whole read succeeded.
  auto done = detail::read_adjacent(value, shape,
                                    [&out](std::size_t kind, std::optional<JsonValue> content) {
                                      return read_response_content(out, kind, content);
                                    });
  if (!done) return Err(std::move(done.error()));
  return out;
}

namespace {

// The reader's error quotes the value it could not take, which may be as
// large as the frame; the peer gets its start.
constexpr std::size_t kUnreadableReasonBytes = 2048;

UnreadableFrame unreadable_frame(std::string message, std::optional<std::uint64_t> request_id) {
  if (message.size() > kUnreadableReasonBytes) {
    // The full size is taken before the cut, since the note appended below reports it. A 5000-byte
    // message keeps at most 2048 bytes and then says "5000 bytes in all"; the note itself comes on
    // top of the limit.
    const std::size_t whole = message.size();
    message.resize(utf8_prefix(message, kUnreadableReasonBytes).size());
    message += "\u2026 (" + std::to_string(whole) + " bytes in all)";
  }
  return UnreadableFrame{std::move(message), request_id};
}

}  // namespace

tl::expected<ClientMsg, UnreadableFrame> read_client_frame(std::string text) {
  // This has to run before the scan, which takes the text by move. The result is used only if the
  // scan fails, as there are then no members to search for an id.
  std::optional<std::uint64_t> leading = leading_request_id(text, "Request");
  auto scan = scan_tagged_json(std::move(text), kClientTag);
  if (!scan) return tl::unexpected(unreadable_frame(std::move(scan.error()), leading));
  ClientMsg message;
  if (scan->variant == 0) {
    ClientMsg::Request request;
    if (auto done = read_request(*scan, request); !done) {
      // The scan succeeded here, so the id is looked up among its members or elements instead of
      // in the raw text.
      return tl::unexpected(unreadable_frame(std::move(done.error()), salvage_request_id(*scan)));
    }
    message.value = std::move(request);
  } else {
    // An Ack in array form must be just ["Ack"]. Members beside "type" in the object form are not
    // looked at here.
    if (scan->array_form && !scan->elements.empty()) {
      return tl::unexpected(unreadable_frame(
          invalid_length(scan->elements.size(), "0 elements in sequence"), std::nullopt));
    }
    message.value = ClientMsg::Ack{};
  }
  if (auto end = scan->finish(); !end) {
    // The fields have been read by now, so a Request's id comes straight from the message; an Ack
    // has none to give.
    std::optional<std::uint64_t> id;
    if (auto* request = std::get_if<ClientMsg::Request>(&message.value)) id = request->request_id;
    return tl::unexpected(unreadable_frame(std::move(end.error()), id));
  }
  return message;
}

// For callers that need only the error line: the recovered request id is dropped.
Result<ClientMsg> read_client_msg(std::string text) {
  auto frame = read_client_frame(std::move(text));
  if (!frame) return Err(std::move(frame.error().message));
  return std::move(*frame);
}

Result<ServerMsg> read_server_msg(std::string text) {
  auto scan = scan_tagged_json(std::move(text), kServerTag);
  if (!scan) return Err(std::move(scan.error()));
  ServerMsg message;
  // Each case records its outcome here and stores its variant even if a field failed. The check
  // after the switch discards such a half-filled message, so it must stay ahead of the return.
  VoidResult done;
  switch (scan->variant) {
    case 0: {
      ServerMsg::Response response;
      done = read_scanned_fields(*scan, "struct variant ServerMsg::Response",
                                 {field("request_id", response.request_id),
                                  field("payload", response.payload, &read_response_payload)});
      message.value = std::move(response);
      break;
    }
    case 1: {
      // The event's fields are read from the same level as "type", matching the flat object
      // write_server_msg produces.
      WsEvent event;
      done =
          read_scanned_fields(*scan, "struct WsEvent",
                              {field("channel", event.channel), field("payload", event.payload)});
      message.value = std::move(event);
      break;
    }
    default: {
      ServerMsg::Error error;
      done = read_scanned_fields(*scan, "struct variant ServerMsg::Error",
                                 {field("message", error.message)});
      message.value = std::move(error);
      break;
    }
  }
  if (!done) return Err(std::move(done.error()));
  if (auto end = scan->finish(); !end) return Err(std::move(end.error()));
  return message;
}

std::vector<ServerMsg> answers_to_unreadable_frame(const UnreadableFrame& frame) {
  std::string text = "parse error: " + frame.message;
  std::vector<ServerMsg> answers;
  // The Error takes a copy of the text because the Response below moves it; swapping the two would
  // leave the Error without its text.
  answers.push_back(ServerMsg{ServerMsg::Error{text}});
  if (frame.request_id) {
    answers.push_back(
        ServerMsg{ServerMsg::Response{*frame.request_id, WsResponse::error(std::move(text))}});
  }
  return answers;
}

// ---- writing ----

void write_ws_response(const WsResponse& response, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WsResponse::Ok>) {
          out += R"({"kind":"Ok"})";
        } else if constexpr (std::is_same_v<V, WsResponse::Err>) {
          out += R"({"kind":"Err","value":)";
          append_json_string(out, v.message, false);
          out += '}';
        } else if constexpr (std::is_same_v<V, WsResponse::Json>) {
          out += R"({"kind":"Json","value":)";
          // Text written beforehand goes out verbatim, so it must already be one complete JSON
          // value. An empty `written` means `value` is used, so json_text("") is sent as null.
          if (v.written.empty()) {
            append_json_value(out, v.value);
          } else {
            out += v.written;
          }
          out += '}';
        } else if constexpr (std::is_same_v<V, WsResponse::Text>) {
          out += R"({"kind":"Text","value":)";
          append_json_string(out, v.value, false);
          out += '}';
        } else if constexpr (std::is_same_v<V, WsResponse::Bool>) {
          out += v.value ? R"({"kind":"Bool","value":true})" : R"({"kind":"Bool","value":false})";
        } else {
          // This last branch takes whatever alternative is left, today Pong. A new one needs its
          // own branch above, or it would be written as Pong without a compile error.
          out += R"({"kind":"Pong"})";
        }
      },
      response.value);
}

std::string write_client_msg(const ClientMsg& message) {
  std::string out;
  out.reserve(160);
  if (const auto* request = std::get_if<ClientMsg::Request>(&message.value)) {
    out += R"({"type":"Request","request_id":)";
    append_json_uint(out, request->request_id);
    out += R"(,"payload":)";
    write_ws_request(request->payload, out);
    out += '}';
  } else {
    out += R"({"type":"Ack"})";
  }
  return out;
}

std::string write_server_msg_taking(ServerMsg&& message) {
  auto* response = std::get_if<ServerMsg::Response>(&message.value);
  auto* json =
      response != nullptr ? std::get_if<WsResponse::Json>(&response->payload.value) : nullptr;
  // Only a Json response with prewritten text gains from reusing its buffer; the rest, a Json
  // response holding just `value` included, takes the ordinary writer and is left unchanged.
  if (json == nullptr || json->written.empty()) return write_server_msg(std::as_const(message));
  std::string prefix = R"({"type":"Response","request_id":)";
  append_json_uint(prefix, response->request_id);
  prefix += R"(,"payload":{"kind":"Json","value":)";
  // The text's buffer becomes the frame, leaving the message without its answer. The prefix is
  // built first because it needs the request id and its length goes into the reserve.
  std::string out = std::move(json->written);
  // Room for the prefix, the text and the two closing braces is made at once, so the insert and
  // the append do not reallocate. With id 7 and text [1] the frame ends in
  // "request_id":7,"payload":{"kind":"Json","value":[1]}}.
  out.reserve(prefix.size() + out.size() + 2);
  out.insert(0, prefix);
  out += "}}";
  return out;
}

std::string write_server_msg(const ServerMsg& message) {
  std::string out;
  out.reserve(128);
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ServerMsg::Response>) {
          write_response_message(v, out);
        } else if constexpr (std::is_same_v<V, WsEvent>) {
          // Channel and payload stand beside "type" with no object of their own around them, as
          // read_server_msg expects.
          out += R"({"type":"Event","channel":)";
          append_json_string(out, v.channel, false);
          out += R"(,"payload":)";
          append_json_value(out, v.payload);
          out += '}';
        } else {
          out += R"({"type":"Error","message":)";
          append_json_string(out, v.message, false);
          out += '}';
        }
      },
      message.value);
  return out;
}

// ---- diagnostics ----

std::string diagnostic_text(const WsResponse& response) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WsResponse::Ok>) {
          return "Ok";
        } else if constexpr (std::is_same_v<V, WsResponse::Err>) {
          return debug_tuple("Err", debug_quote(v.message));
        } else if constexpr (std::is_same_v<V, WsResponse::Json>) {
          // Prewritten text is shown as it stands, without parsing it for the debug form, so equal
          // answers may look different depending on how they were built.
          return debug_tuple("Json", v.written.empty() ? debug_json(v.value) : v.written);
        } else if constexpr (std::is_same_v<V, WsResponse::Text>) {
          return debug_tuple("Text", debug_quote(v.value));
        } else if constexpr (std::is_same_v<V, WsResponse::Bool>) {
          return v.value ? "Bool(true)" : "Bool(false)";
        } else {
          return "Pong";
        }
      },
      response.value);
}

}  // namespace velkor::proto
