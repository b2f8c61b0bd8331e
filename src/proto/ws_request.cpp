/*
 * Turns an operation into its JSON text and back, with both directions driven by one static table
 * expanded from op_list.inc. The variant, the table rows and the names follow the same list, so
 * one index serves all three. Reading picks a row by index, makes that row's struct inside a
 * request and lets one rule per argument fill its members. Writing walks the same argument
 * descriptors in order, and stream_key uses them to find the argument that names a stream. The
 * tables are filled during static initialisation and only read afterwards.
 */
#include "proto/ws_request.h"

#include <array>
#include <unordered_map>

#include "proto/adjacent_tagged.h"
#include "proto/json_text.h"
#include "util/json/fields.h"
#include "util/json/text_writer.h"

namespace velkor::proto {

namespace {

// ---- the table, from op_list.inc ----

// Per operation: its argument descriptors (only for operations with
// arguments) and a way to make its struct inside a request.
namespace args_of {
// clang-format off
#define VELKOR_OP(Name, command, limit) \
  namespace Name##_ { using Op = ops::Name; inline const ArgDescriptor list[] = {
// The cast is unchecked: the pointer must be to this very operation's struct, which holds only
// while the table row and the active alternative share an index.
#define VELKOR_ARG(name, kind, source) \
  {#name, ArgKind::kind, ArgSource::source, [](void* op) -> void* { return &static_cast<Op*>(op)->name; }},
#define VELKOR_END_OP(Name) }; }
#include "proto/op_list.inc"
// clang-format on
}  // namespace args_of

// Rows are numbered in list order, the order in which the variant declares its alternatives, so
// kTable[op.index()] is the row of the held operation.
const std::array<OpDescriptor, kOpCount> kTable = [] {
  std::array<OpDescriptor, kOpCount> table{};
  std::size_t i = 0;
  // clang-format off
#define VELKOR_UNIT_OP(Name, command, limit) \
  table[i] = {i, #Name, command, true, {}, "unit variant WsRequest::" #Name, CallLimit::limit}; ++i;
#define VELKOR_OP(Name, command, limit) \
  table[i] = {i, #Name, command, false, args_of::Name##_::list, "struct variant WsRequest::" #Name, \
              CallLimit::limit}; ++i;
#include "proto/op_list.inc"
  // clang-format on
  auto order = [&table](std::string_view name, std::string_view stream, std::string_view arg) {
    for (OpDescriptor& op : table) {
      if (op.name != name) continue;
      op.stream = stream;
      op.stream_arg = arg;
    }
  };
// This expansion comes after the rows are filled, because order() finds its row by name and does
// nothing when no row matches.
#define VELKOR_ORDERED(Name, stream, arg) order(#Name, #stream, #arg);
#include "proto/op_list.inc"
  return table;
}();

// Has to stay below kTable: objects in one translation unit are initialised from top to bottom,
// and this one copies names out of the finished table.
const std::array<std::string_view, kOpCount> kNames = [] {
  std::array<std::string_view, kOpCount> names{};
  for (std::size_t i = 0; i < kOpCount; ++i) names[i] = kTable[i].name;
  return names;
}();

// Built on the first call, under the language's guarantee for local statics. The keys are views of
// string literals, so they stay valid for the whole run.
const std::unordered_map<std::string_view, std::size_t>& name_index() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < kOpCount; ++i) m.emplace(kNames[i], i);
    return m;
  }();
  return map;
}

// Makes the struct of operation `index` the request's content.
template <std::size_t... I>
void emplace_at(WsRequest::Op& op, std::size_t index, std::index_sequence<I...>) {
  ((index == I ? (void)op.template emplace<I>() : (void)0), ...);
}

// The address lies inside the variant, so it dies as soon as another operation is emplaced or
// assigned.
void* content_of(WsRequest::Op& op) {
  return std::visit([](auto& value) -> void* { return &value; }, op);
}
const void* content_of(const WsRequest::Op& op) {
  return std::visit([](const auto& value) -> const void* { return &value; }, op);
}

// Calls `use` with the argument `member` points at, as the type of its kind.
template <typename Use, std::size_t... K>
void visit_arg_as(ArgKind kind, void* member, Use& use, std::index_sequence<K...>) {
  ((static_cast<std::size_t>(kind) == K
        ? use(*static_cast<ArgType<static_cast<ArgKind>(K)>*>(member))
        : void()),
   ...);
}

// Bridges a run-time kind to a compile-time type: the fold compares `kind` with each K and calls
// `use` for the one that matches. `use` must therefore compile for the type of each kind, even
// those it will not meet.
template <typename Use>
void visit_arg(ArgKind kind, void* member, Use&& use) {
  visit_arg_as(kind, member, use, std::make_index_sequence<kArgKindCount>());
}

// ---- reading ----

template <typename T>
FieldRule arg_field(std::string_view name, T& target) {
  return field(name, target);
}
// A plain overload wins over the template for an exact match, so this member type gets its own
// reader without a switch on the kind.
FieldRule arg_field(std::string_view name, std::uint64_t& target) {
  return usize_field(name, target);
}
FieldRule arg_field(std::string_view name, model::ExecutionLimits& target) {
  return field(name, target, &model::read_execution_limits);
}
FieldRule arg_field(std::string_view name, std::vector<model::YamlTask>& target) {
  return list_field(name, target, &model::read_yaml_task);
}

}  // namespace

