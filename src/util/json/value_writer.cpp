#include "util/json/value_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "util/json/text_writer.h"

namespace velkor {

namespace {

// As the generic writer writes a double: its own shortest form ("1500.0",
// "1e+300"); never a value the reader lets through, null for the rest.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char digits[64];
  out.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, value));
}

}  // namespace

void JsonValueWriter::append(std::string& out, JsonValue value) {
  switch (value.kind()) {
    case JsonKind::null:
      out.append("null");
      return;
    case JsonKind::boolean:
      out.append(value.as_bool() ? "true" : "false");
      return;
    case JsonKind::integer:
      append_json_int(out, value.as_int64());
      return;
    case JsonKind::unsigned_:
      append_json_uint(out, value.as_uint64());
      return;
    case JsonKind::floating:
      append_double(out, value.as_double());
      return;
    case JsonKind::string:
      append_json_string(out, value.as_string(), true);
      return;
    case JsonKind::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonValue element : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        append(out, element);
      }
      out.push_back(']');
      return;
    }
    case JsonKind::object:
      append_object(out, value);
      return;
  }
}

void JsonValueWriter::append_object(std::string& out, JsonValue object) {
  const std::size_t first = members_.size();
  for (auto it = object.members().begin(), end = object.members().end(); it != end; ++it) {
    const JsonMember member = *it;
    members_.push_back(Member{member.key, member.value});
  }
  const std::size_t end = members_.size();
  // Stable, so that of a repeated key the one last in the text comes last;
  // most objects are small enough to sort without a buffer.
  const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
  const auto begin_at = members_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end_at = members_.begin() + static_cast<std::ptrdiff_t>(end);
  if (end - first <= 16) {
    for (auto it = begin_at; it != end_at; ++it) {
      const Member moving = *it;
      auto hole = it;
      for (; hole != begin_at && by_key(moving, *(hole - 1)); --hole) *hole = *(hole - 1);
      *hole = moving;
    }
  } else {
    std::stable_sort(begin_at, end_at, by_key);
  }
  out.push_back('{');
  bool written = false;
  for (std::size_t i = first; i < end; ++i) {
    // By index and by copy: writing a value grows the stack.
    const Member member = members_[i];
    if (i + 1 < end && members_[i + 1].key == member.key) continue;
    if (written) out.push_back(',');
    written = true;
    append_json_string(out, member.key, true);
    out.push_back(':');
    append(out, member.value);
  }
  out.push_back('}');
  members_.resize(first);
}

}  // namespace velkor
