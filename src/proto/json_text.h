// Compact JSON text pieces for the wire writers: generic values written
// compact, object members in the value's key order (strings and numbers
// alone by util/json/text_writer.h). Internal to src/proto; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor::proto::detail {

void append_json_value(std::string& out, const nlohmann::json& value);
void append_json_value(std::string& out, const nlohmann::ordered_json& value);

}  // namespace velkor::proto::detail
