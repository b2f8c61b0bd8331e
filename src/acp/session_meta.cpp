/*
 * Builds the metadata object for an agent session from its prompt and tool lists, and holds the
 * text helpers that other session code shares, such as the blank test behind `is_given`. The
 * prompt part depends on the agent executable, the tool part on the allowed list alone. Both are
 * left out when their input is missing, so the result can be an empty object.
 */
#include "acp/session_meta.h"

#include <cstdio>
#include <set>

#include "util/text_case.h"
#include "util/utf8.h"

namespace velkor::acp {

using nlohmann::json;

const std::vector<std::string>& known_tools() {
  static const std::vector<std::string> tools = {"Bash",
                                                 "Read",
                                                 "Write",
                                                 "Edit",
                                                 "MultiEdit",
                                                 "Glob",
                                                 "Grep",
                                                 "WebSearch",
                                                 "WebFetch",
                                                 "Agent",
                                                 "Task",
                                                 "TodoWrite",
                                                 "NotebookRead",
                                                 "NotebookEdit",
                                                 "ExitPlanMode",
                                                 "EnterPlanMode",
                                                 "AskUserQuestion",
                                                 "TaskOutput",
                                                 "TaskStop"};
  return tools;
}

std::string trim_text(const std::string& text) {
  return std::string(trim_unicode(lossy_utf8(text)));
}

bool is_given(const std::optional<std::string>& value) {
  return value && !trim_text(*value).empty();
}

std::string lower_text(const std::string& text) { return unicode_lower(text); }

namespace {

// Used for the log lines only. The item Read appears as "Read", or as String("Read") with
// `rust_string` set.
std::string quoted_list(const std::vector<std::string>& items, bool rust_string) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += rust_string ? "String(" + json(items[i]).dump() + ")" : json(items[i]).dump();
  }
  return out + "]";
}

}  // namespace

json build_session_meta(const std::string& bin, const std::string& cwd,
                        const std::optional<std::string>& system_prompt,
                        const std::optional<std::string>& system_prompt_mode,
                        const std::vector<std::string>& allowed_tools,
                        const std::vector<std::string>& auto_approve_tools) {
  json meta = json::object();
  const bool takes_prompt =
      bin == "claude-agent-acp" || bin == "cline" || bin == "auggie" || bin == "qodercli";
  if (takes_prompt && is_given(system_prompt)) {
    const std::string prompt = trim_text(*system_prompt);
    // Append mode sends just the trimmed prompt, wrapped in an object. Any other mode, or none,
    // sends one string that also states the working directory and, when there are any, the allowed
    // tools.
    if (system_prompt_mode && *system_prompt_mode == "append") {
      meta["systemPrompt"] = json{{"append", prompt}};
    } else {
      std::string tools_line;
      if (!allowed_tools.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < allowed_tools.size(); ++i) {
          if (i) joined += ", ";
          joined += allowed_tools[i];
        }
        tools_line =
            "- Available tools: " + joined + "\n- You may ONLY use the tools listed above.";
      }
      meta["systemPrompt"] = prompt + "\n\n# Environment\n- Primary working directory: " + cwd +
                             "\n- You MUST work within this directory. Do not ask the user which "
                             "directory to use.\n" +
                             tools_line;
    }
  }
  std::printf("[ACP-DEBUG] allowed_tools input: %s\n", quoted_list(allowed_tools, false).c_str());
  std::printf("[ACP-DEBUG] auto_approve_tools input: %s\n",
              quoted_list(auto_approve_tools, false).c_str());
  // An empty allowed list means no restriction is sent: `claudeCode` is absent, and the
  // auto-approve list is dropped with it.
  if (!allowed_tools.empty()) {
    std::set<std::string> allowed;
    for (const auto& t : allowed_tools) allowed.insert(lower_text(t));
    std::vector<std::string> disallowed, approved;
    // Names are compared in lower case. With ["bash", "Read"] allowed, the other 17 of the 19
    // known tools are disallowed, in the table's order and spelling. An allowed name outside the
    // table is still sent in `tools`.
    for (const auto& t : known_tools()) {
      if (!allowed.count(lower_text(t))) disallowed.push_back(t);
    }
    for (const auto& t : auto_approve_tools) {
      // Approval cannot widen the allowed set: with ["Read"] allowed, auto-approving ["Write",
      // "read"] leaves ["read"], in the caller's spelling.
      if (allowed.count(lower_text(t))) approved.push_back(t);
    }
    std::printf("[ACP-DEBUG] tools sent to binary: %s\n", quoted_list(allowed_tools, true).c_str());
    std::printf("[ACP-DEBUG] disallowed sent to binary: %s\n",
                quoted_list(disallowed, true).c_str());
    json options = {{"tools", allowed_tools}, {"allowedTools", approved}};
    if (!disallowed.empty()) options["disallowedTools"] = disallowed;
    meta["claudeCode"] = json{{"options", options}};
  }
  std::fflush(stdout);
  return meta;
}

}  // namespace velkor::acp
