// The desktop-daemon request and reply payloads: `WsRequest` (one variant per
// remote operation, each a plain struct of its fields) and `WsResponse` (a
// reply kind with its value). This holds the operations that the local
// services forward (environment store, git passthrough and shell commands,
// file tree and file content); the other operations join the variant as
// their commands are built. Plain values, any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkor::proto {

struct EnvGetAll {};
struct EnvSet {
  std::string key;
  std::string value;
};
struct EnvDelete {
  std::string key;
};
struct RunGit {
  std::string cwd;
  std::vector<std::string> args;
};
struct InstallNpmPackage {
  std::string package;
};
struct DeleteDir {
  std::string path;
};
struct ReadDirTree {
  std::string path;
};
struct ReadFileContent {
  std::string path;
  std::optional<std::string> allowed_base;
};
struct WriteFileContent {
  std::string path;
  std::string content;
  std::optional<std::string> allowed_base;
};

struct ReadAgents {
  std::string project_path;
};
struct AgentCreate {
  std::string name;
  std::optional<std::string> description;
  std::string model;
  std::optional<std::string> bin_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_mode;
  std::string project_path;
  std::optional<std::string> scope;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
};
struct AgentUpdate {
  std::string id;
  std::string source;
  std::string name;
  std::optional<std::string> description;
  std::string model;
  std::optional<std::string> bin_name;
  std::optional<std::string> system_prompt;
  std::optional<std::string> system_prompt_mode;
  std::string project_path;
  std::optional<std::string> provider;
  std::optional<std::string> web_search;
};
struct AgentDelete {
  std::string id;
  std::string source;
  std::string project_path;
};
struct AcpParseMdConfig {
  std::string path;
};
struct McpCount {
  std::string cwd;
};
struct AcpRefinePrompt {
  std::string input;
  std::string project_path;
};
struct EnsureVelkordromConfig {
  std::string cwd;
};
struct AcpListInstalledBinaries {};

using WsRequest = std::variant<EnvGetAll, EnvSet, EnvDelete, RunGit, InstallNpmPackage, DeleteDir,
                               ReadDirTree, ReadFileContent, WriteFileContent, ReadAgents,
                               AgentCreate, AgentUpdate, AgentDelete, AcpParseMdConfig, McpCount,
                               AcpRefinePrompt, EnsureVelkordromConfig, AcpListInstalledBinaries>;

// The variant's name ("EnvSet").
std::string request_op(const WsRequest& request);

struct WsResponse {
  enum class Kind { Ok, Err, Json, Text, Bool, Pong };

  Kind kind = Kind::Ok;
  // Err and Text: a string; Json: any value; Bool: a boolean; Ok, Pong: null.
  nlohmann::json value;

  static WsResponse ok() { return {Kind::Ok, nullptr}; }
  static WsResponse err(std::string message) { return {Kind::Err, std::move(message)}; }
  static WsResponse json(nlohmann::json v) { return {Kind::Json, std::move(v)}; }
  static WsResponse text(std::string s) { return {Kind::Text, std::move(s)}; }
  static WsResponse boolean(bool b) { return {Kind::Bool, b}; }
  static WsResponse pong() { return {Kind::Pong, nullptr}; }

  // The diagnostic form used in messages about a reply of an unexpected
  // kind: the kind, then the value in parentheses when the kind carries one
  // (`Ok`, `Text("x")`, `Json(Object {"a": Number(1)})`, `Bool(true)`).
  std::string debug() const;
};

}  // namespace velkor::proto
