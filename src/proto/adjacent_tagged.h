// The reading of an adjacently tagged value ({"op": …, "args": …} and
// {"kind": …, "value": …}, or the array [tag, content]), shared by the
// request and reply readers. Internal to src/proto; pure.
//
// Object form: members in document order, other keys skipped unread; the
// first of tag and content decides. Tag first: the tag is read, then the
// content when it comes; content first: it is held until the tag is read.
// A second tag or content member is a duplicate even after a complete
// value. No tag: "missing field `tag`". Tag without content: the content
// reader is called with no value (a unit variant completes there).
// Array form: exactly [tag or index, content]; 0 or 1 elements fail with
// "invalid length n, expected adjacently tagged enum X", more than two are
// refused after the two were read.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::proto::detail {

struct AdjacentShape {
  std::string_view tag_key;
  std::string_view content_key;
  std::string_view enum_expecting;  // "adjacently tagged enum WsRequest"
  std::span<const std::string_view> names;
};

// `read_content(index, std::optional<JsonValue>)` returns VoidResult.
template <typename ReadContent>
VoidResult read_adjacent(JsonValue value, const AdjacentShape& shape, ReadContent&& read_content) {
  if (value.is_object()) {
    std::optional<std::size_t> index;
    std::optional<JsonValue> held;
    bool content_read = false;
    for (JsonMember member : value.members()) {
      if (member.key == shape.tag_key) {
        if (index) return Err(duplicate_field(shape.tag_key));
        auto tag = read_unit_variant(member.value, shape.names, UnitContent::null_or_empty_map);
        if (!tag) return Err(std::move(tag.error()));
        index = *tag;
        if (held) {
          if (auto done = read_content(*index, held); !done) return done;
          content_read = true;
        }
      } else if (member.key == shape.content_key) {
        if (held || content_read) return Err(duplicate_field(shape.content_key));
        if (index) {
          if (auto done = read_content(*index, std::optional<JsonValue>(member.value)); !done)
            return done;
          content_read = true;
        } else {
          held = member.value;
        }
      }
    }
    if (!index) return Err(missing_field(shape.tag_key));
    if (!content_read) return read_content(*index, std::optional<JsonValue>());
    return {};
  }
  if (value.is_array()) {
    std::size_t count = value.size();
    if (count < 2) return Err(invalid_length(count, shape.enum_expecting));
    auto it = value.elements().begin();
    JsonValue tag_value = *it++;
    JsonValue content = *it;
    auto tag = read_variant_identifier(tag_value, shape.names, true);
    if (!tag) return Err(std::move(tag.error()));
    if (auto done = read_content(*tag, std::optional<JsonValue>(content)); !done) return done;
    if (count > 2) return Err(invalid_length(count, "2 elements in sequence"));
    return {};
  }
  return Err(invalid_type(value, shape.enum_expecting));
}

}  // namespace velkor::proto::detail
