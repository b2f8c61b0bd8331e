// Writing and reading a record from its one field list (see field_list.h).
//
// `write_fields(out, record)` sets each listed field on `out` in listed
// order: strings, booleans and numbers as themselves, an empty optional as
// null, a vector as an array (empty when empty), a map of strings to values
// as an object in key order, a time (UtcTime) as RFC 3339 ending in "Z", a
// nested listed record as an object of its fields, a `nlohmann` value as it
// is. Any other type is written by an overload of `field_json(const T&)`
// found by lookup beside the type (variants), or else by the type's own
// `to_json` (enums, records with a form of their own). Setting a key that is
// already on `out` keeps its place and replaces its value, as `out[key] = …`
// does. `records_json(list)` writes a list of such values.
//
// `read_fields(value, shape, record)` reads a listed record with the one
// error vocabulary of util/json/fields.h: each field through `field(key,
// member)`, so a member's type picks its rule (an optional is optional).
// Readers for other types follow, one per type, `Result<T> (*)(JsonValue)`:
// a member of that type, an optional of it or a list of it is read by it.
//
//   read_fields(value, {.expecting = "struct Row"}, row, &read_status, &read_i64);
//
// `read_listed<R>(value, shape, readers…)` reads a whole record that way.
//
// Include it in .cpp files only: it brings in the full JSON header.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json/fields.h"
#include "util/time.h"

namespace velkor {

template <typename T>
concept ListedRecord = requires(const T& record) {
  record.visit_fields([](std::string_view, const auto&) {});
};

template <ListedRecord R>
nlohmann::ordered_json record_json(const R& record);

namespace record_io_detail {

template <typename T>
concept HasFieldJson = requires(const T& value) {
  field_json(value);
};

template <typename T>
concept HasOwnJson = requires(nlohmann::ordered_json& out, const T& value) {
  to_json(out, value);
};

template <typename T>
nlohmann::ordered_json value_json(const T& value);
template <typename T>
nlohmann::ordered_json value_json(const std::optional<T>& value);
template <typename T>
nlohmann::ordered_json value_json(const std::vector<T>& values);
template <typename T>
nlohmann::ordered_json value_json(const std::map<std::string, T>& values);

template <typename T>
nlohmann::ordered_json value_json(const std::optional<T>& value) {
  return value ? value_json(*value) : nlohmann::ordered_json(nullptr);
}

template <typename T>
nlohmann::ordered_json value_json(const std::vector<T>& values) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& value : values) out.push_back(value_json(value));
  return out;
}

template <typename T>
nlohmann::ordered_json value_json(const std::map<std::string, T>& values) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : values) out[key] = value_json(value);
  return out;
}

template <typename T>
nlohmann::ordered_json value_json(const T& value) {
  if constexpr (ListedRecord<T>) {
    return record_json(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T> || std::is_same_v<T, nlohmann::ordered_json> ||
                       std::is_same_v<T, nlohmann::json>) {
    return nlohmann::ordered_json(value);  // a generic value keeps its sorted members
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return format_rfc3339(value, UtcSuffix::Z);
  } else if constexpr (HasFieldJson<T>) {
    return field_json(value);  // found beside T
  } else if constexpr (HasOwnJson<T>) {
    nlohmann::ordered_json out;
    to_json(out, value);  // found beside T
    return out;
  } else {
    return nlohmann::ordered_json(value);  // the type's own serializer
  }
}

}  // namespace record_io_detail

// Sets `record`'s fields on `out` in listed order.
template <ListedRecord R>
void write_fields(nlohmann::ordered_json& out, const R& record) {
  record.visit_fields([&out](std::string_view key, const auto& member) {
    out[std::string(key)] = record_io_detail::value_json(member);
  });
}

// `record`'s fields as an object, in listed order.
template <ListedRecord R>
nlohmann::ordered_json record_json(const R& record) {
  auto out = nlohmann::ordered_json::object();
  write_fields(out, record);
  return out;
}

// A list of values as an array, each written as a field would be.
template <typename T>
nlohmann::ordered_json records_json(const std::vector<T>& values) {
  return record_io_detail::value_json(values);
}

namespace record_io_detail {

template <typename T>
using ValueReader = Result<T> (*)(JsonValue);

template <typename T>
struct ElementOf {
  using type = void;
};
template <typename T>
struct ElementOf<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};
template <typename T>
struct ElementOf<std::vector<T>> {
  using type = T;
  static constexpr bool optional = false;
};

// The rule for one member: by the reader given for its type (or its
// element's), else by `field`.
template <typename M, typename... T>
FieldRule listed_rule(std::string_view key, M& member,
                      const std::tuple<ValueReader<T>...>& readers) {
  using Element = typename ElementOf<M>::type;
  if constexpr ((std::is_same_v<M, T> || ...)) {
    return field(key, member, std::get<ValueReader<M>>(readers));
  } else if constexpr (!std::is_void_v<Element> && (std::is_same_v<Element, T> || ...)) {
    if constexpr (ElementOf<M>::optional) {
      return field(key, member, std::get<ValueReader<Element>>(readers));
    } else {
      return list_field(key, member, std::get<ValueReader<Element>>(readers));
    }
  } else {
    return field(key, member);
  }
}

}  // namespace record_io_detail

// Reads `value` into `record`'s listed fields (see util/json/fields.h for
// the rules and errors); `readers` read the types `field` has no rule for.
template <ListedRecord R, typename... T>
VoidResult read_fields(JsonValue value, const RecordShape& shape, R& record,
                       Result<T> (*... readers)(JsonValue)) {
  const std::tuple<record_io_detail::ValueReader<T>...> by_type(readers...);
  std::vector<FieldRule> rules;
  record.visit_fields([&rules, &by_type](std::string_view key, auto& member) {
    rules.push_back(record_io_detail::listed_rule(key, member, by_type));
  });
  return read_record(value, shape, std::span<const FieldRule>(rules));
}

// A whole record read by `read_fields`.
template <ListedRecord R, typename... T>
Result<R> read_listed(JsonValue value, const RecordShape& shape,
                      Result<T> (*... readers)(JsonValue)) {
  R record;
  auto done = read_fields(value, shape, record, readers...);
  if (!done) return Err(std::move(done.error()));
  return record;
}

}  // namespace velkor
