#include "acp/agent_env.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "acp/prompt_files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "util/atomic_file.h"
#include "util/cancel.h"
#include "util/process.h"

namespace velkor::acp {
namespace {

namespace fs = std::filesystem;

struct EnvFixture {
  test::TempHome home;
  test::TempDir project;

  ProcessSpec prepare(const std::string& bin, std::optional<std::string> model,
                      std::optional<std::string> provider, std::optional<std::string> prompt,
                      const std::string& key = "main:agent") {
    ProcessSpec spec;
    spec.argv = {"/bin/" + bin};
    prepare_agent_command(spec, {bin, project.path().string(), key, model, provider, prompt});
    return spec;
  }
};

TEST(AgentEnv, PerKindArgumentsVariablesAndFiles) {
  EnvFixture f;
  auto gemini = f.prepare("gemini", "gemini-pro", std::nullopt, "Be brief.");
  EXPECT_EQ(gemini.argv, (std::vector<std::string>{"/bin/gemini", "--model", "gemini-pro"}));
  EXPECT_EQ(gemini.env.at("ANTHROPIC_MODEL"), "gemini-pro");
  EXPECT_EQ(read_file(f.project / "GEMINI.md").value(), "Be brief.");

  auto blank = f.prepare("gemini", " ", std::nullopt, "  ");
  EXPECT_EQ(blank.argv.size(), 1u);
  EXPECT_EQ(blank.env.count("ANTHROPIC_MODEL"), 0u);

  auto pi = f.prepare("pi-acp", "claude-sonnet-4", std::nullopt, "Role");
  EXPECT_EQ(pi.env.at("ANTHROPIC_MODEL"), "anthropic/claude-sonnet-4");
  EXPECT_EQ(read_file(f.project / ".pi/SYSTEM.md").value(), "Role");

  auto goose = f.prepare("goose", "m", "Claude", "Hints");
  EXPECT_EQ(goose.env.at("GOOSE_PROVIDER"), "Claude");
  EXPECT_EQ(goose.env.at("GOOSE_MODEL"), "m");
  EXPECT_EQ(goose.env.at("GOOSE_MOIM_MESSAGE_TEXT"), "Hints");
  EXPECT_EQ(read_file(f.project / ".goosehints").value(), "Hints");

  auto kiro = f.prepare("kiro-cli", std::nullopt, std::nullopt, "Agent", "main:reviewer::2");
  EXPECT_EQ(kiro.argv, (std::vector<std::string>{"/bin/kiro-cli", "--agent", "main:reviewer"}));
  EXPECT_EQ(read_file(f.project / ".kiro/agents/main:reviewer.md").value(), "Agent");
  // A key that cannot be one file name writes nothing, the argument stays.
  auto odd = f.prepare("kiro-cli", std::nullopt, std::nullopt, "Agent", "../x::1");
  EXPECT_EQ(odd.argv.back(), "../x");
  EXPECT_FALSE(fs::exists(f.project / ".kiro/x.md"));
}

TEST(AgentEnv, EnvJsonEntriesAndPath) {
  EnvFixture f;
  fs::create_directories(f.home.path() / ".velkor_drom");
  std::ofstream(f.home.path() / ".velkor_drom/env.json")
      << R"({"PATH": "/custom/bin", "ANTHROPIC_MODEL": "from-file", "API_KEY": "k"})";
  auto spec = f.prepare("claude-agent-acp", "opus", std::nullopt, std::nullopt);
  EXPECT_EQ(spec.env.at("PATH"), "/custom/bin");
  EXPECT_EQ(spec.env.at("API_KEY"), "k");
  EXPECT_EQ(spec.env.at("ANTHROPIC_MODEL"), "opus");
}

// An agent's git works on the folder the agent is put in, whatever
// repository our own environment names (an exported GIT_DIR, a dotfiles
// set-up's work tree, an index, a namespace); the user's other git settings
// reach it, and a repository variable the user set for agents in env.json
// is set on purpose and kept.
TEST(AgentEnv, AgentsGitWorksOnItsOwnFolderWhateverOurEnvironmentNames) {
  test::TempHome home;
  test::TempGitRepo project;
  project.commit_file("mine.txt", "mine\n", "first");
  test::TempGitRepo other;
  other.commit_file("theirs.txt", "theirs\n", "other's first");
  const fs::path other_git = other.path() / ".git";

  test::ScopedEnv env;
  env.set("GIT_DIR", other_git.string());
  env.set("GIT_WORK_TREE", other.path().string());
  env.set("GIT_INDEX_FILE", (other_git / "index").string());
  env.set("GIT_OBJECT_DIRECTORY", (other_git / "objects").string());
  env.set("GIT_NAMESPACE", "elsewhere");
  env.set("GIT_AUTHOR_NAME", "The User");

  // What git, started with the agent's environment in the agent's folder,
  // takes as its repository, and the variables it sees.
  auto asked_in_project = [&] {
    ProcessSpec spec;
    spec.argv = {"/bin/claude-agent-acp"};
    prepare_agent_command(spec, {"claude-agent-acp", project.path().string(), "main:agent",
                                 std::nullopt, std::nullopt, std::nullopt});
    spec.argv = {"sh", "-c",
                 "git rev-parse --show-toplevel && git ls-files && "
                 "echo \"${GIT_AUTHOR_NAME-none} ${GIT_NAMESPACE-none}\""};
    spec.cwd = project.path().string();
    auto run = run_process_sync(spec, std::chrono::minutes(1), CancelToken::never());
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().reason);
    return run ? run->out : std::string();
  };
  EXPECT_EQ(asked_in_project(),
            fs::canonical(project.path()).string() + "\nmine.txt\nThe User none\n");

