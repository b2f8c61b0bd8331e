// Typed reading on top of the strict reader: the one error vocabulary of the
// system ("invalid type: …, expected …", "missing field `x`", …) and small
// readers for values, enum variants and records.
//
// A record's reader is a declarative list of its fields:
//
//   Result<Sample> read_sample(JsonValue v) {
//     Sample s;
//     auto done = read_record(v, {.expecting = "struct Sample"},
//         {field("name", s.name),                  // required
//          field("note", s.note),                  // std::optional: missing or null is none
//          field("phase", s.phase).or_default(),   // missing keeps the value
//          field("title", s.title).also("label"),  // also read under a second key
//          field("cols", s.cols),                  // uint16_t: range and name u16
//          usize_field("index", s.index),          // named usize
//          list_field("tasks", s.tasks, read_task)});
//     if (!done) return Err(done.error());
//     return s;
//   }
//
// Rules: members are taken in document order; a key that names no field is
// skipped unread; a key whose field already has a value fails with
// "duplicate field `k`" before its value is looked at (an alias counts as its
// field and is reported under the field's key); the first value that does
// not read ends the reading; only then are required fields checked, in
// declared order ("missing field `k`"). Errors carry a position only when the
// document was parsed with `JsonPositions::in_typed_errors`.
//
// Pure functions; no state. The targets of a field list are written during
// the reading and are unspecified after a failure.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor {

// ---- error vocabulary ----

