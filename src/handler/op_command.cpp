#include "handler/op_command.h"

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acp/session_key.h"
#include "proto/ws_request.h"
#include "util/json/fields.h"
#include "util/json/strict_reader.h"
#include "util/project_folder.h"
#include "util/text_case.h"
#include "util/utf8.h"

namespace velkor::handler {

namespace {

std::string argument_error(const base::CommandCall& call, std::string_view key,
                           const std::string& why) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + why;
}

// One argument read from the call under its camelCase key.
VoidResult read_ipc_argument(const base::CommandCall& call, const base::CommandArgs& args,
                             const proto::ArgDescriptor& arg, void* fields) {
  const std::string key = snake_to_camel(arg.name);
  FieldRule rule = proto::arg_rule(arg, fields);
  std::optional<nlohmann::json> value = args.value(key);
  if (!value) {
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

VoidResult read_op_fields(const base::CommandCall& call, const proto::OpDescriptor& op,
                          void* fields) {
  auto args = base::CommandArgs::of(call);
  if (!args) return Err(args.error());
  for (const proto::ArgDescriptor& arg : op.args) {
    void* member = arg.member(fields);
    switch (arg.source) {
      case proto::ArgSource::window:
        *static_cast<std::string*>(member) = call.window;
        break;
      case proto::ArgSource::prefix:
        *static_cast<std::string*>(member) = acp::window_prefix(call.window);
        break;
      case proto::ArgSource::key: {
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
      case proto::ArgSource::path_in_base:
        if (auto read = read_ipc_argument(call, *args, arg, fields); !read) return read;
        break;
    }
  }
  return {};
}

void translate_op_paths(const remote::Route& route, const base::CommandCall& call,
                        const proto::OpDescriptor& op, void* fields) {
  for (const proto::ArgDescriptor& arg : op.args) {
    if (arg.source != proto::ArgSource::path && arg.source != proto::ArgSource::path_in_base)
      continue;
    void* member = arg.member(fields);
    if (arg.kind == proto::ArgKind::string) {
      auto& path = *static_cast<std::string*>(member);
      path = route.translate(call, path);
    } else if (arg.kind == proto::ArgKind::optional_string) {
      auto& path = *static_cast<std::optional<std::string>*>(member);
      if (path) path = route.translate(call, *path);
    }
  }
}

VoidResult check_op_paths(const proto::OpDescriptor& op, void* fields) {
  for (const proto::ArgDescriptor& arg : op.args) {
    if (arg.source != proto::ArgSource::path) continue;
    const void* member = arg.member(fields);
    const std::string* path = nullptr;
    if (arg.kind == proto::ArgKind::string) {
      path = static_cast<const std::string*>(member);
    } else if (arg.kind == proto::ArgKind::optional_string) {
      const auto& given = *static_cast<const std::optional<std::string>*>(member);
      if (given) path = &*given;
    }
    // An empty or blank path is each command's own case (most answer that
    // nothing is there, some take it as absent); a NUL is refused by the
    // body that uses the path.
    if (path == nullptr || trim_unicode(*path).empty()) continue;
    if (auto fault = unnamed_place_fault(*path)) {
      const std::string key = snake_to_camel(arg.name);
      return Err("invalid args `" + key + "` for command `" + std::string(op.command) +
                 "`: " + std::string(*fault) + ": " + lossy_utf8(*path));
    }
  }
  return {};
}

Result<std::shared_ptr<Services>> services_of(const base::CommandCall& call) {
  return call.managed<Services>("Services");
}

}  // namespace velkor::handler