  // The user's own choice for agents stands.
  fs::create_directories(home.path() / ".velkor_drom");
  std::ofstream(home.path() / ".velkor_drom/env.json")
      << nlohmann::json{{"GIT_DIR", other_git.string()}, {"GIT_NAMESPACE", "chosen"}};
  EXPECT_EQ(asked_in_project(),
            fs::canonical(project.path()).string() + "\ntheirs.txt\nThe User chosen\n");
}

TEST(AgentEnv, WebSearchServersArePinned) {
  unsetenv("BRAVE_API_KEY");
  EXPECT_EQ(web_search_server("brave"),
            (nlohmann::json{{"name", "brave-search"},
                            {"command", "npx"},
                            {"args", {"-y", "@modelcontextprotocol/server-brave-search@0.6.2"}},
                            {"env", {{{"name", "BRAVE_API_KEY"}, {"value", ""}}}}}));
  EXPECT_EQ(web_search_server("tavily")["args"][1], "tavily-mcp@0.2.22");
  // Any other value, a near-miss spelling of a known one included, is the
  // fetch server, run by an exact release.
  for (const char* other : {"fetch", " brave", "Brave"}) {
    EXPECT_EQ(web_search_server(other),
              (nlohmann::json{{"name", "fetch"},
                              {"command", "uvx"},
                              {"args", nlohmann::json::array({"mcp-server-fetch==2025.4.7"})},
                              {"env", nlohmann::json::array()}}))
        << other;
  }
}

TEST(PromptFiles, ForeignFilesAreKeptAsBackups) {
  test::TempHome home;
  test::TempDir project;
  const auto file = project / "GEMINI.md";
  const ProjectFile place{project.path(), "GEMINI.md"};
  std::ofstream(file) << "the user's own notes";
  ASSERT_TRUE(write_prompt_file(place, "first"));
  EXPECT_EQ(read_file(file).value(), "first");
  EXPECT_EQ(read_file(project / "GEMINI.md.velkor-backup").value(), "the user's own notes");

  // Our own earlier file is replaced without a backup.
  ASSERT_TRUE(write_prompt_file(place, "second"));
  EXPECT_EQ(read_file(file).value(), "second");
  EXPECT_FALSE(fs::exists(project / "GEMINI.md.velkor-backup.1"));

  // Changed by the user since: kept again, under the next free name.
  std::ofstream(file) << "edited by hand";
  ASSERT_TRUE(write_prompt_file(place, "third"));
  EXPECT_EQ(read_file(project / "GEMINI.md.velkor-backup.1").value(), "edited by hand");

  // A link at the name is foreign: moved aside itself, never followed to
  // read or write; a link on the way to the file is refused.
  test::TempDir outside;
  const auto key = outside / "id_secret";
  std::ofstream(key) << "PRIVATE KEY";
  fs::remove(file);
  fs::create_symlink(key, file);
  ASSERT_TRUE(write_prompt_file(place, "fourth"));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_file(file).value(), "fourth");
  EXPECT_TRUE(fs::is_symlink(project / "GEMINI.md.velkor-backup.2"));
  fs::create_directory_symlink(outside.path(), project / ".pi");
  EXPECT_FALSE(write_prompt_file({project.path(), fs::path(".pi") / "SYSTEM.md"}, "pi"));
  EXPECT_FALSE(fs::exists(outside / "SYSTEM.md"));
  EXPECT_EQ(read_file(key).value(), "PRIVATE KEY");

  for (const char* bad : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_FALSE(is_plain_component(bad)) << bad;
  EXPECT_TRUE(is_plain_component("main:reviewer"));
}

}  // namespace
}  // namespace velkor::acp
