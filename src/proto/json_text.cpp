/*
 * Appends a JSON value to the caller's buffer as compact text. The sorted-key overload writes
 * strings and nulls straight into that buffer; everything else goes through write_compact.
 */
#include "proto/json_text.h"

#include <nlohmann/json.hpp>

#include "util/json/text_writer.h"
#include "util/json/writer.h"

namespace velkor::proto::detail {

void append_json_value(std::string& out, const nlohmann::json& value) {
  if (value.is_string()) {
    velkor::append_json_string(out, value.get_ref<const std::string&>(), false);
    return;
  }
  if (value.is_null()) {
    out += "null";
    return;
  }
  out += write_compact(value);
}

void append_json_value(std::string& out, const nlohmann::ordered_json& value) {
  out += write_compact(value);
}

}  // namespace velkor::proto::detail
