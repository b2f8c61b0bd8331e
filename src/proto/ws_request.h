// `WsRequest`: the operation a desktop asks the daemon to perform, one of 99
// in a fixed order (op_list.inc is the one list; the structs, the descriptor
// table, the writer and the reader all come from it).
//
// Each operation is a plain struct in `velkor::proto::ops` (proto/ops.h)
// whose members are its arguments in written order; `WsRequest` holds one of
// them. Unit operations (`Ping`, `Shutdown`, `EnvGetAll`,
// `SnapshotPlanState`, `AcpListInstalledBinaries`) carry nothing.
//
// Wire form, written compact: {"op":"Name"} for a unit operation,
// {"op":"Name","args":{...every argument in order, an absent optional one
// as null...}} for the others. The reader also takes "args" before "op",
// "op" as {"Name":null} or {"Name":{}}, the array form [name or index, args],
// and skips other members; arguments are read by one table-driven reader
// (members in document order, unknown keys skipped, "duplicate field `k`",
// then "missing field `k`" for the first required argument not given).
// Reading errors carry no position.
//
// Pure functions and plain data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/ops.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/result.h"

namespace velkor::proto {

namespace detail {
template <typename First, typename... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};
}  // namespace detail

inline constexpr std::size_t kOpCount = 100;

struct WsRequest {
  using Op = typename detail::VariantOfRest<void
#define VELKOR_UNIT_OP(Name, command, limit) , ops::Name
#define VELKOR_OP(Name, command, limit) , ops::Name
#include "proto/op_list.inc"
                                            >::type;

  Op op;

  // Every member that makes, copies, moves, compares or ends the hundred-way
  // variant is defined in ws_request.cpp: inline, each translation unit that
  // passes a request around would compile them again (over half a minute
  // of compile time each).
  WsRequest();
  // One implicit constructor per operation.
#define VELKOR_UNIT_OP(Name, command, limit) WsRequest(ops::Name operation);  // NOLINT
#define VELKOR_OP(Name, command, limit) WsRequest(ops::Name operation);       // NOLINT
#include "proto/op_list.inc"
  WsRequest(const WsRequest& other);
  WsRequest(WsRequest&& other) noexcept;
  WsRequest& operator=(const WsRequest& other);
  WsRequest& operator=(WsRequest&& other) noexcept;
  ~WsRequest();

  std::size_t index() const { return op.index(); }
  std::string_view name() const;

  friend bool operator==(const WsRequest& a, const WsRequest& b);
};

static_assert(std::variant_size_v<WsRequest::Op> == kOpCount);

// ---- the operation table ----

struct ArgDescriptor {
  std::string_view name;
  ArgKind kind;
  ArgSource source;
  // The argument's member in the operation's struct (given the struct).
  void* (*member)(void* operation);
  bool optional() const { return is_optional(kind); }
};

struct OpDescriptor {
  std::size_t index;
  std::string_view name;
  std::string_view command;  // the desktop command it mirrors; empty for none
  bool unit;
  std::span<const ArgDescriptor> args;
  std::string_view expecting;
  CallLimit limit;  // "struct variant WsRequest::Name" / "unit variant WsRequest::Name"
  // The stream whose order the operation keeps (VELKOR_ORDERED), and the
  // argument that names which one; both empty for an operation in no order.
  std::string_view stream{};
  std::string_view stream_arg{};
};

std::span<const OpDescriptor> op_table();
// The 99 names in table order.
std::span<const std::string_view> op_names();
std::optional<std::size_t> op_index(std::string_view name);
std::string_view op_name(std::size_t index);

// The line a request keeps its order in: its operation's stream and the
// value of the argument that names it, as one key; none for an operation in
// no order (StreamOrder, util/stream_order.h).
std::optional<std::string> stream_key(const WsRequest& request);
// The same key from the stream's name and the argument's value.
std::string stream_key(std::string_view stream, std::string_view value);

// The reading rule of one argument of `operation` (the struct of the
// operation the descriptor belongs to): its key, presence and value reader.
FieldRule arg_rule(const ArgDescriptor& arg, void* operation);

// ---- writing and reading ----

// Appends the compact wire form.
void write_ws_request(const WsRequest& request, std::string& out);
std::string write_ws_request(const WsRequest& request);

// Reads a request from a value already parsed (the `payload` of a frame).
Result<WsRequest> read_ws_request(JsonValue payload);

// The argument reader of one operation: the value of "args" (or the second
// element of the array form) for the operation at `index`. A unit operation
// takes only null.
Result<WsRequest> read_op_args(std::size_t index, JsonValue args);

}  // namespace velkor::proto
