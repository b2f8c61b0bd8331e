// PtyEvent: one message of a terminal's output stream, to the page's channel
// for the terminal (and, from the daemon, as the payload of its
// "pty:{id}:data" and "pty:{id}:exit" events). JSON form: {"type":"Data",
// "data":<base64 of one read>} or {"type":"Exit","data":<status>}: the
// program's exit code, or 128 plus the signal that ended it (a shell's
// `$?`), so that a program that was ended never reads as one that finished
// well. The daemon's
// events add "seq": where the message stands in its terminal's output, in
// bytes (a Data: the offset of its first byte; the Exit: the number of bytes
// before it). A window that lost its link asks from there for what it
// missed; the page never sees "seq". Pure values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "util/json/strict_reader.h"
#include "util/json/text_writer.h"
#include "util/result.h"

namespace velkor::terminal {

struct PtyEvent {
  enum class Type { Data, Exit };
  Type type = Type::Data;
  std::string data;                  // Data: standard base64 of the bytes of one read
  std::int32_t code = 0;             // Exit: the program's status (above); -1 unknown
  std::optional<std::uint64_t> seq;  // the daemon's byte offset; none in the page's form

  static PtyEvent output(std::string base64) { return {Type::Data, std::move(base64), 0, {}}; }
  static PtyEvent exit(std::int32_t code = 0) { return {Type::Exit, {}, code, {}}; }
  // A line in the terminal saying that `lost` bytes of its output are
  // missing here: they were no longer kept when the window came back.
  static PtyEvent gap(std::uint64_t lost);
  // A line in the terminal saying why it ended, when the program did not
  // end by itself (`why`: what ended it).
  static PtyEvent notice(std::string_view why);
  bool operator==(const PtyEvent&) const = default;
};

// Where one terminal's messages go (the page's channel, the daemon's events).
using PtySend = std::function<void(const PtyEvent&)>;

// The one writer of the form: "type", "data", then "seq" when set.
nlohmann::ordered_json to_json_value(const PtyEvent& event);
// The message a page's channel gets for `event` (the same keys, no "seq"),
// built as the plain JSON value the channel takes.
nlohmann::json page_message(const PtyEvent& event);
// The same message as the ASCII-only JSON text `page_message(event)` dumps
// to, written straight (a terminal's output is many large messages).
JsonText page_message_text(const PtyEvent& event);
// Accepts the keys in any order and skips others; a missing or repeated
// "type" or "data", an unknown type, a "data" of the wrong kind or a "seq"
// that is not an unsigned integer is an error.
Result<PtyEvent> read_pty_event(std::string_view json_text);
Result<PtyEvent> read_pty_event(const nlohmann::json& value);
Result<PtyEvent> read_pty_event(JsonValue value);

// The number of bytes a Data message's base64 stands for (0 for an Exit).
std::uint64_t raw_size(const PtyEvent& event);

// "pty:{id}:data" and "pty:{id}:exit".
std::string pty_data_event(std::string_view id);
std::string pty_exit_event(std::string_view id);

}  // namespace velkor::terminal
