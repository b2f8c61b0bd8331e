// Session metadata, MCP configuration and transcript usage: the pure parts
// of a session's set-up.
#include <fstream>

#include <gtest/gtest.h>

#include "acp/mcp.h"
#include "acp/session_meta.h"
#include "acp/transcript_location.h"
#include "acp/transcript_usage.h"
#include "support/temp_dir.h"

namespace velkor::acp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the values that set up a session without starting an agent: the metadata JSON built from
// prompt and tool lists, the MCP server table merged from two config files, the test for internal
// session keys, and token usage read back from a transcript. The metadata and key tests pass plain
// arguments and compare results. The MCP and transcript tests first write real files under a
// temporary home or project, because the loaders find their input by path, so the files must exist
// before the load calls.
TEST(SessionMeta, SystemPromptForms) {
  auto replace =
      build_session_meta("claude-agent-acp", "/w", "\n  Be brief. \n", std::nullopt, {}, {});
  EXPECT_EQ(replace,
            (json{{"systemPrompt",
                   "Be brief.\n\n# Environment\n- Primary working directory: /w\n- You MUST "
                   "work within this directory. Do not ask the user which directory to use.\n"}}));
  auto append = build_session_meta("cline", "/w", " Be brief. ", "append", {}, {});
  EXPECT_EQ(append, (json{{"systemPrompt", {{"append", "Be brief."}}}}));
  // Mode matching is case-sensitive: "Append" isn't "append", so the prompt takes the replacing
  // form, a plain string with the environment section.
  auto capital = build_session_meta("auggie", "/w", "x", "Append", {"Read"}, {});
  EXPECT_TRUE(capital["systemPrompt"].get<std::string>().ends_with(
      "- Available tools: Read\n- You may ONLY use the tools listed above."));
  EXPECT_FALSE(
      build_session_meta("gemini", "/w", "x", std::nullopt, {}, {}).contains("systemPrompt"));
  EXPECT_TRUE(build_session_meta("gemini", "/w", "x", std::nullopt, {}, {}).empty());
}

TEST(SessionMeta, ToolRestrictions) {
  // Tool names match without regard to case. "Read" passes because "read" is in the tool list,
  // while "Bash" isn't in it and drops out of allowedTools.
  auto meta = build_session_meta("gemini", "/w", std::nullopt, std::nullopt, {"read", "grep"},
                                 {"Read", "Bash"});
  const auto& options = meta["claudeCode"]["options"];
  EXPECT_EQ(options["tools"], (json{"read", "grep"}));
  EXPECT_EQ(options["allowedTools"], (json{"Read"}));
  // The deny list is the known tools minus the listed ones: 19 known, less read and grep, leaves
  // 17.
  EXPECT_EQ(options["disallowedTools"].size(), 17u);
  EXPECT_EQ(options["disallowedTools"][0], "Bash");

  // With nothing left to deny the key is left out, yet allowedTools stays as an empty array.
  auto all = build_session_meta("x", "/w", std::nullopt, std::nullopt, known_tools(), {});
  EXPECT_FALSE(all["claudeCode"]["options"].contains("disallowedTools"));
  EXPECT_EQ(all["claudeCode"]["options"]["allowedTools"], json::array());
  // An MCP tool name matches no known tool, so all 19 are denied.
  auto mcp_only = build_session_meta("x", "/w", std::nullopt, std::nullopt, {"mcp__x"}, {});
  EXPECT_EQ(mcp_only["claudeCode"]["options"]["disallowedTools"].size(), 19u);
}

