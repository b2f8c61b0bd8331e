// The desktop's requests as plain records: one struct per operation in
// `velkor::proto::ops`, its members the operation's arguments in written
// order (op_list.inc is the one list). Command bodies take these records, so
// this header carries no reading, writing or descriptor machinery; that is
// ws_request.h. A few records hold free-form JSON values (a task's agent
// entry, task attempts, the available agents), hence the JSON value type.
//
// Plain data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/models.h"
#include "model/yaml_task.h"

namespace velkor::proto {

// Kinds of argument values; `ArgType<kind>` is the C++ type each is held as.
enum class ArgKind : std::uint8_t {
  string,
  optional_string,
  u16,
  optional_u32,
  usize,  // named usize in errors
  boolean,
  optional_boolean,
  strings,
  optional_strings,
  optional_json,  // null reads as absent
  json_list,
  limits,
  tasks,
};

// Where a desktop command takes an argument from.
enum class ArgSource : std::uint8_t {
  ipc,           // the call's argument named in camelCase ("repo_path" -> "repoPath")
  path,          // the same, a path translated to the host's in remote mode; it
                 // names its place by itself (absolute, not ending in "." or "..")
  path_in_base,  // the same as `path`, but may be relative to the base the
                 // command names beside it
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

// The types of the argument kinds, in the order of `ArgKind`.
using ArgTypes = std::tuple<std::string,                              // string
                            std::optional<std::string>,               // optional_string
                            std::uint16_t,                            // u16
                            std::optional<std::uint32_t>,             // optional_u32
                            std::uint64_t,                            // usize
                            bool,                                     // boolean
                            std::optional<bool>,                      // optional_boolean
                            std::vector<std::string>,                 // strings
                            std::optional<std::vector<std::string>>,  // optional_strings
                            std::optional<nlohmann::json>,            // optional_json
                            std::vector<nlohmann::json>,              // json_list
                            model::ExecutionLimits,                   // limits
                            std::vector<model::YamlTask>>;            // tasks
inline constexpr std::size_t kArgKindCount = std::tuple_size_v<ArgTypes>;
static_assert(kArgKindCount == static_cast<std::size_t>(ArgKind::tasks) + 1);

template <ArgKind K>
using ArgType = std::tuple_element_t<static_cast<std::size_t>(K), ArgTypes>;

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
