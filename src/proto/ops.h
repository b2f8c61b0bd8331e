// The desktop's requests as plain records: one struct per operation in
// `velkor::proto::ops`, its members the operation's arguments in written
// order (op_list.inc is the one list). Command bodies take these records, so
// this header carries no reading, writing or descriptor machinery; that is
// ws_request.h. A few records hold free-form JSON values (a task's agent
// entry, task attempts, the available agents), hence the JSON value type.
//
// Plain data; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/models.h"
#include "model/yaml_task.h"

namespace velkor::proto {

// Kinds of argument values, and the C++ type each is held as.
enum class ArgKind : std::uint8_t {
  string,            // std::string
  optional_string,   // std::optional<std::string>
  u16,               // std::uint16_t
  optional_u32,      // std::optional<std::uint32_t>
  usize,             // std::uint64_t, named usize in errors
  boolean,           // bool
  optional_boolean,  // std::optional<bool>
  strings,           // std::vector<std::string>
  optional_strings,  // std::optional<std::vector<std::string>>
  optional_json,     // std::optional<nlohmann::json>; null reads as absent
  json_list,         // std::vector<nlohmann::json>
  limits,            // workflow::ExecutionLimits
  tasks,             // std::vector<workflow::YamlTask>
};

// Where a desktop command takes an argument from.
enum class ArgSource : std::uint8_t {
  ipc,           // the call's argument named in camelCase ("repo_path" -> "repoPath")
  path,          // the same, a path translated to the host's in remote mode
  window,        // the calling window's label
  prefix,        // the calling window's session-key prefix
  key,           // "sessionKey" if given, resolved for the calling window
  key_required,  // "sessionKey", required, resolved for the calling window
};

enum class CallLimit : std::uint8_t { limited, unlimited };

// Whether a missing member or null leaves the argument absent.
constexpr bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_string || kind == ArgKind::optional_u32 ||
         kind == ArgKind::optional_boolean || kind == ArgKind::optional_strings ||
         kind == ArgKind::optional_json;
}

template <ArgKind K>
struct ArgTypeOf;
template <>
struct ArgTypeOf<ArgKind::string> {
  using type = std::string;
};
template <>
struct ArgTypeOf<ArgKind::optional_string> {
  using type = std::optional<std::string>;
};
template <>
struct ArgTypeOf<ArgKind::u16> {
  using type = std::uint16_t;
};
template <>
struct ArgTypeOf<ArgKind::optional_u32> {
  using type = std::optional<std::uint32_t>;
};
template <>
struct ArgTypeOf<ArgKind::usize> {
  using type = std::uint64_t;
};
template <>
struct ArgTypeOf<ArgKind::boolean> {
  using type = bool;
};
template <>
struct ArgTypeOf<ArgKind::optional_boolean> {
  using type = std::optional<bool>;
};
template <>
struct ArgTypeOf<ArgKind::strings> {
  using type = std::vector<std::string>;
};
template <>
struct ArgTypeOf<ArgKind::optional_strings> {
  using type = std::optional<std::vector<std::string>>;
};
template <>
struct ArgTypeOf<ArgKind::optional_json> {
  using type = std::optional<nlohmann::json>;
};
template <>
struct ArgTypeOf<ArgKind::json_list> {
  using type = std::vector<nlohmann::json>;
};
template <>
struct ArgTypeOf<ArgKind::limits> {
  using type = workflow::ExecutionLimits;
};
template <>
struct ArgTypeOf<ArgKind::tasks> {
  using type = std::vector<workflow::YamlTask>;
};
template <ArgKind K>
using ArgType = typename ArgTypeOf<K>::type;

// One struct per operation, members in written order.
namespace ops {
// clang-format off
#define VELKOR_UNIT_OP(Name, command, limit) \
  struct Name { friend bool operator==(const Name&, const Name&) = default; };
#define VELKOR_OP(Name, command, limit) struct Name {
#define VELKOR_ARG(name, kind, source) ArgType<ArgKind::kind> name{};
#define VELKOR_END_OP(Name) friend bool operator==(const Name&, const Name&) = default; };
// clang-format on
#include "proto/op_list.inc"
}  // namespace ops

}  // namespace velkor::proto