TEST(McpServers, MergeFilterAndConvert) {
  test::TempHome home;
  test::TempDir project;
  fs::create_directories(home.path() / ".velkor_drom");
  std::ofstream(home.path() / ".velkor_drom" / "mcp_servers.json") << R"({"mcpServers": {
      "shared": {"command": "global-cmd", "args": ["a"]},
      "web": {"type": "http", "url": "https://x", "headers": {"A": "1", "B": 2}},
      "_comment": "ignored", "thing_example": {"command": "x"}}})";
  fs::create_directories(project / ".velkor_drom");
  // The project file holds a bare table, without the "mcpServers" wrapper. Its "shared" entry
  // replaces the global one whole, and "bad" is dropped for having no command.
  std::ofstream(project / ".velkor_drom" / "mcp_servers.json") << R"({
      "shared": {"command": "project-cmd", "args": [1, "b"], "env": {"K": "v", "N": 3}},
      "bad": {"type": "stdio"},
      "events": {"type": "sse", "url": "https://e"}})";
  auto servers = load_mcp_servers(project.path().string());
  std::map<std::string, json> by_name;
  for (auto& s : servers) by_name[s["name"]] = s;
  ASSERT_EQ(by_name.size(), 3u);
  // Non-string values are skipped, not converted: the argument 1 and the env value 3 are gone.
  EXPECT_EQ(by_name["shared"], (json{{"name", "shared"},
                                     {"command", "project-cmd"},
                                     {"args", {"b"}},
                                     {"env", {{{"name", "K"}, {"value", "v"}}}}}));
  EXPECT_EQ(by_name["web"]["headers"], (json{{{"name", "A"}, {"value", "1"}}}));
  EXPECT_EQ(by_name["events"]["type"], "sse");
  EXPECT_EQ(count_mcp_servers(project.path().string()), 3u);

  // A top-level object whose "mcpServers" is not an object is the table.
  std::ofstream(project / ".velkor_drom" / "mcp_servers.json") << R"({"mcpServers": []})";
  EXPECT_EQ(load_file(project / ".velkor_drom" / "mcp_servers.json").count("mcpServers"), 1u);
  EXPECT_TRUE(load_file(project / "missing.json").empty());
}

TEST(McpServers, InternalSessionKeys) {
  // The "main:" prefix is optional for the co-ordinator and "__internal-" keys, but "__internal-"
  // must start what follows it, so "main:x__internal-" is not internal.
  const std::pair<const char*, bool> cases[] = {
      {"main:co-ordinator", true},    {"co-ordinator", true},
      {"main:interactive-x", true},   {"main:__internal-refiner-1", true},
      {"__internal-refiner-1", true}, {"main:agent-1", false},
      {"main:x__internal-", false},   {"workflow-1:task", false},
  };
  for (auto [key, internal] : cases) EXPECT_EQ(is_internal_session_key(key), internal) << key;
}

TEST(TranscriptUsage, LastQualifyingLineWins) {
  test::TempHome home;
  unsetenv("USERPROFILE");
  // Separators and underscores each become one dash, so different paths can share a folder name.
  EXPECT_EQ(transcript_folder_name("/home/dev/my_app"), "-home-dev-my-app");
  EXPECT_EQ(transcript_folder_name("C:\\work\\x"), "C--work-x");
  auto dir = home.path() / ".claude" / "projects" / transcript_folder_name("/w/p");
  fs::create_directories(dir);
  // Read from the end, the cut-off line doesn't parse and the third counts zero tokens, since 12.0
  // is not an integer. The second wins with 10 + 5 = 15, despite its CRLF ending.
  std::ofstream(dir / "s1.jsonl")
      << R"({"usage": {"input_tokens": 100, "cost": 0.25}})"
         "\n"
      << R"({"message": {"usage": {"input_tokens": 10, "output_tokens": 5}}})"
         "\r\n"
      << R"({"message": {"usage": {"cache_read_input_tokens": 0, "input_tokens": 12.0}}})"
         "\n"
      << R"({"message": {"usage": {"input_tok)";
  auto usage = read_last_usage_from_jsonl("/w/p", "s1");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->used, 15u);
  // No transcript line gives a window size, so this is the default.
  EXPECT_EQ(usage->size, 200000u);
  // The cost on the first line is not carried over to the line that won.
  EXPECT_FALSE(usage->cost_amount);

  std::ofstream(dir / "s2.jsonl") << R"({"usage": {"input_tokens": 100, "cost": 0.25}})"
                                     "\n";
  auto top = read_last_usage_from_jsonl("/w/p", "s2");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->cost_amount, 0.25);
  EXPECT_EQ(top->cost_currency, "USD");
  EXPECT_FALSE(read_last_usage_from_jsonl("/w/p", "missing"));
}

}  // namespace
}  // namespace velkor::acp
