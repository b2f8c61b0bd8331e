/*
 * Builds predefined, project and home directories in a temporary tree and checks which agent file
 * wins when they are read together. A listing goes through the predefined, project and global
 * agents in that order, and the first source to use an id keeps it, even if its own entry is not
 * shown. A lookup by name follows the same order but also finds agents that the listing hides. The
 * last test checks which files in these places may be read as a system prompt.
 */
#include "agents/sources.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "support/run_awaitable.h"

namespace velkor::agents {
namespace {

namespace fs = std::filesystem;
using test::agents_of;
using test::run_awaitable;
using test::ScopedEnv;
using test::TempDir;
using test::write_text_file;

// `extra` is inserted before the closing marker, so it must consist of whole lines, each with its
// line break.
std::string agent_file(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\n\nprompt of " + name;
}

// id → source of a listing, in listing order within each source.
std::vector<std::pair<std::string, std::string>> ids(const std::vector<AgentInfo>& agents) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : agents) out.emplace_back(a.id, a.source);
  // Sorted by id, so a comparison does not depend on the order in which the directory is read. A
  // test that cares about the order looks at the agents themselves.
  std::sort(out.begin(), out.end());
  return out;
}

// Members are initialised from top to bottom: root must come before the paths, and home before
// home_env. USERPROFILE is unset because it would take precedence over HOME as the place of the
// global agents.
struct Sources {
  TempDir root;
  fs::path predefined = root / "predefined";
  fs::path project = root / "project";
  fs::path home = root / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
};

TEST(ReadAgents, DuplicatesAcrossSourcesAndHiddenCoordinators) {
  Sources s;
  write_text_file(s.predefined / "shared.md", agent_file("Predefined shared"));
  // This one is hidden by its file name, the next one by its role. Both still claim their ids: the
  // project's co-ordinator.md and lead.md do not appear in their place.
  write_text_file(s.predefined / "co-ordinator.md", agent_file("C"));
  write_text_file(s.predefined / "lead.md", agent_file("Lead", "role: coordinator\n"));
  // None of these four is listed: another extension, an upper-case extension, an empty name before
  // the extension, and a directory. The directory still claims its id, so the project's dir.md is
  // left out as well.
  write_text_file(s.predefined / "notes.txt", "x");
  write_text_file(s.predefined / "UPPER.MD", agent_file("U"));
  write_text_file(s.predefined / ".md", agent_file("dot"));
  fs::create_directories(s.predefined / "dir.md");
  write_text_file(agents_of(s.project) / "shared.md", agent_file("Project shared"));
  write_text_file(agents_of(s.project) / "co-ordinator.md", agent_file("Project C"));
  write_text_file(agents_of(s.project) / "lead.md", agent_file("Project lead"));
  write_text_file(agents_of(s.project) / "dir.md", agent_file("Project dir"));
  write_text_file(agents_of(s.project) / "mine.md", agent_file("Mine"));
  write_text_file(agents_of(s.home) / "mine.md", agent_file("Global mine"));
  write_text_file(agents_of(s.home) / "shared.md", agent_file("Global shared"));
  write_text_file(agents_of(s.home) / "solo.md", agent_file("Solo"));

  auto agents = run_awaitable(read_agents_impl(s.project.string(), s.predefined)).value();
  EXPECT_EQ(ids(agents), (std::vector<std::pair<std::string, std::string>>{
                             {"mine", "project"}, {"shared", "predefined"}, {"solo", "global"}}));
  // Sources come in order: predefined, project, global.
  ASSERT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents[0].name, "Predefined shared");
  EXPECT_EQ(agents[1].name, "Mine");
  EXPECT_EQ(agents[2].name, "Solo");
  EXPECT_EQ(agents[0].system_prompt, "prompt of Predefined shared");
}

TEST(ReadAgents, ProjectThatIsThePredefinedDirectoryThroughASymlink) {
  Sources s;
  write_text_file(s.predefined / "a.md", agent_file("A"));
  fs::create_directories(s.project / ".claude");
  // Both sources now lead to the same files; the agent must appear once and keep the source that
  // is read first.
  fs::create_directory_symlink(s.predefined, agents_of(s.project));
  auto agents = run_awaitable(read_agents_impl(s.project.string(), s.predefined)).value();
  EXPECT_EQ(ids(agents), (std::vector<std::pair<std::string, std::string>>{{"a", "predefined"}}));

  // A predefined directory reached through a symlink is listed as well.
  fs::create_directory_symlink(s.predefined, s.root / "link");
  agents = run_awaitable(read_agents_impl("", s.root / "link")).value();
  EXPECT_EQ(ids(agents), (std::vector<std::pair<std::string, std::string>>{{"a", "predefined"}}));
}

