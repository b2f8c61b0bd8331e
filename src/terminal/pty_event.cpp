#include "terminal/pty_event.h"

#include <limits>

#include "util/json/strict_reader.h"

namespace velkor::terminal {

nlohmann::ordered_json to_json_value(const PtyEvent& event) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (event.type == PtyEvent::Type::Data) {
    out["type"] = "Data";
    out["data"] = event.data;
  } else {
    out["type"] = "Exit";
    out["data"] = event.code;
  }
  return out;
}

namespace {

Result<PtyEvent> read_from(JsonValue root) {
  if (!root.is_object()) return Err("a terminal event must be a JSON object");
  std::optional<JsonValue> type, data;
  for (JsonMember member : root.members()) {
    if (member.key == "type") {
      if (type) return Err("duplicate field `type`");
      type = member.value;
    } else if (member.key == "data") {
      if (data) return Err("duplicate field `data`");
      data = member.value;
    }
  }
  if (!type) return Err("missing field `type`");
  if (!data) return Err("missing field `data`");
  if (!type->is_string()) return Err("`type` must be a string");
  if (type->as_string() == "Data") {
    if (!data->is_string()) return Err("`data` of a Data event must be a string");
    return PtyEvent::output(std::string(data->as_string()));
  }
  if (type->as_string() == "Exit") {
    if (data->kind() == JsonKind::integer) {
      auto v = data->as_int64();
      if (v >= std::numeric_limits<std::int32_t>::min())
        return PtyEvent::exit(static_cast<std::int32_t>(v));
    } else if (data->kind() == JsonKind::unsigned_) {
      auto v = data->as_uint64();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return PtyEvent::exit(static_cast<std::int32_t>(v));
    }
    return Err("`data` of an Exit event must be a 32-bit integer");
  }
  return Err("unknown terminal event type `" + std::string(type->as_string()) + "`");
}

}  // namespace

Result<PtyEvent> read_pty_event(std::string_view json_text) {
  auto document = parse_json(std::string(json_text));
  if (!document) return Err(document.error());
  return read_from(document->root());
}

Result<PtyEvent> read_pty_event(const nlohmann::json& value) {
  auto document = json_document_from(value);
  if (!document) return Err(document.error());
  return read_from(document->root());
}

std::string pty_data_event(std::string_view id) { return "pty:" + std::string(id) + ":data"; }
std::string pty_exit_event(std::string_view id) { return "pty:" + std::string(id) + ":exit"; }

}  // namespace velkor::terminal
