/*
 * Converts one call's JSON arguments into a shared document, then answers typed lookups from it.
 * `of` has to succeed first, because the accessors dereference the data it sets. A typed accessor
 * hands a reader function to `required_arg` or `optional_arg`, which find the key, run the reader
 * and wrap its reason with the key and the command. `value` goes past that path and reports a
 * missing argument as none instead of an error.
 */
#include "util/json/call_args.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "util/json/fields.h"
#include "util/json/strict_reader.h"

namespace velkor {

struct CallArgs::Data {
  std::string command;
  JsonDocument document;
};

namespace {

// For key `port`, command `open` and reason "missing field `port`" the text is "invalid args
// `port` for command `open`: missing field `port`".
std::string args_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string message = "invalid args `";
  message.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return message;
}

// The value under `key`, if the object has one (the last one when repeated).
std::optional<JsonValue> member(const JsonDocument& document, std::string_view key) {
  // The scan runs to the end instead of stopping at the first match; that is what makes a later
  // member win.
  std::optional<JsonValue> found;
  for (const JsonMember& m : document.root().members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

// The cast loses nothing, because `read_signed` has already refused numbers outside the 32-bit
// range.
Result<std::int32_t> read_i32(JsonValue value) {
  auto n = read_signed(value, SignedType::i32);
  if (!n) return Err(std::move(n.error()));
  return static_cast<std::int32_t>(*n);
}

// The range check comes before the cast: 70000 is refused with "expected u16" instead of wrapping
// to 4464.
Result<std::uint16_t> read_u16(JsonValue value) {
  auto n = read_unsigned(value, UnsignedType::u16);
  if (!n) return Err(std::move(n.error()));
  return static_cast<std::uint16_t>(*n);
}

Result<std::uint64_t> read_u64(JsonValue value) { return read_unsigned(value, UnsignedType::u64); }

// One element that is not a string fails the whole argument, and the strings gathered so far are
// dropped.
Result<std::vector<std::string>> read_strings(JsonValue value) {
  std::vector<std::string> out;
  if (auto read = read_into(value, out); !read) return Err(std::move(read.error()));
  return out;
}

// The argument under `key` as `read` reads it; a missing one is an error.
template <typename Read>
auto required_arg(const std::string& command, const JsonDocument& document, std::string_view key,
                  Read read) -> decltype(read(JsonValue())) {
  auto value = member(document, key);
  if (!value) return Err(args_error(command, key, missing_field(key)));
  // A null counts as present here and reaches the reader, which refuses it, e.g. "invalid type:
  // null, expected a string".
  auto got = read(*value);
  if (!got) return Err(args_error(command, key, got.error()));
  return got;
}

// The same for an argument that is none when missing or null.
template <typename Read>
auto optional_arg(const std::string& command, const JsonDocument& document, std::string_view key,
                  Read read)
    -> Result<std::optional<typename decltype(read(JsonValue()))::value_type>> {
  using Value = typename decltype(read(JsonValue()))::value_type;
  auto value = member(document, key);
  // Null has to be caught before the reader runs, since the readers refuse it as a wrong type.
  if (!value || value->is_null()) return std::optional<Value>();
  auto got = read(*value);
  if (!got) return Err(args_error(command, key, got.error()));
  return std::optional<Value>(std::move(*got));
}

}  // namespace

Result<CallArgs> CallArgs::of(std::string command, const nlohmann::json& args) {
  auto data = std::make_shared<Data>();
  data->command = std::move(command);
  // With null turned into an empty object, a required argument later fails under its own key as a
  // missing field.
  auto document = json_document_from(args.is_null() ? nlohmann::json::object() : args);
  if (!document)
    return Err("invalid args for command `" + data->command + "`: " + document.error());
  // Checked once here, so that `member` can walk the root's members without testing its kind.
  if (!document->root().is_object()) {
    return Err("invalid args for command `" + data->command +
               "`: " + invalid_type(document->root(), "a map"));
  }
  data->document = std::move(*document);
  CallArgs out;
  out.data_ = std::move(data);
  return out;
}

const std::string& CallArgs::command() const { return data_->command; }

Result<std::string> CallArgs::string(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_string);
}

Result<std::optional<std::string>> CallArgs::optional_string(std::string_view key) const {
  return optional_arg(data_->command, data_->document, key, &read_string);
}

Result<std::vector<std::string>> CallArgs::strings(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_strings);
}

Result<std::uint16_t> CallArgs::u16(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_u16);
}

Result<std::optional<std::uint16_t>> CallArgs::optional_u16(std::string_view key) const {
  return optional_arg(data_->command, data_->document, key, &read_u16);
}

Result<std::uint64_t> CallArgs::u64(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_u64);
}

Result<std::int32_t> CallArgs::i32(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_i32);
}

Result<bool> CallArgs::boolean(std::string_view key) const {
  return required_arg(data_->command, data_->document, key, &read_bool);
}

Result<std::optional<bool>> CallArgs::optional_bool(std::string_view key) const {
  return optional_arg(data_->command, data_->document, key, &read_bool);
}

std::optional<nlohmann::json> CallArgs::value(std::string_view key) const {
  auto value = member(data_->document, key);
  if (!value) return std::nullopt;
  nlohmann::json out;
  // This overload of `read_into` takes every kind of value, null included, and has no error return
  // of its own.
  if (!read_into(*value, out)) return std::nullopt;
  return out;
}

}  // namespace velkor