TEST(ReadAgents, HomeAsProjectMissingPredefinedAndNoHome) {
  Sources s;
  write_text_file(agents_of(s.home) / "h.md", agent_file("H"));
  // The home directory is also the project, so h.md is reachable from two sources and is reported
  // under the earlier one. A missing predefined directory is not an error.
  auto agents = run_awaitable(read_agents_impl(s.home.string(), s.root / "missing")).value();
  EXPECT_EQ(ids(agents), (std::vector<std::pair<std::string, std::string>>{{"h", "project"}}));

  // USERPROFILE is already unset, so no global directory can be derived. The listing still
  // succeeds and is empty.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_TRUE(run_awaitable(read_agents_impl("", s.predefined)).value().empty());
}

TEST(GetInternalAgentAt, SourceOrderAndHiddenAgents) {
  Sources s;
  // Overrides the unset value from Sources for this test, so that both home variables point to
  // agents.
  ScopedEnv profile("USERPROFILE", (s.root / "profile").string());
  write_text_file(s.predefined / "co-ordinator.md", "---\nmodel: pre\nrole: coordinator\n---\n");
  write_text_file(agents_of(s.project) / "co-ordinator.md", "---\nmodel: proj\n---\n");
  write_text_file(agents_of(s.project) / "p.md", "---\nmodel: proj\n---\n");
  write_text_file(agents_of(s.root / "profile") / "g.md", "---\nmodel: profile\n---\n");
  write_text_file(agents_of(s.home) / "g.md", "---\nmodel: home\n---\n");
  write_text_file(agents_of(s.home) / "h.md", "---\nmodel: home\n---\n");

  // The role hides this agent from the listing but not from a lookup by name, and the predefined
  // file wins over the project's.
  EXPECT_EQ(get_internal_agent_at("co-ordinator", s.project.string(), s.predefined)->model, "pre");
  EXPECT_EQ(get_internal_agent_at("p", s.project.string(), s.predefined)->model, "proj");
  EXPECT_EQ(get_internal_agent_at("g", s.project.string(), s.predefined)->model, "profile");
  // An empty project means that no project directory is searched, so p is not found although its
  // file exists.
  auto missing = get_internal_agent_at("p", std::string(""), s.predefined);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Agent 'p' not found in any agents directory");
  // HOME is not a second try: while USERPROFILE is set, an agent that exists only under HOME stays
  // unknown. The block below unsets it and finds the same agent.
  EXPECT_FALSE(get_internal_agent_at("h", std::nullopt, s.predefined));
  {
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(get_internal_agent_at("h", std::nullopt, s.predefined)->model, "home");
  }
  // From the predefined directory this path leads to an existing p.md. The name is refused for its
  // form, with a message different from that of a missing agent.
  auto traversal = get_internal_agent_at("../project/.claude/agents/p", std::nullopt, s.predefined);
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error(), "Invalid agent name '../project/.claude/agents/p'");
}

TEST(SessionPromptFileRules, ProjectAndAgentsDirectoriesOnly) {
  Sources s;
  write_text_file(s.project / "docs/role.md", "project role");
  write_text_file(agents_of(s.home) / "role.md", "home agent role");
  // Only the agents directory below home is allowed, not home itself.
  write_text_file(s.home / ".bashrc", "not a prompt");
  write_text_file(s.predefined / "role.md", "predefined role");
  // One byte over the limit, in a directory that is otherwise allowed.
  write_text_file(s.project / "huge.md", std::string(kMaxSystemPromptFileBytes + 1, 'x'));
  auto rules = session_prompt_file_rules(s.project.string(), s.predefined);
  // Pairs a file with the prompt expected for its path. For a refused file that is the path text
  // itself, unread.
  const std::pair<fs::path, std::string> cases[] = {
      {s.project / "docs/role.md", "project role"},
      {agents_of(s.home) / "role.md", "home agent role"},
      {s.predefined / "role.md", "predefined role"},
      {s.home / ".bashrc", (s.home / ".bashrc").string()},
      {s.project / "huge.md", (s.project / "huge.md").string()},
  };
  for (const auto& [file, prompt] : cases)
    EXPECT_EQ(preprocess_system_prompt(file.string(), &rules), prompt) << file;
}

}  // namespace
}  // namespace velkor::agents
