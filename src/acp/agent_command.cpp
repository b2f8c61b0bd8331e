/*
 * Finds an agent's program on disk and maps provider and model names to the form an agent takes.
 * The lookup tries the search path first, then a candidate list built in a fixed order, where the
 * first existing entry wins. The name functions hand back input they do not recognise unchanged.
 */
#include "acp/agent_command.h"

#include <filesystem>
#include <system_error>

#include "base/env_text.h"
#include "util/utf8.h"
#include "util/which.h"

namespace velkor::acp {

namespace fs = std::filesystem;

namespace {

// Leaves bytes outside A to Z alone, so UTF-8 text survives and no locale matters.
std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<std::string> resolve_agent_cmd(const std::string& name) {
  if (auto found = find_executable(name)) return lossy_utf8(*found);

  const std::string home = base::env_text("HOME").value_or("");
  std::vector<std::string> candidates = {
      "/opt/homebrew/bin/" + name,       "/usr/local/bin/" + name,
      home + "/.npm-global/bin/" + name, home + "/.local/bin/" + name,
      home + "/Library/pnpm/" + name,
  };
  const std::string nvm = base::env_text("NVM_DIR").value_or(home + "/.nvm");
  std::error_code ec;
  // With the error_code overload a missing directory adds no candidates instead of throwing.
  // Entries come in no specified order, so among several node versions that hold the program any
  // may win.
  fs::directory_iterator it(fs::path(nvm) / "versions" / "node", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      candidates.push_back(lossy_utf8((it->path() / "bin" / name).string()));
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code exists_ec;
    if (fs::exists(fs::path(candidate), exists_ec)) return candidate;
  }
  return Err("Binary '" + name + "' not found in PATH");
}

std::map<std::string, std::vector<std::string>> default_agent_args() {
  return {{"claude-agent-acp", {"--experimental-acp"}}};
}

std::string normalize_provider(const std::string& provider) {
  // Only ASCII letters can lower-case into "claude" or "gemini".
  const std::string lower = ascii_lower(provider);
  // "Claude-x" gives "anthropic"; "claudette" has no hyphen after the name and comes back as
  // given.
  if (lower == "claude" || lower.starts_with("claude-")) return "anthropic";
  if (lower == "gemini" || lower.starts_with("gemini-")) return "google";
  return provider;
}

std::string normalize_model_for_provider(const std::string& model, const std::string& bin_name) {
  // A slash means a provider is already in front. Matching below is case-sensitive: "o3-mini"
  // becomes "openai/o3-mini".
  if (bin_name != "pi-acp" || model.empty() || model.find('/') != std::string::npos) return model;
  if (model.starts_with("claude")) return "anthropic/" + model;
  if (model.starts_with("gemini")) return "google/" + model;
  if (model.starts_with("gpt") || model.starts_with("o3") || model.starts_with("o4")) {
    return "openai/" + model;
  }
  return model;
}

}  // namespace velkor::acp
