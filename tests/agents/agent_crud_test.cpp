/*
 * Exercises creating, updating and deleting agent files on disk, mostly by comparing the exact
 * file text or error message. A test builds temporary project and home folders, runs one
 * operation's coroutine to its end and then looks at the files. The scope or source decides which
 * folder an operation works in, and the id, a slug of the name at creation, decides the file name.
 * Refusals are checked from both sides: the error that comes back and the files that must be
 * unchanged.
 */
#include "agents/agent_crud.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/sources.h"
#include "agents/storage.h"
#include "fixtures.h"
#include "support/run_awaitable.h"

namespace velkor::agents {
namespace {

namespace fs = std::filesystem;
using test::agents_of;
using test::read_text_file;
using test::run_awaitable;
using test::ScopedEnv;
using test::TempDir;
using test::write_text_file;

// Member order matters: the paths are built from `root`, and `home_env` needs `home`. Destruction
// runs the other way, so the environment is released before the temporary folder goes. USERPROFILE
// is unset so that a value from the machine running the tests cannot stand in for HOME.
struct Dirs {
  TempDir root;
  fs::path project = root / "project";
  fs::path home = root / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv profile_env{"USERPROFILE", std::nullopt};
  // Project paths name folders that exist.
  Dirs() { fs::create_directories(project); }
};

// Fills in only what the tests need. The system prompt stays unset, which the test on existing ids
// relies on to notice a replaced file.
proto::ops::AgentCreate create_args(const std::string& name, const fs::path& project,
                                    std::optional<std::string> scope) {
  proto::ops::AgentCreate a;
  a.name = name;
  a.model = "m";
  a.project_path = project.string();
  a.scope = std::move(scope);
  return a;
}

TEST(AgentCreate, ScopesAndResult) {
  Dirs d;
  // Without a scope the agent goes to the project, and the reply spells that out. `My Agent`
  // becomes the id `my-agent`, which is also the file name.
  auto made = run_awaitable(agent_create_impl(create_args("My Agent", d.project, std::nullopt)));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->dump(), R"({"id":"my-agent","name":"My Agent","scope":"project"})");
  EXPECT_TRUE(fs::exists(agents_of(d.project) / "my-agent.md"));

  made = run_awaitable(agent_create_impl(create_args("G", d.project, "global")));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["scope"], "global");
  EXPECT_TRUE(fs::exists(agents_of(d.home) / "g.md"));

  // `predefined` is echoed in the reply, but the file lands in the same project folder as one of
  // scope `project`.
  made = run_awaitable(agent_create_impl(create_args("P", d.project, "predefined")));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["scope"], "predefined");
  EXPECT_TRUE(fs::exists(agents_of(d.project) / "p.md"));

  {
    // Creation falls back to USERPROFILE when HOME is missing. The inner `no_profile` then hides
    // that too, leaving no folder to resolve, and the call must fail instead of choosing some
    // other place.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", (d.root / "profile").string());
    ASSERT_TRUE(run_awaitable(agent_create_impl(create_args("U", d.project, "global"))));
    EXPECT_TRUE(fs::exists(agents_of(d.root / "profile") / "u.md"));
    ScopedEnv no_profile("USERPROFILE", std::nullopt);
    auto failed = run_awaitable(agent_create_impl(create_args("U", d.project, "global")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "HOME / USERPROFILE not set — cannot resolve global agents dir");
  }
  // Dots leave nothing in the slug, so there would be no file name to use.
  auto empty = run_awaitable(agent_create_impl(create_args("...", d.project, std::nullopt)));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Agent name produces an empty slug");
}

// Sets the edited fields and leaves the others, such as `bin_name` and the tool lists, unset. What
// an update does with unset fields is what the rewrite test checks.
proto::ops::AgentUpdate update_args(const std::string& id, const std::string& source,
                                    const fs::path& project) {
  proto::ops::AgentUpdate a;
  a.id = id;
  a.source = source;
  a.name = "Renamed";
  a.description = "new description";
  a.model = "new-model";
  a.system_prompt = "New prompt.";
  a.project_path = project.string();
  return a;
}

