/*
 * Checks how an agent's name becomes a runnable path, and how provider and model names are
 * rewritten for an agent. The lookup tests build their own folders and point PATH at known values,
 * so programs installed on the machine do not decide the result. The naming tests are tables of
 * input and expected output.
 */
#include "acp/agent_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace velkor::acp {
namespace {

using test::ScopedEnv;

namespace fs = std::filesystem;

void make_executable(const fs::path& p) {
  // The stream creates no folders, so without this the write would fail silently.
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  chmod(p.c_str(), 0755);
}

TEST(ResolveAgentCmd, PathFirstThenFallbackDirectories) {
  test::TempDir dir;
  make_executable(dir / "path/my-agent");
  ScopedEnv path("PATH", (dir / "path").string());
  ScopedEnv home("HOME", (dir / "home").string());
  // Unset so that the lookup uses the .nvm folder under HOME; a developer's own value would hide
  // it.
  ScopedEnv nvm("NVM_DIR", std::nullopt);
  EXPECT_EQ(resolve_agent_cmd("my-agent").value(), (dir / "path/my-agent").string());

  // Not on PATH: the user's ~/.local/bin entry is found even without the
  // execute bit; a node version directory comes after it.
  fs::create_directories(dir / "home/.local/bin");
  std::ofstream(dir / "home/.local/bin/other") << "x";
  make_executable(dir / "home/.nvm/versions/node/v20/bin/nvm-only");
  EXPECT_EQ(resolve_agent_cmd("other").value(), (dir / "home/.local/bin/other").string());
  EXPECT_EQ(resolve_agent_cmd("nvm-only").value(),
            (dir / "home/.nvm/versions/node/v20/bin/nvm-only").string());

  // A set NVM_DIR replaces ~/.nvm instead of adding to it: the binary found just above is now
  // missing.
  ScopedEnv nvm_set("NVM_DIR", (dir / "elsewhere").string());
  auto missing = resolve_agent_cmd("nvm-only");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Binary 'nvm-only' not found in PATH");
}

TEST(ResolveAgentCmd, NameWithSlashIsAPath) {
  test::TempDir dir;
  make_executable(dir / "bin/agent");
  // With nothing on PATH, success shows the name was used as a path.
  ScopedEnv path("PATH", "");
  EXPECT_EQ(resolve_agent_cmd((dir / "bin/agent").string()).value(), (dir / "bin/agent").string());
}

TEST(AgentCommand, DefaultArgs) {
  auto args = default_agent_args();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args["claude-agent-acp"], std::vector<std::string>{"--experimental-acp"});
}

TEST(AgentCommand, NormalizeProvider) {
  // Case is ignored, but the family name must stand alone or be followed by a hyphen: "claude-3"
  // matches, "claudex" does not. Unmatched names come back unchanged, capitals included.
  const std::pair<const char*, const char*> cases[] = {
      {"Claude", "anthropic"},   {"CLAUDE", "anthropic"},
      {"claude-3", "anthropic"}, {"claudex", "claudex"},
      {"Gemini-Pro", "google"},  {"gemini", "google"},
      {"OpenAI", "OpenAI"},      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_provider(in), out) << in;
}

TEST(AgentCommand, NormalizeModelForPiOnly) {
  // Unlike providers, models match by case, so "Claude-x" stays as it is, as does a name that
  // already has a slash.
  const std::pair<const char*, const char*> pi[] = {
      {"claude-sonnet-4", "anthropic/claude-sonnet-4"},
      {"gemini-2.5", "google/gemini-2.5"},
      {"gpt-5", "openai/gpt-5"},
      {"o4-mini", "openai/o4-mini"},
      {"o3", "openai/o3"},
      {"o1", "o1"},
      {"Claude-x", "Claude-x"},
      {"x/claude", "x/claude"},
      {"", ""},
  };
  for (auto [in, out] : pi) EXPECT_EQ(normalize_model_for_provider(in, "pi-acp"), out) << in;
  EXPECT_EQ(normalize_model_for_provider("claude-sonnet-4", "gemini"), "claude-sonnet-4");
  // The agent name is compared by case too, so "PI-ACP" gets no prefix.
  EXPECT_EQ(normalize_model_for_provider("gpt-5", "PI-ACP"), "gpt-5");
}

}  // namespace
}  // namespace velkor::acp
