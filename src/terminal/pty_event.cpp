/*
 * Converts terminal events to and from JSON and builds the events that print a message into the
 * terminal. The value writers share one field layout, with `seq` left out of the page's form;
 * `page_message_text` writes that form by hand and has to change together with `page_message`. The
 * readers all end in `read_from`, which checks the fields and builds the event.
 */
#include "terminal/pty_event.h"

#include <limits>

#include "util/base64.h"
#include "util/json/strict_reader.h"

namespace velkor::terminal {

namespace {

// The form of `event` in either JSON type: an ordered_json keeps "type",
// "data", "seq" as written; a plain json sorts them ("data", "type").
template <typename Json>
Json pty_event_json(const PtyEvent& event, bool with_seq) {
  Json out = Json::object();
  if (event.type == PtyEvent::Type::Data) {
    out["type"] = "Data";
    out["data"] = event.data;
  } else {
    out["type"] = "Exit";
    out["data"] = event.code;
  }
  if (with_seq && event.seq) out["seq"] = *event.seq;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json_value(const PtyEvent& event) {
  return pty_event_json<nlohmann::ordered_json>(event, true);
}

nlohmann::json page_message(const PtyEvent& event) {
  return pty_event_json<nlohmann::json>(event, false);
}

JsonText page_message_text(const PtyEvent& event) {
  // The keys as a plain json value sorts them: "data", then "type".
  JsonText message;
  std::string& out = message.text;
  if (event.type == PtyEvent::Type::Data) {
    // Base64 needs no escaping, so the text is the data plus 25 characters: 8 before it, 2 quotes
    // and 15 after. Reserving 28 covers that without regrowth.
    out.reserve(event.data.size() + 28);
    out += "{\"data\":";
    append_json_string(out, event.data, true);
    out += ",\"type\":\"Data\"}";
  } else {
    out += "{\"data\":";
    append_json_int(out, event.code);
    out += ",\"type\":\"Exit\"}";
  }
  return message;
}

// The result is an ordinary Data event with no `seq` yet. The line breaks on both sides keep the
// notice apart from whatever was being printed; the `\r` takes the cursor back to the first
// column.
PtyEvent PtyEvent::gap(std::uint64_t lost) {
  const std::string notice = "\r\n[" + std::to_string(lost) +
                             " bytes of this terminal's output were lost while the link to the "
                             "host was down]\r\n";
  return output(base64_encode(notice));
}

PtyEvent PtyEvent::notice(std::string_view why) {
  return output(base64_encode("\r\n[" + std::string(why) + "]\r\n"));
}

std::uint64_t raw_size(const PtyEvent& event) {
  if (event.type != PtyEvent::Type::Data) return 0;
  // Counts whole groups of four characters, so the base64 has to be padded: `aGk=` gives 3 - 1 = 2
  // bytes and `YQ==` gives 3 - 2 = 1.
  const std::string& text = event.data;
  std::uint64_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  return text.size() / 4 * 3 - padding;
}

namespace {

Result<PtyEvent> read_from(JsonValue root) {
  if (!root.is_object()) return Err("a terminal event must be a JSON object");
  // Fields are collected first and judged after the loop, which makes key order irrelevant. A
  // repeat has to be caught inside it, or the later value would silently replace the earlier one.
  std::optional<JsonValue> type, data, seq;
  for (JsonMember member : root.members()) {
    if (member.key == "type") {
      if (type) return Err("duplicate field `type`");
      type = member.value;
    } else if (member.key == "data") {
      if (data) return Err("duplicate field `data`");
      data = member.value;
    } else if (member.key == "seq") {
      if (seq) return Err("duplicate field `seq`");
      seq = member.value;
    }
  }
  std::optional<std::uint64_t> offset;
  if (seq) {
    if (seq->kind() != JsonKind::unsigned_) return Err("`seq` must be an unsigned integer");
    offset = seq->as_uint64();
  }
  auto numbered = [offset](PtyEvent event) {
    event.seq = offset;
    return event;
  };
  if (!type) return Err("missing field `type`");
  if (!data) return Err("missing field `data`");
  if (!type->is_string()) return Err("`type` must be a string");
  if (type->as_string() == "Data") {
    if (!data->is_string()) return Err("`data` of a Data event must be a string");
    return numbered(PtyEvent::output(std::string(data->as_string())));
  }
  if (type->as_string() == "Exit") {
    // Negative statuses are tested against the lower bound here, unsigned ones against the upper
    // bound below. Thus -2147483649 and 2147483648 both fall through to the error instead of being
    // cut to 32 bits.
    if (data->kind() == JsonKind::integer) {
      auto v = data->as_int64();
      if (v >= std::numeric_limits<std::int32_t>::min())
        return numbered(PtyEvent::exit(static_cast<std::int32_t>(v)));
    } else if (data->kind() == JsonKind::unsigned_) {
      auto v = data->as_uint64();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return numbered(PtyEvent::exit(static_cast<std::int32_t>(v)));
    }
    return Err("`data` of an Exit event must be a 32-bit integer");
  }
  return Err("unknown terminal event type `" + std::string(type->as_string()) + "`");
}

}  // namespace

Result<PtyEvent> read_pty_event(std::string_view json_text) {
  auto document = parse_json(std::string(json_text));
  if (!document) return Err(document.error());
  // The event owns its strings, so it stays valid after the local document is destroyed.
  return read_from(document->root());
}

Result<PtyEvent> read_pty_event(const nlohmann::json& value) {
  auto document = json_document_from(value);
  if (!document) return Err(document.error());
  return read_from(document->root());
}

Result<PtyEvent> read_pty_event(JsonValue value) { return read_from(value); }

std::string pty_data_event(std::string_view id) { return "pty:" + std::string(id) + ":data"; }
std::string pty_exit_event(std::string_view id) { return "pty:" + std::string(id) + ":exit"; }

}  // namespace velkor::terminal
