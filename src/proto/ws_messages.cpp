/*
 * Gives short text for diagnostics: the operation name of a request, and a one-line form of a
 * response. The response is held as a kind plus a generic JSON value, so its text depends on the
 * two agreeing, and a mismatch falls back to an empty string or false instead of throwing.
 */
#include "proto/ws_messages.h"

#include "util/json/debug_form.h"

namespace velkor::proto {

// The visitor has one overload per operation and no catch-all, so an operation added to the
// variant without a name here does not compile.
std::string request_op(const WsRequest& request) {
  struct Name {
    const char* operator()(const EnvGetAll&) const { return "EnvGetAll"; }
    const char* operator()(const EnvSet&) const { return "EnvSet"; }
    const char* operator()(const EnvDelete&) const { return "EnvDelete"; }
    const char* operator()(const RunGit&) const { return "RunGit"; }
    const char* operator()(const InstallNpmPackage&) const { return "InstallNpmPackage"; }
    const char* operator()(const DeleteDir&) const { return "DeleteDir"; }
    const char* operator()(const ReadDirTree&) const { return "ReadDirTree"; }
    const char* operator()(const ReadFileContent&) const { return "ReadFileContent"; }
    const char* operator()(const WriteFileContent&) const { return "WriteFileContent"; }
    const char* operator()(const ReadAgents&) const { return "ReadAgents"; }
    const char* operator()(const AgentCreate&) const { return "AgentCreate"; }
    const char* operator()(const AgentUpdate&) const { return "AgentUpdate"; }
    const char* operator()(const AgentDelete&) const { return "AgentDelete"; }
    const char* operator()(const AcpParseMdConfig&) const { return "AcpParseMdConfig"; }
    const char* operator()(const McpCount&) const { return "McpCount"; }
    const char* operator()(const AcpRefinePrompt&) const { return "AcpRefinePrompt"; }
    const char* operator()(const EnsureVelkordromConfig&) const { return "EnsureVelkordromConfig"; }
    const char* operator()(const AcpListInstalledBinaries&) const {
      return "AcpListInstalledBinaries";
    }
  };
  return std::visit(Name{}, request);
}

std::string WsResponse::debug() const {
  // The type is checked first because get<std::string>() throws on other types; an Err holding
  // null shows as Err("").
  auto text_of = [this] { return value.is_string() ? value.get<std::string>() : std::string(); };
  switch (kind) {
    case Kind::Ok:
      return "Ok";
    case Kind::Pong:
      return "Pong";
    case Kind::Err:
      return debug_tuple("Err", debug_quote(text_of()));
    case Kind::Text:
      return debug_tuple("Text", debug_quote(text_of()));
    case Kind::Bool:
      // The same guard for flags: a value that is not a boolean shows as Bool(false).
      return debug_tuple("Bool", value.is_boolean() && value.get<bool>() ? "true" : "false");
    case Kind::Json:
      return debug_tuple("Json", debug_json(value));
  }
  // Reached only if `kind` holds none of the values handled above.
  return "Ok";
}

}  // namespace velkor::proto