// The rule writes into the struct behind `op`, so that struct must stay in place until the record
// has been read.
FieldRule arg_rule(const ArgDescriptor& arg, void* op) {
  FieldRule rule;
  visit_arg(arg.kind, arg.member(op), [&](auto& target) { rule = arg_field(arg.name, target); });
  return rule;
}

namespace {

// read_op_args puts one rule per argument into a fixed array of this size, so an operation's
// argument list has to fit in it.
constexpr std::size_t kMaxArgs = 16;

// ---- writing ----

template <typename T>
void write_arg_value(std::string& out, const T& value) {
  using detail::append_json_value;
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, value, false);
  } else if constexpr (std::is_same_v<T, bool>) {
    // Tested before the integral branch because bool is an integral type too and would otherwise
    // be written as a number.
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    append_json_uint(out, value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    append_json_value(out, value);
  } else {
    append_json_value(out, nlohmann::ordered_json(value));  // a record, in declared order
  }
}

// Elements go through the overloads again, so strings "a" and "b" give ["a","b"], and an empty
// list gives [].
template <typename T>
void write_arg_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    write_arg_value(out, list[i]);
  }
  out += ']';
}

// An absent value still writes null, which keeps the key in the output.
template <typename T>
void write_arg_value(std::string& out, const std::optional<T>& value) {
  if (value) {
    write_arg_value(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// The moves below are declared noexcept, so a throwing move in an operation struct would end the
// process. This turns that into a compile error.
static_assert(std::is_nothrow_move_constructible_v<WsRequest::Op> &&
              std::is_nothrow_move_assignable_v<WsRequest::Op>);

WsRequest::WsRequest() = default;
#define VELKOR_UNIT_OP(Name, command, limit) \
  WsRequest::WsRequest(ops::Name operation) : op(std::move(operation)) {}
#define VELKOR_OP(Name, command, limit) \
  WsRequest::WsRequest(ops::Name operation) : op(std::move(operation)) {}
#include "proto/op_list.inc"
WsRequest::WsRequest(const WsRequest& other) = default;
WsRequest::WsRequest(WsRequest&& other) noexcept = default;
WsRequest& WsRequest::operator=(const WsRequest& other) = default;
WsRequest& WsRequest::operator=(WsRequest&& other) noexcept = default;
WsRequest::~WsRequest() = default;

// Variants compare the active alternative first, so two different operations are unequal even when
// their fields match.
bool operator==(const WsRequest& a, const WsRequest& b) { return a.op == b.op; }

std::string_view WsRequest::name() const { return kNames[op.index()]; }

std::span<const OpDescriptor> op_table() { return kTable; }

// The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
// Stream names in the table come from macro tokens and hold no newline, so the first one is the
// boundary.
std::string stream_key(std::string_view stream, std::string_view value) {
  std::string key(stream);
  key += '\n';
  key += value;
  return key;
}

std::optional<std::string> stream_key(const WsRequest& request) {
  const OpDescriptor& op = kTable[request.index()];
  // Operations without a VELKOR_ORDERED entry leave here, before their arguments are looked at.
  if (op.stream.empty()) return std::nullopt;
  // The argument's member, found through its descriptor; the table's
  // ordering arguments are all plain strings.
  auto* fields = std::visit([](const auto& o) { return static_cast<const void*>(&o); }, request.op);
  for (const ArgDescriptor& arg : op.args) {
    if (arg.name != op.stream_arg || arg.kind != ArgKind::string) continue;
    const auto& value = *static_cast<const std::string*>(arg.member(const_cast<void*>(fields)));
    // An empty argument still yields a key, the stream name and a newline, so such requests share
    // one line.
    return stream_key(op.stream, value);
  }
  return std::nullopt;
}
std::span<const std::string_view> op_names() { return kNames; }

std::optional<std::size_t> op_index(std::string_view name) {
  const auto& map = name_index();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// An index past the table gives an empty view instead of reading out of bounds.
std::string_view op_name(std::size_t index) {
  return index < kOpCount ? kNames[index] : std::string_view();
}

// An index outside the table throws std::out_of_range from at(). The struct is emplaced before the
// rules are made because they point into it; emplacing again later would leave them dangling.
Result<WsRequest> read_op_args(std::size_t index, JsonValue args) {
  const OpDescriptor& op = kTable.at(index);
  WsRequest request;
  emplace_at(request.op, index, std::make_index_sequence<kOpCount>());
  if (op.unit) {
    if (!args.is_null()) return Err(invalid_type(args, op.expecting));
    return request;
  }
  std::array<FieldRule, kMaxArgs> rules;
  void* content = content_of(request.op);
  for (std::size_t i = 0; i < op.args.size(); ++i) rules[i] = arg_rule(op.args[i], content);
  // Only the first op.args.size() rules are passed on; the rest of the array is unused.
  auto done = read_record(args, {.expecting = op.expecting},
                          std::span<const FieldRule>(rules.data(), op.args.size()));
  if (!done) return Err(std::move(done.error()));
  return request;
}

// Absent arguments and null arguments take different paths. {"op":"Ping"} has none and is built
// here, while "args":null goes to read_op_args, which accepts it for a unit operation. An
// operation with arguments fails with a missing "args" when the member is absent.
Result<WsRequest> read_ws_request(JsonValue payload) {
  const detail::AdjacentShape shape{"op", "args", "adjacently tagged enum WsRequest", kNames};
  std::optional<WsRequest> out;
  auto done = detail::read_adjacent(
      payload, shape, [&out](std::size_t index, std::optional<JsonValue> args) -> VoidResult {
        if (!args) {
          if (!kTable[index].unit) return Err(missing_field("args"));
          WsRequest request;
          emplace_at(request.op, index, std::make_index_sequence<kOpCount>());
          out = std::move(request);
          return {};
        }
        auto read = read_op_args(index, *args);
        if (!read) return Err(std::move(read.error()));
        out = std::move(*read);
        return {};
      });
  if (!done) return Err(std::move(done.error()));
  // Relies on a successful read_adjacent having run the callback, which fills `out` on both of its
  // success paths.
  return std::move(*out);
}

// Appends without clearing `out`, so a caller can build a larger frame around it. An operation N
// with arguments a = "x" and an absent b gives {"op":"N","args":{"a":"x","b":null}}.
void write_ws_request(const WsRequest& request, std::string& out) {
  const OpDescriptor& op = kTable[request.index()];
  out += R"({"op":")";
  out += op.name;  // names are plain ASCII
  out += '"';
  if (op.unit) {
    out += '}';
    return;
  }
  out += R"(,"args":{)";
  // The descriptors reach members through non-const pointers; writing only
  // reads through them.
  void* content = const_cast<void*>(content_of(request.op));
  bool first = true;
  for (const ArgDescriptor& arg : op.args) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += arg.name;
    out += R"(":)";
    visit_arg(arg.kind, arg.member(content),
              [&out](const auto& value) { write_arg_value(out, value); });
  }
  out += "}}";
}

std::string write_ws_request(const WsRequest& request) {
  std::string out;
  // A starting capacity that spares short requests repeated growth, not a limit on length.
  out.reserve(128);
  write_ws_request(request, out);
  return out;
}

}  // namespace velkor::proto
