// Compact JSON text pieces for the wire writers: strings escaped as JSON
// requires (quote, backslash, control characters; everything else as it
// is, invalid UTF-8 as U+FFFD) and generic values written compact, object
// members in the value's key order. Internal to src/proto; pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velkor::proto::detail {

void append_json_string(std::string& out, std::string_view text);
void append_json_value(std::string& out, const nlohmann::json& value);
void append_json_value(std::string& out, const nlohmann::ordered_json& value);
void append_decimal(std::string& out, std::uint64_t value);

}  // namespace velkor::proto::detail