// The word for a value met: "null", "boolean `true`", "integer `-1`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(JsonValue value);
std::string invalid_type(JsonValue value, std::string_view expected);
std::string invalid_value(JsonValue value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected `A` or `B`" / "…, expected one of `A`, `B`, `C`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`" ("there are no variants" for none).
std::string expected_one_of(std::span<const std::string_view> names);

// ---- values ----

enum class UnsignedType : std::uint8_t { u16, u32, u64, usize };
std::string_view unsigned_type_name(UnsignedType type);

Result<std::string> read_string(JsonValue value);
Result<bool> read_bool(JsonValue value);
Result<std::uint64_t> read_unsigned(JsonValue value, UnsignedType type);

// A signed integer in the range of `type` ("i32", "i64" in errors).
enum class SignedType : std::uint8_t { i32, i64 };
Result<std::int64_t> read_signed(JsonValue value, SignedType type);

// Overloads used by `field`; each reads by the rule of its target's type.
VoidResult read_into(JsonValue value, std::string& target);               // "a string"
VoidResult read_into(JsonValue value, bool& target);                      // "a boolean"
VoidResult read_into(JsonValue value, std::uint16_t& target);             // u16
VoidResult read_into(JsonValue value, std::uint32_t& target);             // u32
VoidResult read_into(JsonValue value, std::uint64_t& target);             // u64
VoidResult read_into(JsonValue value, std::vector<std::string>& target);  // "a sequence" of strings
VoidResult read_into(
    JsonValue value,
    std::map<std::string, std::string>& target);  // "a map" of strings; last repeat wins
VoidResult read_into(JsonValue value, nlohmann::json& target);          // any value
VoidResult read_into(JsonValue value, nlohmann::ordered_json& target);  // any value
VoidResult read_into(JsonValue value,
                     std::vector<nlohmann::json>& target);  // "a sequence" of any values
VoidResult read_into(JsonValue value, JsonValue& target);   // any value, unconverted

// ---- enum variants ----

// A variant named by a string, or by an object with exactly one member whose
// key names it (the member's value is the variant's content).
struct JsonVariant {
  std::size_t index = 0;
  std::optional<JsonValue> content;
};
Result<JsonVariant> read_variant(JsonValue value, std::span<const std::string_view> names);

// A variant without data: a name, or {"Name": null}; with
// `UnitContent::null_or_empty_map` also {"Name": {}}.
enum class UnitContent : std::uint8_t { null_only, null_or_empty_map };
Result<std::size_t> read_unit_variant(JsonValue value, std::span<const std::string_view> names,
                                      UnitContent content = UnitContent::null_only);

// A variant identifier: a name, or (when `allow_index`) its index as an
// integer ("invalid value: integer `6`, expected variant index 0 <= i < 6").
Result<std::size_t> read_variant_identifier(JsonValue value,
                                            std::span<const std::string_view> names,
                                            bool allow_index);

// ---- records ----

enum class Presence : std::uint8_t { required, optional, defaulted };

struct FieldRule {
  using Reader = VoidResult (*)(JsonValue, void* target, void (*extra)());
  std::string_view key;
  std::string_view alias;
  Presence presence = Presence::required;
  void* target = nullptr;
  Reader read = nullptr;
  void (*reset)(void* target) = nullptr;  // optional fields: set to none
  void (*extra)() = nullptr;              // a custom reader, when there is one

  // Missing key: keep the target's current value (null is still read by the
  // type's rule).
  FieldRule or_default() const {
    FieldRule copy = *this;
    if (copy.presence == Presence::required) copy.presence = Presence::defaulted;
    return copy;
  }
  // A second key under which the field is read.
  FieldRule also(std::string_view other) const {
    FieldRule copy = *this;
    copy.alias = other;
    return copy;
  }
};

struct RecordShape {
  // The expected text for a value that is not a record, e.g.
  // "struct YamlTask" or "struct variant WsRequest::EnvSet".
  std::string_view expecting;
  // Whether an array holding the fields by position is read too (missing
  // trailing optional or defaulted fields take none or their default).
  bool array_form = false;
};

VoidResult read_record(JsonValue value, const RecordShape& shape,
                       std::span<const FieldRule> fields);
VoidResult read_record(JsonValue value, const RecordShape& shape,
                       std::initializer_list<FieldRule> fields);
// The members or elements a first pass set aside (see `scan_tagged_json`).
VoidResult read_record_members(std::span<const JsonMember> members,
                               std::initializer_list<FieldRule> fields);
VoidResult read_record_elements(std::span<const JsonValue> elements, const RecordShape& shape,
                                std::initializer_list<FieldRule> fields);

namespace json_fields_detail {

template <typename T>
VoidResult read_plain(JsonValue value, void* target, void (*)()) {
  return read_into(value, *static_cast<T*>(target));
}

template <typename T>
VoidResult read_optional(JsonValue value, void* target, void (*)()) {
  auto& slot = *static_cast<std::optional<T>*>(target);
  if (value.is_null()) {
    slot.reset();
    return {};
  }
  T read{};
  if (auto done = read_into(value, read); !done) return done;
  slot = std::move(read);
  return {};
}

template <typename T>
void reset_optional(void* target) {
  static_cast<std::optional<T>*>(target)->reset();
}

template <typename T>
VoidResult read_custom(JsonValue value, void* target, void (*extra)()) {
  auto reader = reinterpret_cast<Result<T> (*)(JsonValue)>(extra);
  auto read = reader(value);
  if (!read) return Err(std::move(read.error()));
  *static_cast<T*>(target) = std::move(*read);
  return {};
}

template <typename T>
VoidResult read_custom_optional(JsonValue value, void* target, void (*extra)()) {
  auto& slot = *static_cast<std::optional<T>*>(target);
  if (value.is_null()) {
    slot.reset();
    return {};
  }
  auto reader = reinterpret_cast<Result<T> (*)(JsonValue)>(extra);
  auto read = reader(value);
  if (!read) return Err(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

VoidResult expect_sequence(JsonValue value);

template <typename T>
VoidResult read_custom_list(JsonValue value, void* target, void (*extra)()) {
  if (auto is_sequence = expect_sequence(value); !is_sequence) return is_sequence;
  auto reader = reinterpret_cast<Result<T> (*)(JsonValue)>(extra);
  auto& out = *static_cast<std::vector<T>*>(target);
  out.clear();
  for (JsonValue element : value.elements()) {
    auto read = reader(element);
    if (!read) return Err(std::move(read.error()));
    out.push_back(std::move(*read));
  }
  return {};
}

VoidResult read_usize(JsonValue value, void* target, void (*)());

inline FieldRule make_rule(std::string_view key, Presence presence, void* target,
                           FieldRule::Reader read, void (*reset)(void*) = nullptr,
                           void (*extra)() = nullptr) {
  return FieldRule{key, {}, presence, target, read, reset, extra};
}

// A custom reader as a rule carries it; the read_custom* functions turn it back.
using ErasedReader = void (*)();
template <typename T>
ErasedReader erase_reader(Result<T> (*reader)(JsonValue)) {
  return reinterpret_cast<ErasedReader>(reader);
}

}  // namespace json_fields_detail

template <typename T>
FieldRule field(std::string_view key, T& target) {
  return json_fields_detail::make_rule(key, Presence::required, &target,
                                       &json_fields_detail::read_plain<T>);
}

template <typename T>
FieldRule field(std::string_view key, std::optional<T>& target) {
  return json_fields_detail::make_rule(key, Presence::optional, &target,
                                       &json_fields_detail::read_optional<T>,
                                       &json_fields_detail::reset_optional<T>);
}

template <typename T>
FieldRule field(std::string_view key, T& target, Result<T> (*reader)(JsonValue)) {
  return json_fields_detail::make_rule(key, Presence::required, &target,
                                       &json_fields_detail::read_custom<T>, nullptr,
                                       json_fields_detail::erase_reader(reader));
}

template <typename T>
FieldRule field(std::string_view key, std::optional<T>& target, Result<T> (*reader)(JsonValue)) {
  return json_fields_detail::make_rule(
      key, Presence::optional, &target, &json_fields_detail::read_custom_optional<T>,
      &json_fields_detail::reset_optional<T>, json_fields_detail::erase_reader(reader));
}

// A list whose elements are read by `element` ("a sequence" for the list).
template <typename T>
FieldRule list_field(std::string_view key, std::vector<T>& target,
                     Result<T> (*element)(JsonValue)) {
  return json_fields_detail::make_rule(key, Presence::required, &target,
                                       &json_fields_detail::read_custom_list<T>, nullptr,
                                       json_fields_detail::erase_reader(element));
}

// A list whose elements are read by `element` ("a sequence" for the list);
// the first element that fails ends the reading with its error.
template <typename T>
Result<std::vector<T>> read_list(JsonValue value, Result<T> (*element)(JsonValue)) {
  std::vector<T> out;
  if (auto done = json_fields_detail::read_custom_list<T>(
          value, &out, json_fields_detail::erase_reader(element));
      !done) {
    return Err(std::move(done.error()));
  }
  return out;
}

// An unsigned size (named usize in errors; u64 is the name for uint64_t).
inline FieldRule usize_field(std::string_view key, std::uint64_t& target) {
  return json_fields_detail::make_rule(key, Presence::required, &target,
                                       &json_fields_detail::read_usize);
}

}  // namespace velkor
