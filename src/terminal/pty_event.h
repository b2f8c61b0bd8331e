// PtyEvent: one message of a terminal's output stream, to the page's channel
// for the terminal (and, from the daemon, as the payload of its
// "pty:{id}:data" and "pty:{id}:exit" events). JSON form: {"type":"Data",
// "data":<base64 of one read>} or {"type":"Exit","data":0}. Pure values; any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace velkor::terminal {

struct PtyEvent {
  enum class Type { Data, Exit };
  Type type = Type::Data;
  std::string data;       // Data: standard base64 of the bytes of one read
  std::int32_t code = 0;  // Exit: always 0

  static PtyEvent output(std::string base64) { return {Type::Data, std::move(base64), 0}; }
  static PtyEvent exit(std::int32_t code = 0) { return {Type::Exit, {}, code}; }
  bool operator==(const PtyEvent&) const = default;
};

// Where one terminal's messages go (the page's channel, the daemon's events).
using PtySend = std::function<void(const PtyEvent&)>;

nlohmann::ordered_json to_json_value(const PtyEvent& event);
// Accepts the two keys in either order and skips others; a missing or
// repeated key, an unknown type or a "data" of the wrong kind is an error.
Result<PtyEvent> read_pty_event(std::string_view json_text);
Result<PtyEvent> read_pty_event(const nlohmann::json& value);

// "pty:{id}:data" and "pty:{id}:exit".
std::string pty_data_event(std::string_view id);
std::string pty_exit_event(std::string_view id);

}  // namespace velkor::terminal
