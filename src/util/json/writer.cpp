/*
 * Sends both nlohmann value types through one template, so compact and indented texts differ only
 * in the indent passed, and converts between sorted and insertion-ordered members by copying.
 */
#include "util/json/writer.h"

#include <nlohmann/json.hpp>

namespace velkor {

namespace {
template <typename Json>
std::string dump(const Json& value, int indent) {
  // The default strict handler would throw on invalid UTF-8.
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string write_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string write_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string write_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string write_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

nlohmann::json to_generic(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

nlohmann::ordered_json in_record_order(const nlohmann::json& value,
                                       const nlohmann::ordered_json& shape) {
  if (!value.is_object() || !shape.is_object()) return nlohmann::ordered_json(value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A new key assigned to an ordered_json goes last, so loop order becomes member order: value
  // {a,b,c} with shape {c,x,a} gives c, a, b, and x is skipped.
  for (const auto& member : shape.items()) {
    if (auto it = value.find(member.key()); it != value.end()) out[member.key()] = *it;
  }
  // The contains check keeps members already placed from being assigned twice; it searches
  // linearly, so cost grows with the square of the member count.
  for (const auto& member : value.items()) {
    if (!out.contains(member.key())) out[member.key()] = member.value();
  }
  return out;
}

}  // namespace velkor
