/*
 * Turns a desktop command's call into the fields of its request, finds the stream line that call
 * belongs to, and rewrites path fields for a remote host. Each of these walks the argument table
 * of an `OpDescriptor`; the two that write reach the request through an untyped pointer, so
 * `fields` must point to the very struct `op` describes. `run_op` translates paths after reading
 * and only in remote mode, while the stream key is computed from the arguments as the page sent
 * them.
 */
#include "handler/op_command.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/session_key.h"
#include "proto/ws_request.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/text_case.h"

namespace velkor::handler {

namespace {

std::string argument_error(const base::CommandCall& call, std::string_view key,
                           const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + why;
}

// One argument read from the call under its camelCase key.
VoidResult read_ipc_argument(const base::CommandCall& call, const base::CommandArgs& args,
                             const proto::ArgDescriptor& arg, void* fields) {
  // The table holds snake_case names and the page sends camelCase: `session_key` is looked up as
  // `sessionKey`, which is also the name errors show.
  const std::string key = snake_to_camel(arg.name);
  FieldRule rule = proto::arg_rule(arg, fields);
  std::optional<nlohmann::json> value = args.value(key);
  if (!value) {
    // An absent optional argument leaves the member untouched, so it keeps the value `read_op`
    // gave it with `Op{}`.
    if (arg.optional()) return {};
    return Err(argument_error(call, key, missing_field(key)));
  }
  auto document = json_document_from(*value);
  if (!document) return Err(argument_error(call, key, document.error()));
  if (auto read = rule.read(document->root(), rule.target, rule.extra); !read) {
    return Err(argument_error(call, key, read.error()));
  }
  return {};
}

}  // namespace

// Stops at the first failure with earlier members already written; `read_op` then drops the
// half-filled request.
VoidResult read_op_fields(const base::CommandCall& call, const proto::OpDescriptor& op,
                          void* fields) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  for (const proto::ArgDescriptor& arg : op.args) {
    void* member = arg.member(fields);
    switch (arg.source) {
      // The casts below do not look at `arg.kind`: an argument from the window, prefix or key
      // sources must be a `std::string` member.
      case proto::ArgSource::window:
        *static_cast<std::string*>(member) = call.window;
        break;
      case proto::ArgSource::prefix:
        *static_cast<std::string*>(member) = acp::window_prefix(call.window);
        break;
      case proto::ArgSource::key: {
        // A missing key is passed on as an empty optional for `resolve_key` to settle; under
        // `key_required` it ends the read with an error.
        auto given = args->optional_string("sessionKey");
        if (!given) return Err(given.error());
        *static_cast<std::string*>(member) = acp::resolve_key(call.window, *given);
        break;
      }
      case proto::ArgSource::key_required: {
        auto given = args->string("sessionKey");
        if (!given) return Err(given.error());
        *static_cast<std::string*>(member) = acp::resolve_key(call.window, *given);
        break;
      }
      case proto::ArgSource::ipc:
      case proto::ArgSource::path:
        if (auto read = read_ipc_argument(call, *args, arg, fields); !read) return read;
        break;
    }
  }
  return {};
}

std::optional<std::string> call_stream(const base::CommandCall& call,
                                       const proto::OpDescriptor& op) {
  if (op.stream.empty()) return std::nullopt;
  auto args = base::CommandArgs::of(call);
  if (!args) return std::nullopt;
  for (const proto::ArgDescriptor& arg : op.args) {
    // Compared with the table's own spelling, before any camelCase conversion.
    if (arg.name != op.stream_arg) continue;
    switch (arg.source) {
      case proto::ArgSource::window:
        return proto::stream_key(op.stream, call.window);
      case proto::ArgSource::prefix:
        return proto::stream_key(op.stream, acp::window_prefix(call.window));
      case proto::ArgSource::key:
      case proto::ArgSource::key_required: {
        auto given = args->optional_string("sessionKey");
        // Unreadable arguments mean no line here, not an error; reporting them is left to
        // `read_op_fields`.
        if (!given) return std::nullopt;
        return proto::stream_key(op.stream, acp::resolve_key(call.window, *given));
      }
      case proto::ArgSource::ipc:
      case proto::ArgSource::path: {
        auto value = args->optional_string(snake_to_camel(arg.name));
        // Covers both a failed read and an absent value, hence the double dereference below.
        if (!value || !*value) return std::nullopt;
        return proto::stream_key(op.stream, **value);
      }
    }
  }
  return std::nullopt;
}

void translate_op_paths(const remote::Route& route, const base::CommandCall& call,
                        const proto::OpDescriptor& op, void* fields) {
  for (const proto::ArgDescriptor& arg : op.args) {
    if (arg.source != proto::ArgSource::path) continue;
    void* member = arg.member(fields);
    if (arg.kind == proto::ArgKind::string) {
      auto& path = *static_cast<std::string*>(member);
      path = route.translate(call, path);
    } else if (arg.kind == proto::ArgKind::optional_string) {
      auto& path = *static_cast<std::optional<std::string>*>(member);
      // An unset optional path stays unset, and path arguments of other kinds pass through
      // unchanged.
      if (path) path = route.translate(call, *path);
    }
  }
}

Result<std::shared_ptr<Services>> services_of(const base::CommandCall& call) {
  return call.managed<Services>("Services");
}

}  // namespace velkor::handler