TEST(AgentUpdate, RewritesEditedFieldsAndKeepsTheRest) {
  Dirs d;
  // The file mixes three kinds of keys: edited ones, ones an update knows but is not given here,
  // and `custom_key`, which must survive. It also holds a prompt twice, once as a key and once as
  // the body.
  write_text_file(agents_of(d.project) / "rev.md",
                  "---\nname: Reviewer\ndescription: old\nmodel: old-model\nbin_name: gemini\n"
                  "role: reviewer\nskills:\n- review\nallowed_tools:\n- Read\n- Grep\n"
                  "auto_approve_tools:\n- Read\nsystem_prompt: old line prompt\n"
                  "custom_key: kept\n---\n\nOld body.");
  ASSERT_TRUE(run_awaitable(agent_update_impl(update_args("rev", "project", d.project))));
  // Unset `bin_name` is removed, while the unset lists, `role` and `custom_key` keep their values
  // and order. The `system_prompt` key disappears because the new prompt is written as the body; a
  // leftover key would leave two prompts in one file.
  EXPECT_EQ(read_text_file(agents_of(d.project) / "rev.md"),
            "---\nname: Renamed\ndescription: new description\nmodel: new-model\n"
            "role: reviewer\nskills:\n- review\nallowed_tools:\n- Read\n- Grep\n"
            "auto_approve_tools:\n- Read\ncustom_key: kept\n---\n\nNew prompt.");
  // Reading the file back shows that the rewritten text still parses. The second path was never
  // created, so the project supplies the one agent.
  auto listed = run_awaitable(read_agents_impl(d.project.string(), d.root / "none")).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "rev");
  EXPECT_EQ(listed[0].name, "Renamed");
  EXPECT_EQ(listed[0].system_prompt, "New prompt.");
  EXPECT_EQ(listed[0].allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(listed[0].bin_name, std::nullopt);
}

TEST(AgentUpdateDelete, SourcesAndErrors) {
  Dirs d;
  auto missing = run_awaitable(agent_update_impl(update_args("nope", "project", d.project)));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Agent file not found: " + (agents_of(d.project) / "nope.md").string());
  // No file `x` exists, yet the error names the source: the source is judged before the file is
  // looked for.
  EXPECT_EQ(run_awaitable(agent_update_impl(update_args("x", "elsewhere", d.project))).error(),
            "Cannot update agent with source 'elsewhere'");
  EXPECT_EQ(run_awaitable(agent_delete_impl({"x", "predefined", d.project.string()})).error(),
            "Cannot delete agent with source 'predefined'");

  write_text_file(agents_of(d.home) / "g.md", "---\nname: G\n---\n");
  ASSERT_TRUE(run_awaitable(agent_update_impl(update_args("g", "global", d.project))));
  EXPECT_TRUE(read_text_file(agents_of(d.home) / "g.md").starts_with("---\nname: Renamed\n"));
  {
    // USERPROFILE points at the very home that holds `g.md`, and update and delete still fail.
    // Unlike creation, they take the global folder from HOME alone.
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", d.home.string());
    EXPECT_EQ(run_awaitable(agent_update_impl(update_args("g", "global", d.project))).error(),
              "HOME not set");
    EXPECT_EQ(run_awaitable(agent_delete_impl({"g", "global", d.project.string()})).error(),
              "HOME not set");
  }
  ASSERT_TRUE(run_awaitable(agent_delete_impl({"g", "global", d.project.string()})));
  EXPECT_FALSE(fs::exists(agents_of(d.home) / "g.md"));
  // Deleting is idempotent: a file that is already gone counts as success, whereas an update of a
  // missing file is an error.
  EXPECT_TRUE(
      run_awaitable(agent_delete_impl({"g", "global", d.project.string()})));  // already gone
}

TEST(AgentUpdateDelete, TraversalIdsAreRefused) {
  Dirs d;
  // The first id below would reach this file: two steps up from `.claude/agents` is the project
  // folder. The nested file is the target of `inner/x`, which stays inside the agents folder and
  // is refused all the same.
  write_text_file(d.project / "victim.md", "---\nname: V\n---\n");
  write_text_file(agents_of(d.project) / "inner" / "x.md", "---\nname: X\n---\n");
  // An id must be one plain file name. Separators of either kind, the two dot names and the empty
  // id are refused, even where the path would name no existing file.
  for (const char* id : {"../../victim", "inner/x", "..", ".", "", "a\\b"}) {
    auto update = run_awaitable(agent_update_impl(update_args(id, "project", d.project)));
    ASSERT_FALSE(update) << id;
    EXPECT_EQ(update.error(), std::string("Invalid agent id '") + id + "'");
    auto del = run_awaitable(agent_delete_impl({id, "project", d.project.string()}));
    ASSERT_FALSE(del) << id;
  }
  EXPECT_EQ(read_text_file(d.project / "victim.md"), "---\nname: V\n---\n");
  EXPECT_TRUE(fs::exists(agents_of(d.project) / "inner" / "x.md"));
}

