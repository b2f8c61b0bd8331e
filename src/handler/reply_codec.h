// How a command handler's answer crosses the two boundaries: to the page
// (the IPC reply, records in their declared key order) and between daemon
// and desktop (one `WsResponse` kind per answer type). The answer type
// decides the kind on both sides: nothing → Ok, text → Text, truth value →
// Bool, JSON, a number or a record → Json.
//
// A record type gets its codec by specialising `ReplyCodec` as a
// `RecordCodec` with its writer and its reader, beside the handler that
// answers with it. Where building the page's value costs too much, `to_ipc`
// may return `JsonText` written straight from the records instead
// (util/json/text_writer.h, ASCII only): the page's reply carries it as it
// stands. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/messages.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/json/text_writer.h"
#include "util/result.h"

namespace velkor::handler {

using OrderedJson = nlohmann::ordered_json;

template <typename T>
struct ReplyCodec;

// An answer that travels as the value of its reply kind and reaches the
// page as that JSON value.
template <typename T, typename K, proto::WsResponse (*Make)(T)>
struct PlainCodec {
  using Kind = K;
  static proto::WsResponse to_wire(T value) { return Make(std::move(value)); }
  static Result<T> from_wire(Kind reply) { return std::move(reply.value); }
  static OrderedJson to_ipc(T value) { return OrderedJson(std::move(value)); }
};

template <>
struct ReplyCodec<std::string>
    : PlainCodec<std::string, proto::WsResponse::Text, &proto::WsResponse::text> {};

template <>
struct ReplyCodec<bool> : PlainCodec<bool, proto::WsResponse::Bool, &proto::WsResponse::boolean> {};

// A generic JSON value: keys in name order on every side.
template <>
struct ReplyCodec<nlohmann::json>
    : PlainCodec<nlohmann::json, proto::WsResponse::Json, &proto::WsResponse::json> {};

// The answer in a Json reply, read by `read` from the value as a document.
template <typename Read>
auto read_json_reply(const nlohmann::json& value, Read read) -> decltype(read(JsonValue())) {
  auto document = json_document_from(value);
  if (!document) return Err(document.error());
  return read(document->root());
}

// A JSON value whose key order the page sees; the daemon's reply carries it
// as a generic value.
template <>
struct ReplyCodec<OrderedJson> {
  using Kind = proto::WsResponse::Json;
  static proto::WsResponse to_wire(OrderedJson value) {
    return proto::WsResponse::json(nlohmann::json(std::move(value)));
  }
  static Result<OrderedJson> from_wire(Kind reply) { return OrderedJson(std::move(reply.value)); }
  static OrderedJson to_ipc(OrderedJson value) { return value; }
};

// A count, as a JSON number.
template <>
struct ReplyCodec<std::uint64_t> {
  using Kind = proto::WsResponse::Json;
  static proto::WsResponse to_wire(std::uint64_t value) {
    return proto::WsResponse::json(nlohmann::json(value));
  }
  static Result<std::uint64_t> from_wire(Kind reply) {
    return read_json_reply(
        reply.value, [](JsonValue value) { return read_unsigned(value, UnsignedType::usize); });
  }
  static OrderedJson to_ipc(std::uint64_t value) { return OrderedJson(value); }
};

// An optional text, as a JSON string or null.
template <>
struct ReplyCodec<std::optional<std::string>> {
  using Kind = proto::WsResponse::Json;
  static OrderedJson value(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
  }
  static proto::WsResponse to_wire(const std::optional<std::string>& text) {
    return proto::WsResponse::json(nlohmann::json(value(text)));
  }
  static Result<std::optional<std::string>> from_wire(Kind reply) {
    if (reply.value.is_null()) return std::optional<std::string>();
    auto text = read_json_reply(reply.value, &read_string);
    if (!text) return Err(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  static OrderedJson to_ipc(const std::optional<std::string>& text) { return value(text); }
};

// A list of texts, as a JSON array of strings.
template <>
struct ReplyCodec<std::vector<std::string>> {
  using Kind = proto::WsResponse::Json;
  static proto::WsResponse to_wire(std::vector<std::string> value) {
    return proto::WsResponse::json(nlohmann::json(std::move(value)));
  }
  static Result<std::vector<std::string>> from_wire(Kind reply) {
    return read_json_reply(reply.value, [](JsonValue value) -> Result<std::vector<std::string>> {
      std::vector<std::string> out;
      if (auto read = read_into(value, out); !read) return Err(read.error());
      return out;
    });
  }
  static OrderedJson to_ipc(std::vector<std::string> value) {
    return OrderedJson(std::move(value));
  }
};

// A record (or a list of them) with its declared-order writer and its reader.
template <typename T, OrderedJson (*Write)(const T&), Result<T> (*Read)(JsonValue)>
struct RecordCodec {
  using Kind = proto::WsResponse::Json;
  static proto::WsResponse to_wire(const T& value) {
    return proto::WsResponse::json(nlohmann::json(Write(value)));
  }
  static Result<T> from_wire(Kind reply) { return read_json_reply(reply.value, Read); }
  static OrderedJson to_ipc(const T& value) { return Write(value); }
};

// An answer its records' writer wrote as JSON text (`T::text`): it crosses
// both boundaries as that text, never built as a value. A reply that
// reaches this side parsed is read as records by `Read` and written again
// by `Write`.
template <typename T, auto Read, auto Write>
struct WrittenJsonCodec {
  using Kind = proto::WsResponse::Json;
  static proto::WsResponse to_wire(T value) {
    return proto::WsResponse::json_text(std::move(value.text));
  }
  static Result<T> from_wire(Kind reply) {
    auto records = read_json_reply(reply.value, Read);
    if (!records) return Err(std::move(records.error()));
    return T{Write(*records)};
  }
  static JsonText to_ipc(T value) { return JsonText{std::move(value.text)}; }
};

// The reply kind an answer of type `T` travels as.
template <typename T>
using WireKind = std::conditional_t<
    std::is_void_v<T>, proto::WsResponse::Ok,
    typename ReplyCodec<std::conditional_t<std::is_void_v<T>, std::string, T>>::Kind>;

// The daemon's reply to a handler's result: Err carries the message unchanged.
template <typename T>
proto::WsResponse to_wire(Result<T> result) {
  if (!result) return proto::WsResponse::error(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return proto::WsResponse::ok();
  } else {
    return ReplyCodec<T>::to_wire(std::move(*result));
  }
}

// What the page's reply to an answer of type `T` is made of: `OrderedJson`,
// or `JsonText` where the codec writes the text itself.
template <typename T>
struct IpcFormOf {
  using type = std::decay_t<decltype(ReplyCodec<T>::to_ipc(std::declval<T>()))>;
};
template <>
struct IpcFormOf<void> {
  using type = OrderedJson;
};
template <typename T>
using IpcForm = typename IpcFormOf<T>::type;

// The page's reply to a handler's result: null for nothing.
template <typename T>
Result<IpcForm<T>> to_ipc(Result<T> result) {
  if (!result) return Err(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return ReplyCodec<T>::to_ipc(std::move(*result));
  }
}

// The answer in the daemon's reply: an Err reply's message unchanged; a
// reply of another kind than `T` travels as fails with "unexpected
// {command} response: {reply}".
template <typename T>
Result<T> from_wire(proto::WsResponse reply, std::string_view command) {
  if (auto* error = std::get_if<proto::WsResponse::Err>(&reply.value)) {
    return Err(std::move(error->message));
  }
  if (auto* wanted = std::get_if<WireKind<T>>(&reply.value)) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return ReplyCodec<T>::from_wire(std::move(*wanted));
    }
  }
  return Err("unexpected " + std::string(command) + " response: " + proto::diagnostic_text(reply));
}

}  // namespace velkor::handler
