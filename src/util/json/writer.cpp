#include "util/json/writer.h"

#include <nlohmann/json.hpp>

namespace velkor {

namespace {
template <typename Json>
std::string dump(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string write_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string write_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string write_pretty(const nlohmann::json& value) { return dump(value, 2); }
std::string write_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

nlohmann::json to_generic(const nlohmann::ordered_json& value) { return nlohmann::json(value); }

}  // namespace velkor
