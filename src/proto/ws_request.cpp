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
#define VELKOR_ARG(name, kind, source) \
  {#name, ArgKind::kind, ArgSource::source, [](void* op) -> void* { return &static_cast<Op*>(op)->name; }},
#define VELKOR_END_OP(Name) }; }
#include "proto/op_list.inc"
// clang-format on
}  // namespace args_of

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
  return table;
}();

const std::array<std::string_view, kOpCount> kNames = [] {
  std::array<std::string_view, kOpCount> names{};
  for (std::size_t i = 0; i < kOpCount; ++i) names[i] = kTable[i].name;
  return names;
}();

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

void* content_of(WsRequest::Op& op) {
  return std::visit([](auto& value) -> void* { return &value; }, op);
}
const void* content_of(const WsRequest::Op& op) {
  return std::visit([](const auto& value) -> const void* { return &value; }, op);
}

// ---- reading ----

}  // namespace

FieldRule arg_rule(const ArgDescriptor& arg, void* op) {
  void* p = arg.member(op);
  switch (arg.kind) {
    case ArgKind::string:
      return field(arg.name, *static_cast<std::string*>(p));
    case ArgKind::optional_string:
      return field(arg.name, *static_cast<std::optional<std::string>*>(p));
    case ArgKind::u16:
      return field(arg.name, *static_cast<std::uint16_t*>(p));
    case ArgKind::optional_u32:
      return field(arg.name, *static_cast<std::optional<std::uint32_t>*>(p));
    case ArgKind::usize:
      return usize_field(arg.name, *static_cast<std::uint64_t*>(p));
    case ArgKind::boolean:
      return field(arg.name, *static_cast<bool*>(p));
    case ArgKind::optional_boolean:
      return field(arg.name, *static_cast<std::optional<bool>*>(p));
    case ArgKind::strings:
      return field(arg.name, *static_cast<std::vector<std::string>*>(p));
    case ArgKind::optional_strings:
      return field(arg.name, *static_cast<std::optional<std::vector<std::string>>*>(p));
    case ArgKind::optional_json:
      return field(arg.name, *static_cast<std::optional<nlohmann::json>*>(p));
    case ArgKind::json_list:
      return field(arg.name, *static_cast<std::vector<nlohmann::json>*>(p));
    case ArgKind::limits:
      return field(arg.name, *static_cast<workflow::ExecutionLimits*>(p),
                   &workflow::read_execution_limits);
    case ArgKind::tasks:
      return list_field(arg.name, *static_cast<std::vector<workflow::YamlTask>*>(p),
                        &workflow::read_yaml_task);
  }
  return field(arg.name, *static_cast<std::string*>(p));
}

namespace {

constexpr std::size_t kMaxArgs = 16;

// ---- writing ----

void write_arg(std::string& out, ArgKind kind, const void* p) {
  using detail::append_json_value;
  auto write_strings = [&out](const std::vector<std::string>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, list[i], false);
    }
    out += ']';
  };
  switch (kind) {
    case ArgKind::string:
      append_json_string(out, *static_cast<const std::string*>(p), false);
      return;
    case ArgKind::optional_string: {
      const auto& v = *static_cast<const std::optional<std::string>*>(p);
      if (v) {
        append_json_string(out, *v, false);
      } else {
        out += "null";
      }
      return;
    }
    case ArgKind::u16:
      append_json_uint(out, *static_cast<const std::uint16_t*>(p));
      return;
    case ArgKind::optional_u32: {
      const auto& v = *static_cast<const std::optional<std::uint32_t>*>(p);
      if (v) {
        append_json_uint(out, *v);
      } else {
        out += "null";
      }
      return;
    }
    case ArgKind::usize:
      append_json_uint(out, *static_cast<const std::uint64_t*>(p));
      return;
    case ArgKind::boolean:
      out += *static_cast<const bool*>(p) ? "true" : "false";
      return;
    case ArgKind::optional_boolean: {
      const auto& v = *static_cast<const std::optional<bool>*>(p);
      out += !v ? "null" : (*v ? "true" : "false");
      return;
    }
    case ArgKind::strings:
      write_strings(*static_cast<const std::vector<std::string>*>(p));
      return;
    case ArgKind::optional_strings: {
      const auto& v = *static_cast<const std::optional<std::vector<std::string>>*>(p);
      if (v) {
        write_strings(*v);
      } else {
        out += "null";
      }
      return;
    }
    case ArgKind::optional_json: {
      const auto& v = *static_cast<const std::optional<nlohmann::json>*>(p);
      if (v) {
        append_json_value(out, *v);
      } else {
        out += "null";
      }
      return;
    }
    case ArgKind::json_list: {
      const auto& list = *static_cast<const std::vector<nlohmann::json>*>(p);
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        append_json_value(out, list[i]);
      }
      out += ']';
      return;
    }
    case ArgKind::limits:
      append_json_value(out,
                        nlohmann::ordered_json(*static_cast<const workflow::ExecutionLimits*>(p)));
      return;
    case ArgKind::tasks: {
      const auto& list = *static_cast<const std::vector<workflow::YamlTask>*>(p);
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ',';
        append_json_value(out, nlohmann::ordered_json(list[i]));
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::string:
      return "string";
    case ArgKind::optional_string:
      return "optional_string";
    case ArgKind::u16:
      return "u16";
    case ArgKind::optional_u32:
      return "optional_u32";
    case ArgKind::usize:
      return "usize";
    case ArgKind::boolean:
      return "boolean";
    case ArgKind::optional_boolean:
      return "optional_boolean";
    case ArgKind::strings:
      return "strings";
    case ArgKind::optional_strings:
      return "optional_strings";
    case ArgKind::optional_json:
      return "optional_json";
    case ArgKind::json_list:
      return "json_list";
    case ArgKind::limits:
      return "limits";
    case ArgKind::tasks:
      return "tasks";
  }
  return "string";
}

std::string_view WsRequest::name() const { return kNames[op.index()]; }

std::span<const OpDescriptor> op_table() { return kTable; }
std::span<const std::string_view> op_names() { return kNames; }

std::optional<std::size_t> op_index(std::string_view name) {
  const auto& map = name_index();
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string_view op_name(std::size_t index) {
  return index < kOpCount ? kNames[index] : std::string_view();
}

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
  auto done = read_record(args, {.expecting = op.expecting},
                          std::span<const FieldRule>(rules.data(), op.args.size()));
  if (!done) return Err(std::move(done.error()));
  return request;
}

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
  return std::move(*out);
}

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
    write_arg(out, arg.kind, arg.member(content));
  }
  out += "}}";
}

std::string write_ws_request(const WsRequest& request) {
  std::string out;
  out.reserve(128);
  write_ws_request(request, out);
  return out;
}

}  // namespace velkor::proto
