/*
 * Fills in the process spec for one agent launch and builds the description of a web-search
 * server. Preparation works in layers: the search path, the removals and the user's entries, the
 * model variable, then a branch on the executable's name. A later write to the same variable
 * replaces an earlier one, so this order decides which source wins. System prompts reach the
 * agents handled here through files under the working folder, and goose through a variable as
 * well.
 */
#include "acp/agent_env.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "acp/agent_command.h"
#include "acp/prompt_files.h"
#include "acp/session_meta.h"
#include "base/env_store.h"
#include "base/repository_variables.h"
#include "util/logging.h"

namespace velkor::acp {

namespace {

// Puts npm's per-user folders in front of PATH, leaving out one whose text PATH already contains.
// With PATH "C:\bin" and only APPDATA "C:\A" set, the result is "C:\A\npm;C:\bin".
std::string agent_path() {
  const char* path = std::getenv("PATH");
  std::string base = path ? path : "";
  std::vector<std::string> candidates;
  if (const char* appdata = std::getenv("APPDATA"))
    candidates.push_back(std::string(appdata) + "\\npm");
  if (const char* profile = std::getenv("USERPROFILE")) {
    candidates.push_back(std::string(profile) + "\\AppData\\Roaming\\npm");
    candidates.push_back(std::string(profile) + "\\npm-global");
  }
  std::string prefix;
  for (const auto& c : candidates) {
    if (base.find(c) != std::string::npos) continue;
    prefix += c + ";";
  }
  return prefix + base;
}

}  // namespace

nlohmann::json web_search_server(const std::string& web_search) {
  using nlohmann::json;
  // getenv returns null for an unset variable, and a std::string must not be built from null; the
  // server entry then carries an empty value.
  auto env_value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (web_search == "brave") {
    return json{{"name", "brave-search"},
                {"command", "npx"},
                {"args", {"-y", "@modelcontextprotocol/server-brave-search@0.6.2"}},
                {"env", {{{"name", "BRAVE_API_KEY"}, {"value", env_value("BRAVE_API_KEY")}}}}};
  }
  if (web_search == "tavily") {
    return json{{"name", "tavily-search"},
                {"command", "npx"},
                {"args", {"-y", "tavily-mcp@0.2.22"}},
                {"env", {{{"name", "TAVILY_API_KEY"}, {"value", env_value("TAVILY_API_KEY")}}}}};
  }
  // Pinned: an unpinned name would fetch whatever is newest at each launch.
  return json{{"name", "fetch"},
              {"command", "uvx"},
              {"args", json::array({"mcp-server-fetch==2025.4.7"})},
              {"env", json::array()}};
}

void prepare_agent_command(ProcessSpec& spec, const AgentCommandSettings& s) {
  spec.env["PATH"] = agent_path();
  // The agent's git works on the folder it is put in, not on a repository
  // our own environment names; a variable the user set for agents in
  // env.json is set on purpose and wins over the removal.
  for (std::string& name : base::repository_variables_left_out()) {
    spec.env_remove.push_back(std::move(name));
  }
  // Comes after the search path is set, so a PATH among the user's entries replaces it. A model or
  // provider given in the settings is written later and replaces an entry of the same name.
  for (auto& [k, v] : base::load_env()) spec.env[k] = v;
  if (is_given(s.model))
    spec.env["ANTHROPIC_MODEL"] = normalize_model_for_provider(*s.model, s.bin);

  const bool prompt = is_given(s.system_prompt);
  const std::filesystem::path cwd(s.cwd);
  if (s.bin == "gemini") {
    if (is_given(s.model)) {
      spec.argv.push_back("--model");
      spec.argv.push_back(*s.model);
    }
    if (prompt) write_prompt_file({cwd, "GEMINI.md"}, *s.system_prompt);
  } else if (s.bin == "pi-acp") {
    if (prompt)
      write_prompt_file({cwd, std::filesystem::path(".pi") / "SYSTEM.md"}, *s.system_prompt);
  } else if (s.bin == "goose") {
    if (is_given(s.provider)) spec.env["GOOSE_PROVIDER"] = *s.provider;
    if (is_given(s.model)) spec.env["GOOSE_MODEL"] = *s.model;
    if (prompt) {
      write_prompt_file({cwd, ".goosehints"}, *s.system_prompt);
      spec.env["GOOSE_MOIM_MESSAGE_TEXT"] = *s.system_prompt;
    }
  } else if (s.bin == "kiro-cli") {
    // A key such as "flow::7" names the agent "flow"; a key without "::" is used whole.
    auto sep = s.session_key.find("::");
    const std::string name =
        sep == std::string::npos ? s.session_key : s.session_key.substr(0, sep);
    if (prompt) {
      // The name becomes a file name: only one plain path component.
      if (is_plain_component(name)) {
        write_prompt_file({cwd, std::filesystem::path(".kiro") / "agents" / (name + ".md")},
                          *s.system_prompt);
      } else {
        log::logger("ACP").warn("not writing a kiro agent file for the session key '{}'",
                                s.session_key);
      }
    }
    // Passed with or without a prompt, and also when the name was refused as a file name above.
    spec.argv.push_back("--agent");
    spec.argv.push_back(name);
  }
}

}  // namespace velkor::acp