TEST(AgentCreate, AnExistingIdIsNeverReplaced) {
  Dirs d;
  proto::ops::AgentCreate first = create_args("Reviewer", d.project, std::nullopt);
  first.system_prompt = "Hand-written prompt.";
  ASSERT_TRUE(run_awaitable(agent_create_impl(first)));
  const std::string kept = read_text_file(agents_of(d.project) / "reviewer.md");
  // Both names give the slug `reviewer`: the clash is decided by the id, not by the spelling of
  // the name. These calls carry no prompt, so an overwritten file would differ from `kept`.
  for (const char* name : {"reviewer!", "Reviewer"}) {
    auto again = run_awaitable(agent_create_impl(create_args(name, d.project, std::nullopt)));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error(), "An agent with id 'reviewer' already exists") << name;
  }
  EXPECT_EQ(read_text_file(agents_of(d.project) / "reviewer.md"), kept);
}

// A cloned repository may hold links in its agents folder, or make the
// folder (or ".claude") a link: nothing is written, replaced or removed
// through them, and what they point to is left as it was.
TEST(AgentFiles, LinksOutOfTheAgentsFolderAreRefused) {
  Dirs d;
  const fs::path outside = d.root / "outside";
  write_text_file(outside / "victim.txt", "victim");
  // Two copies of `a.md` are needed because the links below lead to different depths: a linked
  // `.claude` makes `outside/agents` the agents folder, while a linked agents folder makes it
  // `outside` itself.
  write_text_file(outside / "agents" / "a.md", "---\nname: A\n---\n");
  write_text_file(outside / "a.md", "---\nname: A\n---\n");

  // A link among the agent files.
  fs::create_directories(agents_of(d.project));
  // The target is relative to the folder of the link, so three steps up from
  // `project/.claude/agents` give the temporary root.
  fs::create_symlink("../../../outside/victim.txt", agents_of(d.project) / "linked.md");
  const std::string file_link = "Agent file " + (agents_of(d.project) / "linked.md").string() +
                                " is a symbolic link; agent files are never written or removed "
                                "through a link";
  EXPECT_EQ(run_awaitable(agent_update_impl(update_args("linked", "project", d.project))).error(),
            file_link);
  EXPECT_EQ(run_awaitable(agent_delete_impl({"linked", "project", d.project.string()})).error(),
            file_link);
  // For creation the link just occupies the id, so the answer is the ordinary clash and not the
  // link error.
  EXPECT_EQ(
      run_awaitable(agent_create_impl(create_args("Linked", d.project, std::nullopt))).error(),
      "An agent with id 'linked' already exists");
  EXPECT_TRUE(fs::is_symlink(agents_of(d.project) / "linked.md"));

  // The agents folder, or ".claude", is a link: in a project and at home.
  const fs::path linked_agents = d.root / "linked-agents";
  fs::create_directories(linked_agents / ".claude");
  fs::create_directory_symlink(outside, agents_of(linked_agents));
  const fs::path linked_claude = d.root / "linked-claude";
  fs::create_directories(linked_claude);
  fs::create_directory_symlink(outside, linked_claude / ".claude");
  fs::create_directories(d.home / ".claude");
  fs::create_directory_symlink(outside, agents_of(d.home));
  // In all three bases `a.md` can be reached through the link, so a refusal cannot be mistaken for
  // a missing file. The home case uses the scope `global`, which finds its folder through HOME.
  for (const fs::path& base : {linked_agents, linked_claude, d.home}) {
    const std::string folder_link = "Agents folder " + agents_of(base).string() +
                                    " leads through a symbolic link; agent files are never "
                                    "written or removed through a link";
    const std::string scope = base == d.home ? "global" : "project";
    auto made = run_awaitable(agent_create_impl(create_args("New", base, scope)));
    ASSERT_FALSE(made) << base;
    EXPECT_EQ(made.error(), folder_link);
    EXPECT_EQ(run_awaitable(agent_update_impl(update_args("a", scope, base))).error(), folder_link);
    EXPECT_EQ(run_awaitable(agent_delete_impl({"a", scope, base.string()})).error(), folder_link);
  }
  EXPECT_EQ(read_text_file(outside / "victim.txt"), "victim");
  EXPECT_EQ(read_text_file(outside / "a.md"), "---\nname: A\n---\n");
  EXPECT_EQ(read_text_file(outside / "agents" / "a.md"), "---\nname: A\n---\n");
  // `new.md` would appear in one of these two places if a create had followed a link.
  EXPECT_FALSE(fs::exists(outside / "new.md"));
  EXPECT_FALSE(fs::exists(outside / "agents" / "new.md"));
}

}  // namespace
}  // namespace velkor::agents
