// Finding an agent program and shaping what it is given: the executable's
// path, its default arguments, and provider and model names in the form a
// particular agent program expects. Stateless; callable from any thread.
// Only `resolve_agent_cmd` touches the environment and the file system.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/result.h"

namespace velkor::acp {

// The path of the agent executable `name`: first as a shell would find it
// on PATH (a name holding "/" is taken as a path), then the first existing
// entry of the per-user and system install directories (Homebrew, npm,
// pnpm, node versions under NVM_DIR). Fails with "Binary '<name>' not found
// in PATH".
Result<std::string> resolve_agent_cmd(const std::string& name);

// Executable name → its default arguments.
std::map<std::string, std::vector<std::string>> default_agent_args();

// "claude", "claude-…" → "anthropic"; "gemini", "gemini-…" → "google"
// (compared without regard to case); anything else unchanged.
std::string normalize_provider(const std::string& provider);

// For "pi-acp" only: a bare model name gets its provider in front
// ("anthropic/claude-…", "google/gemini-…", "openai/gpt-…", "openai/o3…").
std::string normalize_model_for_provider(const std::string& model, const std::string& bin_name);

}  // namespace velkor::acp
