#include "proto/json_text.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "util/json/writer.h"

namespace velkor::proto::detail {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Plain printable ASCII needs no escape; anything else takes the slow path.
bool needs_care(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !needs_care(static_cast<unsigned char>(text[i]))) ++i;
  if (i == text.size()) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  bool ascii = true;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (static_cast<unsigned char>(text[j]) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    // Non-ASCII text goes through the library writer, which checks the
    // UTF-8 and replaces bad bytes.
    out += write_compact(nlohmann::json(std::string(text)));
    return;
  }
  out += '"';
  out.append(text.data(), i);
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  if (value.is_string()) {
    append_json_string(out, value.get_ref<const std::string&>());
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

void append_decimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace velkor::proto::detail
