/*
 * Reads JSON values into typed targets and words the error when a value does not fit. Scalar
 * readers check kind and range, and most `read_into` overloads store the checked result in the
 * caller's variable. Variant readers match a name against a list and return its index.
 * `read_record` applies a table of field rules, each with a key, a target and a reader, to an
 * object's members or an array's elements. Targets are written as reading goes on, so a failed
 * record or list may be left partly filled.
 */
#include "util/json/fields.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "util/json/debug_form.h"

namespace velkor {

// ---- error vocabulary ----

std::string describe_json(JsonValue value) {
  // Scalars are shown with their value, e.g. "integer `7`"; arrays and objects are only named, so
  // the message stays short however large they are.
  switch (value.kind()) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::integer:
      return "integer `" + std::to_string(value.as_int64()) + "`";
    case JsonKind::unsigned_:
      return "integer `" + std::to_string(value.as_uint64()) + "`";
    case JsonKind::floating:
      return "floating point `" + format_float(value.as_double()) + "`";
    case JsonKind::string:
      return "string " + debug_quote(value.as_string());
    case JsonKind::array:
      return "sequence";
    case JsonKind::object:
      return "map";
  }
  return "map";
}

// For a value of the wrong kind, such as a string where u16 is expected. `invalid_value` covers
// the right kind with an unacceptable content, such as 70000 or -1 for u16.
std::string invalid_type(JsonValue value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_value(JsonValue value, std::string_view expected) {
  return "invalid value: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

// One name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`". The empty case
// is a sentence of its own and does not fit after "expected".
std::string expected_one_of(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  switch (names.size()) {
    case 0:
      return "there are no variants";
    case 1:
      return quoted(names[0]);
    case 2:
      return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  // Handled apart because the text for an empty list would otherwise read "expected there are no
  // variants".
  if (variants.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + expected_one_of(variants);
}

// ---- values ----

std::string_view unsigned_type_name(UnsignedType type) {
  switch (type) {
    case UnsignedType::u16:
      return "u16";
    case UnsignedType::u32:
      return "u32";
    case UnsignedType::u64:
      return "u64";
    case UnsignedType::usize:
      return "usize";
  }
  return "u64";
}

namespace {
// u64 and usize share the full 64-bit limit, so the range check in `read_unsigned` cannot fail for
// them; they differ only in the name shown in errors.
std::uint64_t unsigned_max(UnsignedType type) {
  switch (type) {
    case UnsignedType::u16:
      return std::numeric_limits<std::uint16_t>::max();
    case UnsignedType::u32:
      return std::numeric_limits<std::uint32_t>::max();
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}
}  // namespace

Result<std::string> read_string(JsonValue value) {
  if (!value.is_string()) return Err(value.locate(invalid_type(value, "a string")));
  return std::string(value.as_string());
}

Result<bool> read_bool(JsonValue value) {
  if (!value.is_bool()) return Err(value.locate(invalid_type(value, "a boolean")));
  return value.as_bool();
}

Result<std::uint64_t> read_unsigned(JsonValue value, UnsignedType type) {
  std::string_view name = unsigned_type_name(type);
  switch (value.kind()) {
    case JsonKind::unsigned_: {
      std::uint64_t n = value.as_uint64();
      // For u16, 65535 passes and 65536 fails with "invalid value: integer `65536`, expected u16".
      if (n > unsigned_max(type)) return Err(value.locate(invalid_value(value, name)));
      return n;
    }
    // Kind `integer` is refused whatever the number is, so non-negative numbers have to arrive as
    // `unsigned_`. The error speaks of the value, not the type, since it is still an integer.
    case JsonKind::integer:
      return Err(value.locate(invalid_value(value, name)));
    default:
      return Err(value.locate(invalid_type(value, name)));
  }
}

Result<std::int64_t> read_signed(JsonValue value, SignedType type) {
  bool narrow = type == SignedType::i32;
  std::string_view name = narrow ? "i32" : "i64";
  std::int64_t min =
      narrow ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
  std::int64_t max =
      narrow ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int64_t>::max();
  switch (value.kind()) {
    case JsonKind::integer: {
      std::int64_t n = value.as_int64();
      // Only the lower bound is tested: this relies on kind `integer` holding negative numbers,
      // while the others take the `unsigned_` case with its upper bound.
      if (n < min) return Err(value.locate(invalid_value(value, name)));
      return n;
    }
    case JsonKind::unsigned_: {
      std::uint64_t n = value.as_uint64();
      // Compared as unsigned, before the cast, so a number above the signed maximum is refused
      // instead of turning negative. For i32, 2147483647 passes and 2147483648 does not.
      if (n > static_cast<std::uint64_t>(max)) return Err(value.locate(invalid_value(value, name)));
      return static_cast<std::int64_t>(n);
    }
    default:
      return Err(value.locate(invalid_type(value, name)));
  }
}

// The target is assigned only after the check, so a refused value leaves it as it was.
VoidResult read_into(JsonValue value, std::string& target) {
  if (!value.is_string()) return Err(value.locate(invalid_type(value, "a string")));
  target.assign(value.as_string());
  return {};
}

VoidResult read_into(JsonValue value, bool& target) {
  if (!value.is_bool()) return Err(value.locate(invalid_type(value, "a boolean")));
  target = value.as_bool();
  return {};
}

// Reads at 64 bits and narrows only after `read_unsigned` has checked the u16 limit; on failure
// the target is untouched.
VoidResult read_into(JsonValue value, std::uint16_t& target) {
  auto n = read_unsigned(value, UnsignedType::u16);
  if (!n) return Err(std::move(n.error()));
  target = static_cast<std::uint16_t>(*n);
  return {};
}

VoidResult read_into(JsonValue value, std::uint32_t& target) {
  auto n = read_unsigned(value, UnsignedType::u32);
  if (!n) return Err(std::move(n.error()));
  target = static_cast<std::uint32_t>(*n);
  return {};
}

VoidResult read_into(JsonValue value, std::uint64_t& target) {
  auto n = read_unsigned(value, UnsignedType::u64);
  if (!n) return Err(std::move(n.error()));
  target = *n;
  return {};
}

VoidResult read_into(JsonValue value, std::vector<std::string>& target) {
  if (!value.is_array()) return Err(value.locate(invalid_type(value, "a sequence")));
  // Cleared only once the value is known to be an array. From here on the old content is gone, and
  // if the third element is refused the first two stay in the target.
  target.clear();
  for (JsonValue element : value.elements()) {
    if (!element.is_string()) return Err(element.locate(invalid_type(element, "a string")));
    target.emplace_back(element.as_string());
  }
  return {};
}

VoidResult read_into(JsonValue value, std::map<std::string, std::string>& target) {
  if (!value.is_object()) return Err(value.locate(invalid_type(value, "a map")));
  target.clear();
  for (JsonMember member : value.members()) {
    if (!member.value.is_string())
      return Err(member.value.locate(invalid_type(member.value, "a string")));
    // A repeated key overwrites the earlier entry, so {"a":"1","a":"2"} leaves "2". Records
    // differ: `read_members` refuses a repeated field.
    target[std::string(member.key)] = std::string(member.value.as_string());
  }
  return {};
}

// Takes any kind of value, null included, and has no error return; the result type only matches
// the other overloads.
VoidResult read_into(JsonValue value, nlohmann::json& target) {
  target = to_json(value);
  return {};
}

VoidResult read_into(JsonValue value, nlohmann::ordered_json& target) {
  target = to_ordered_json(value);
  return {};
}

// Only the outer value must be an array; its elements may be of any kind, even mixed.
VoidResult read_into(JsonValue value, std::vector<nlohmann::json>& target) {
  if (!value.is_array()) return Err(value.locate(invalid_type(value, "a sequence")));
  target.clear();
  for (JsonValue element : value.elements()) target.push_back(to_json(element));
  return {};
}

// Hands the value on without checking or converting it, leaving its kind for the caller to
// examine.
VoidResult read_into(JsonValue value, JsonValue& target) {
  target = value;
  return {};
}

namespace json_fields_detail {

VoidResult expect_sequence(JsonValue value) {
  if (!value.is_array()) return Err(value.locate(invalid_type(value, "a sequence")));
  return {};
}

// `target` must point to a std::uint64_t, because the cast back from void* cannot check it. The
// third parameter is unused and gives the function the three arguments that a field rule's reader
// is called with.
VoidResult read_usize(JsonValue value, void* target, void (*)()) {
  auto n = read_unsigned(value, UnsignedType::usize);
  if (!n) return Err(std::move(n.error()));
  *static_cast<std::uint64_t*>(target) = *n;
  return {};
}

}  // namespace json_fields_detail

// ---- enum variants ----

namespace {
// Exact, case-sensitive comparison in list order; if a name were listed twice, the first index
// would be returned.
std::optional<std::size_t> find_name(std::string_view name,
                                     std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}
}  // namespace

// Accepts a bare name or an object whose single key is the name. With names a and b, "b" gives
// index 1 without content, and {"b":5} gives index 1 with content 5.
Result<JsonVariant> read_variant(JsonValue value, std::span<const std::string_view> names) {
  if (value.is_string()) {
    auto index = find_name(value.as_string(), names);
    if (!index) return Err(value.locate(unknown_variant(value.as_string(), names)));
    return JsonVariant{*index, std::nullopt};
  }
  if (value.is_object()) {
    auto members = value.members();
    auto it = members.begin();
    // The test for an empty object must come first, since stepping past the end with `std::next`
    // is not allowed.
    if (it == members.end() || std::next(it) != members.end()) {
      return Err(value.locate(invalid_value(value, "map with a single key")));
    }
    JsonMember member = *it;
    auto index = find_name(member.key, names);
    // The error is given the key's offset because the key, not the object around it, is what did
    // not match.
    if (!index) return Err(value.locate(unknown_variant(member.key, names), member.key_offset));
    // A null still counts as content here: {"b":null} yields a content that is null, while "b"
    // yields none.
    return JsonVariant{*index, member.value};
  }
  return Err(value.locate(invalid_type(value, "string or map")));
}

// For variants that carry no data. "b" and {"b":null} are both accepted; {"b":{}} only with
// `UnitContent::null_or_empty_map`. Other content is refused as "expected unit".
Result<std::size_t> read_unit_variant(JsonValue value, std::span<const std::string_view> names,
                                      UnitContent content) {
  auto variant = read_variant(value, names);
  if (!variant) return Err(std::move(variant.error()));
  if (variant->content) {
    JsonValue inner = *variant->content;
    bool unit = inner.is_null() || (content == UnitContent::null_or_empty_map &&
                                    inner.is_object() && inner.size() == 0);
    if (!unit) return Err(inner.locate(invalid_type(inner, "unit")));
  }
  return variant->index;
}

// Reads just the name, so unlike `read_variant` it refuses the object form. With `allow_index` a
// number may stand for the position in `names`.
Result<std::size_t> read_variant_identifier(JsonValue value,
                                            std::span<const std::string_view> names,
                                            bool allow_index) {
  if (value.is_string()) {
    auto index = find_name(value.as_string(), names);
    if (!index) return Err(value.locate(unknown_variant(value.as_string(), names)));
    return *index;
  }
  if (allow_index && value.kind() == JsonKind::unsigned_) {
    std::uint64_t n = value.as_uint64();
    // Checked at 64 bits before the cast to std::size_t. With three names, 2 is accepted and 3
    // fails with "expected variant index 0 <= i < 3". A number of kind `integer` does not get here
    // and is a type error.
    if (n >= names.size()) {
      return Err(value.locate(
          invalid_value(value, "variant index 0 <= i < " + std::to_string(names.size()))));
    }
    return static_cast<std::size_t>(n);
  }
  return Err(value.locate(invalid_type(value, "variant identifier")));
}

// ---- records ----

namespace {

// Index of the field a key names, or -1.
int find_field(std::string_view key, std::span<const FieldRule> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An empty alias means the rule has none; without that test an empty key in the JSON would
    // match every such rule.
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Two passes: the first reads members in the order they come and marks their rules, the second
// deals with the rules left unmarked. Both passes stop at the first error.
template <typename Members>
VoidResult read_members(const Members& members, std::span<const FieldRule> fields, JsonValue where,
                        bool has_where) {
  // Records have few fields; a small fixed bitmap would do, a vector keeps
  // it general.
  std::vector<bool> given(fields.size(), false);
  for (JsonMember member : members) {
    int index = find_field(member.key, fields);
    // Unknown keys are skipped without an error.
    if (index < 0) continue;
    const FieldRule& f = fields[static_cast<std::size_t>(index)];
    // A key and its alias share one mark, so giving both is a duplicate too. The message names the
    // rule's key even if the alias was used.
    if (given[static_cast<std::size_t>(index)]) {
      return Err(member.value.locate(duplicate_field(f.key), member.key_offset));
    }
    given[static_cast<std::size_t>(index)] = true;
    if (auto done = f.read(member.value, f.target, f.extra); !done) return done;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (given[i]) continue;
    const FieldRule& f = fields[i];
    // Missing fields are found in rule order, so with several missing the first one listed is
    // reported, after any error in the members that are present.
    if (f.presence == Presence::required) {
      std::string message = missing_field(f.key);
      // Without an enclosing value `where` is only a default-constructed filler and must not be
      // asked for a position.
      if (has_where) message = where.locate(std::move(message), where.end_offset());
      return Err(std::move(message));
    }
    // The reset keeps a reused target from holding on to an old value. With another presence, or
    // without a reset function, the target keeps what it had.
    if (f.presence == Presence::optional && f.reset != nullptr) f.reset(f.target);
  }
  return {};
}

// The positional form: element 0 goes to the first rule, element 1 to the second, and so on, which
// makes the order of the rules part of the accepted format.
template <typename Elements>
VoidResult read_elements(const Elements& elements, std::size_t count, const RecordShape& shape,
                         std::span<const FieldRule> fields, JsonValue where, bool has_where) {
  auto locate = [&](std::string message) {
    return has_where ? where.locate(std::move(message)) : message;
  };
  std::size_t i = 0;
  auto it = elements.begin();
  for (; i < fields.size(); ++i) {
    const FieldRule& f = fields[i];
    if (i >= count) {
      if (f.presence == Presence::required) {
        std::string expected = std::string(shape.expecting) + " with " +
                               std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
        // `i` is the position of the missing field, which exceeds the element count if absent
        // optional fields were passed over before it. One element for two required fields gives
        // "invalid length 1, expected ... with 2 elements".
        return Err(locate(invalid_length(i, expected)));
      }
      if (f.presence == Presence::optional && f.reset != nullptr) f.reset(f.target);
      continue;
    }
    // Reached only while `i` is below `count`, so the iterator still points at an element.
    JsonValue element = *it;
    ++it;
    if (auto done = f.read(element, f.target, f.extra); !done) return done;
  }
  // Tested after the reading, so a bad element among the expected ones is reported before the
  // surplus. Three elements for two fields give "invalid length 3, expected 2 elements in
  // sequence".
  if (count > fields.size()) {
    std::string expected = std::to_string(fields.size()) +
                           (fields.size() == 1 ? " element in sequence" : " elements in sequence");
    return Err(locate(invalid_length(count, expected)));
  }
  return {};
}

}  // namespace

VoidResult read_record(JsonValue value, const RecordShape& shape,
                       std::span<const FieldRule> fields) {
  if (value.is_object()) return read_members(value.members(), fields, value, true);
  // An array is accepted only if the shape allows it; otherwise it gets the same type error as a
  // scalar.
  if (value.is_array() && shape.array_form) {
    return read_elements(value.elements(), value.size(), shape, fields, value, true);
  }
  return Err(value.locate(invalid_type(value, shape.expecting)));
}

VoidResult read_record(JsonValue value, const RecordShape& shape,
                       std::initializer_list<FieldRule> fields) {
  // The span borrows the list's storage, which lasts until the call returns; the reading is
  // finished by then.
  return read_record(value, shape, std::span<const FieldRule>(fields.begin(), fields.size()));
}

// For members already taken out of their object. With no enclosing value, a missing field is
// reported as the bare message, while errors about a given member still go through that member's
// `locate`.
VoidResult read_record_members(std::span<const JsonMember> members,
                               std::initializer_list<FieldRule> fields) {
  return read_members(members, std::span<const FieldRule>(fields.begin(), fields.size()),
                      JsonValue(), false);
}

// The caller has already chosen the positional form, so `shape.array_form` is not consulted here;
// the shape only supplies the wording for a list that is too short.
VoidResult read_record_elements(std::span<const JsonValue> elements, const RecordShape& shape,
                                std::initializer_list<FieldRule> fields) {
  return read_elements(elements, elements.size(), shape,
                       std::span<const FieldRule>(fields.begin(), fields.size()), JsonValue(),
                       false);
}

}  // namespace velkor
