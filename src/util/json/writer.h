// The two writer forms of JSON values. Records are built as
// `nlohmann::ordered_json` (members in declared order); generic values as
// `nlohmann::json` (members sorted by key bytes). Wire texts are compact,
// file texts are indented by two spaces; neither ends with a line break.
// Strings that hold invalid UTF-8 are written with U+FFFD in place of the
// bad bytes; writing never throws. Pure functions, any thread.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace velkor {

std::string write_compact(const nlohmann::json& value);
std::string write_compact(const nlohmann::ordered_json& value);
std::string write_pretty(const nlohmann::json& value);
std::string write_pretty(const nlohmann::ordered_json& value);

// A record turned into a generic value: the same content, members sorted.
nlohmann::json to_generic(const nlohmann::ordered_json& value);

// A generic value (a record that came back sorted, e.g. from the daemon)
// put back into a record's order: an object's members named by `shape`'s
// keys first, in `shape`'s order, then the others as they come. Any other
// value is returned unchanged; nested values keep their order.
nlohmann::ordered_json in_record_order(const nlohmann::json& value,
                                       const nlohmann::ordered_json& shape);

}  // namespace velkor
