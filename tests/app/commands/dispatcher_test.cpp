/*
 * Checks the command table built by build_command_registry: its names and kinds, how calls are
 * dispatched, how argument errors read and what shape replies have. Two expected tables drive the
 * broad tests, the full name list and the synchronous subset, with the remaining names counting as
 * asynchronous. Some tests go through Dispatch, which supplies managed state; others fill a
 * CommandCall by hand to control the executor or to leave state out. The fixture points HOME at a
 * temporary directory before each test body, and the expected store paths are built from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "app/app_test_env.h"
#include "app/command_invocation.h"
#include "app/commands/all_commands.h"
#include "base/command_registry.h"

namespace velkor::app {
namespace {

using nlohmann::json;
using test::Dispatch;
using test::ScopedEnv;
using test::TempDir;

// The whole IPC surface towards the user interface.
const std::vector<std::string> kAllCommands = {
    // application shell and local services
    "default_agent_args",
    "env_delete",
    "env_get_all",
    "env_set",
    "get_settings_store_path",
    "install_npm_package",
    "open_url",
    "read_dir_tree",
    "read_file_content",
    "remove_dir_all",
    "resolve_agent_cmd",
    "run_git",
    "write_file_content",
    // agent definitions and agent setup
    "acp_list_installed_binaries",
    "acp_parse_md_config",
    "acp_refine_prompt",
    "agent_create",
    "agent_delete",
    "agent_update",
    "ensure_velkordrom_config",
    "mcp_count",
    "read_agents",
    // remote connection and host setup
    "remote_clone_project",
    "remote_disconnect",
    "remote_is_connected",
    "remote_local_public_key",
    "remote_ping",
    "remote_set_github_pat",
    "remote_snapshot_plan_state",
    "remote_ssh_test",
    "remote_sync_credentials",
    "remote_use_local",
    "remote_use_remote",
    "remote_verify_existing",
    // agent sessions
    "acp_answer_permission",
    "acp_can_resume",
    "acp_cancel",
    "acp_find_latest_session",
    "acp_get_any_session_modes",
    "acp_get_session_meta",
    "acp_get_session_modes",
    "acp_initialize",
    "acp_is_active",
    "acp_list_sessions",
    "acp_load_session",
    "acp_on_agent_updated",
    "acp_send_prompt",
    "acp_set_config",
    "acp_set_mode",
    "acp_set_mode_all",
    "acp_set_session_model",
    "acp_shutdown",
    // interactive coordinator
    "acp_init_coordinator",
    "acp_read_last_turn",
    "acp_reset_orchestration",
    "acp_route_next",
    "acp_stop_orchestration",
    // workflow task runner
    "start_workflow_execution",
    // plan execution controller
    "cleanup_plan_artifacts",
    "merge_plan_to_base_cmd",
    "persist_phase_usage",
    "persist_plan_pr_status",
    // plan and workflow execution commands
    "create_plan_execution",
    "create_workflow_execution",
    "pause_all_tasks",
    "pause_plan_execution",
    "pause_task",
    "pause_workflow_execution",
    "persist_plan_status_cmd",
    "rerun_plan_execution_from_start",
    "resume_all_tasks",
    "resume_plan_execution",
    "resume_task",
    "resume_workflow_execution",
    "retry_task",
    "run_interactive_with_coordinator",
    "save_langfuse_session_id",
    "save_langfuse_state",
    "save_plan_session_id",
    "start_plan_execution",
    "stop_plan_execution",
    "stop_task",
    // execution views and transcripts
    "get_compact_agent_cards",
    "get_detailed_agent_workflow",
    "get_execution_status",
    "get_plan_execution_status",
    "get_task_agent_session",
    "get_task_overview",
    "read_agent_session_jsonl",
    // repository queries and pull requests
    "check_plan_pr_status",
    "create_plan_pr",
    "create_plan_pr_by_branches",
    "generate_pr_description",
    "git_ai_analyze_conflicts",
    "git_clone",
    "git_get_ahead_behind",
    "git_get_all_branches",
    "git_get_commit_graph",
    "git_get_commits",
    "git_get_conflict_versions",
    "git_get_diff_stats",
    "git_get_dirty_files",
    "git_get_worktrees",
    "git_init",
    "git_merge_base",
    "git_read_conflict_file",
    "git_repo_state",
    "git_resolve_conflict",
    "git_write_resolved_file",
    "list_git_branches",
    "merge_plan_branches",
    "select_git_branch",
    // terminal
    "pty_kill",
    "pty_resize",
    "pty_spawn",
    "pty_write",
};

// A name listed here must reply inside dispatch; a name absent from it is expected to be
// asynchronous. A new synchronous command therefore belongs in both this set and kAllCommands.
const std::set<std::string> kSync = {"open_url", "resolve_agent_cmd", "default_agent_args",
                                     "get_settings_store_path"};

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a Dispatch created there already finds the temporary HOME.
  void SetUp() override { env.set("HOME", home.path().string()); }
  // Declared before env, so it is destroyed after it: the directory still exists for as long as
  // env does.
  TempDir home;
  ScopedEnv env;
};

TEST_F(DispatcherTest, TableHoldsExactlyTheCommandSurface) {
  // The count guards the handwritten list itself, so adding or removing a command means changing
  // this number as well.
  ASSERT_EQ(kAllCommands.size(), 116u);
  auto registry = build_command_registry();
  std::vector<std::string> expected = kAllCommands;
  // kAllCommands is grouped by topic, while names() is expected in sorted order, so a copy is
  // sorted first. Comparing whole vectors then catches a missing name as well as an extra one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(registry.names(), expected);
  for (const auto& name : kAllCommands) {
    EXPECT_EQ(registry.kind(name),
              kSync.contains(name) ? base::CommandKind::sync : base::CommandKind::async)
        << name;
  }
}

TEST_F(DispatcherTest, EveryNameDispatchesAndRepliesOnce) {
  Dispatch d;
  // One Dispatch serves the whole loop, so whatever state a command leaves behind is there for the
  // commands after it.
  for (const auto& name : kAllCommands) {
    // No arguments: commands that need some answer with the argument error,
    // which is still a reply from the table.
    auto outcome = d.call(name);
    ASSERT_TRUE(outcome.handled) << name;
    // Nothing is asserted here about when asynchronous names reply; the next test settles that
    // with an executor that is not running.
    if (kSync.contains(name)) {
      EXPECT_TRUE(outcome.replied_before_return) << name;
    }
    // Every name of the table is served by a handler of its own.
    auto reply = outcome.get();
    // Success and ordinary errors both pass. The one reply refused is the placeholder text, for
    // example "pty_kill is not available yet".
    if (!reply) {
      EXPECT_NE(reply.error(), name + " is not available yet") << name;
    }
  }
}

TEST_F(DispatcherTest, AsynchronousCommandsRunOnlyOnTheRuntime) {
  // An executor that nobody runs: synchronous commands reply inside
  // dispatch, asynchronous ones only once the runtime runs their task.
  boost::asio::io_context idle;
  auto registry = build_command_registry();
  for (const auto& name : kAllCommands) {
    int replies = 0;
    base::CommandCall call;
    call.command = name;
    call.args = json::object();
    call.window = "main";
    call.reply = base::CommandReply([&](const Result<json>&) { ++replies; });
    // The state manager is empty and so are the arguments. A reply may well be an error, but it is
    // counted all the same, since this test looks at timing and not at content.
    call.state = std::make_shared<shell::StateManager>();
    call.executor = idle.get_executor();
    ASSERT_TRUE(registry.dispatch(std::move(call)));
    // The context has not been run at this point, so a count of 1 can only come from a reply made
    // within dispatch, and 0 shows that the asynchronous handler is still waiting for its
    // executor.
    EXPECT_EQ(replies, kSync.contains(name) ? 1 : 0) << name;
  }
  idle.run();
}

TEST_F(DispatcherTest, NearMissNamesAreNotFound) {
  Dispatch d;
  // The variants change case, separator, surrounding whitespace, length or prefix by a small step.
  // Lookup has to be an exact match: trimming or case folding in the registry would make some of
  // them resolve to open_url.
  for (const std::string name :
       {"Open_url", "OPEN_URL", "open_url ", " open_url", "open-url", "env-set", "open_ur",
        "open_urls", "", "plugin:open_url", "open_url\n"}) {
    // The argument is one open_url would accept by type, so a refusal can only be due to the name.
    auto outcome = d.call(name, {{"url", "http://example.com"}});
    EXPECT_FALSE(outcome.handled) << '"' << name << '"';
    EXPECT_FALSE(outcome.replied_before_return);
  }
}

TEST_F(DispatcherTest, FrameworkCallsWithUnknownNamesAreLeftUntouched) {
  auto registry = build_command_registry();
  shell::Invocation inv;
  inv.command = "Env_get_all";
  inv.args = {{"key", "value"}};
  inv.window = "main";
  // The name has to be looked up before anything is moved out of inv. Moving command or args first
  // and then returning false would leave them emptied, and the comparisons below would fail.
  EXPECT_FALSE(dispatch_invocation(registry, inv));
  // The framework still has the whole call to reject by name.
  EXPECT_EQ(inv.command, "Env_get_all");
  EXPECT_EQ(inv.args, json({{"key", "value"}}));
}

TEST_F(DispatcherTest, ArgumentErrorsComeBeforeTheBody) {
  Dispatch d;
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Each message names the parameter as the caller spells it, in camel case: sending bin_name
  // counts as not sending binName at all. A wrong element inside a sequence is reported under the
  // whole parameter, so the integer 1 in ["status", 1] is blamed on `args` with no index. Strings
  // are not coerced from other types, and null is a type error rather than a missing field.
  const std::vector<Case> cases = {
      {"open_url", json::object(),
       "invalid args `url` for command `open_url`: missing field `url`"},
      {"open_url",
       {{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"open_url",
       {{"url", nullptr}},
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"resolve_agent_cmd",
       {{"bin_name", "x"}},
       "invalid args `binName` for command `resolve_agent_cmd`: missing field `binName`"},
      {"env_set",
       {{"key", "K"}},
       "invalid args `value` for command `env_set`: missing field `value`"},
      {"env_set",
       {{"key", "K"}, {"value", true}},
       "invalid args `value` for command `env_set`: invalid type: boolean `true`, expected a "
       "string"},
      {"run_git",
       {{"args", "status"}, {"cwd", "/"}},
       "invalid args `args` for command `run_git`: invalid type: string \"status\", expected a "
       "sequence"},
      {"run_git",
       {{"args", {"status", 1}}, {"cwd", "/"}},
       "invalid args `args` for command `run_git`: invalid type: integer `1`, expected a string"},
      {"write_file_content",
       {{"path", "a"}, {"content", "x"}, {"allowedBase", 3}},
       "invalid args `allowedBase` for command `write_file_content`: invalid type: integer `3`, "
       "expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = d.run(c.command, c.args);
    // Stops the test before error() is read from a reply that succeeded.
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), c.error);
  }
  // The body of env_set never ran: no store was written.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velkor_drom" / "env.json"));
}

TEST_F(DispatcherTest, CommandsWithoutArgumentsIgnoreThoseGiven) {
  Dispatch d;
  // A false `url` would be a type error for open_url. Here it must pass unnoticed, because a
  // command without parameters has nothing to decode it into.
  auto reply = d.call("get_settings_store_path", {{"anything", 1}, {"url", false}});
  ASSERT_TRUE(reply.replied_before_return);
  ASSERT_TRUE(reply.get());
  EXPECT_EQ(*reply.get(), (home.path() / ".velkor_drom" / "settings.json").string());
  // Null arguments read as none.
  auto with_null = d.run("get_settings_store_path", nullptr);
  ASSERT_TRUE(with_null);
}

TEST_F(DispatcherTest, AgentExecutableLookupsAnswerWithTheirValues) {
  TempDir bin;
  test::write_script(bin.path(), "my-agent", "exit 0\n");
  // PATH is replaced, not extended, so the lookups below cannot be answered by tools installed on
  // the machine through its usual PATH.
  env.set("PATH", bin.path().string());
  // Points at a directory that is not created, so a Node version manager set up on the machine
  // cannot contribute executables either.
  env.set("NVM_DIR", (home.path() / "no-nvm").string());
  Dispatch d;

  auto found = d.call("resolve_agent_cmd", {{"binName", "my-agent"}});
  ASSERT_TRUE(found.replied_before_return);
  ASSERT_TRUE(found.get()) << found.get().error();
  EXPECT_EQ(*found.get(), (bin.path() / "my-agent").string());

  auto missing = d.run("resolve_agent_cmd", {{"binName", "no-such-agent-here"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Binary 'no-such-agent-here' not found in PATH");

  auto defaults = d.call("default_agent_args", {{"ignored", true}});
  ASSERT_TRUE(defaults.replied_before_return);
  ASSERT_TRUE(defaults.get()) << defaults.get().error();
  // The braces build an object with one key, whose value is an array holding a single string.
  EXPECT_EQ(*defaults.get(), json({{"claude-agent-acp", {"--experimental-acp"}}}));
}

// The keys of an object in the order the page receives them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& value) {
  // ordered_json iterates in insertion order, whereas plain json sorts its keys. Passing a reply
  // through plain json on the way here would lose the very order under test.
  std::vector<std::string> out;
  for (const auto& item : value.items()) out.push_back(item.key());
  return out;
}

TEST_F(DispatcherTest, RecordRepliesKeepTheirDeclaredKeyOrder) {
  using Keys = std::vector<std::string>;
  std::string project = (home.path() / "project").string();
  test::write_text(home.path() / ".ssh/id_ed25519.pub", "ssh-ed25519 AAAAC3Nz me@box\n");
  // Written before the first call because acp_parse_md_config reads this file further down.
  test::write_text(home.path() / "project/.claude/agents/writer.md",
                   "---\nname: Writer\nmodel: m\nprovider: p\n---\nWrite.");
  Dispatch d;

  auto made = d.run_ordered(
      "agent_create", {{"name", "Test Writer"}, {"model", "sonnet"}, {"projectPath", project}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(keys_of(*made), (Keys{"id", "name", "scope"}));

  auto listed = d.run_ordered("read_agents", {{"projectPath", project}});
  ASSERT_TRUE(listed) << listed.error();
  // Guards the [0] access below. Which agent comes first is not checked; the field order of one
  // record is enough.
  ASSERT_FALSE(listed->empty());
  EXPECT_EQ(keys_of((*listed)[0]),
            (Keys{"id", "name", "description", "model", "system_prompt", "source", "allowed_tools",
                  "auto_approve_tools", "system_prompt_mode", "bin_name", "provider", "web_search",
                  "skills"}));

  auto config =
      d.run_ordered("acp_parse_md_config",
                    {{"path", (home.path() / "project/.claude/agents/writer.md").string()}});
  ASSERT_TRUE(config) << config.error();
  // Key casing belongs to each record: this reply uses camel case (allowedTools, webSearch), while
  // read_agents uses snake case (allowed_tools, web_search). Making the two uniform would change
  // what the page receives.
  EXPECT_EQ(keys_of(*config),
            (Keys{"systemPrompt", "allowedTools", "autoApproveTools", "provider", "webSearch"}));

  auto key = d.run_ordered("remote_local_public_key");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(keys_of(*key), (Keys{"public_key", "path", "generated"}));

  // Generic values still reach the page with their keys sorted.
  ASSERT_TRUE(d.run("env_set", {{"key", "B"}, {"value", "2"}}));
  // A is stored after B on purpose: insertion order would give B first, so seeing A first in the
  // dump proves that the keys were sorted.
  ASSERT_TRUE(d.run("env_set", {{"key", "A"}, {"value", "1"}}));
  auto env = d.run_ordered("env_get_all");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->dump(), R"({"A":"1","B":"2"})");
}

TEST_F(DispatcherTest, BackToBackCallsAreAcceptedAtOnce) {
  Dispatch d;
  auto first = d.call("env_set", {{"key", "A"}, {"value", "1"}});
  // Issued before the first reply is collected, so the two writes may be pending together.
  auto second = d.call("env_set", {{"key", "B"}, {"value", "2"}});
  ASSERT_TRUE(first.handled);
  ASSERT_TRUE(second.handled);
  EXPECT_EQ(*first.get(), json(nullptr));
  EXPECT_EQ(*second.get(), json(nullptr));
  // Both entries must survive. If each call loaded the store, added its key and saved without
  // regard to the other, one of them could be lost here.
  EXPECT_EQ(*d.run("env_get_all"), json({{"A", "1"}, {"B", "2"}}));
}

TEST_F(DispatcherTest, AFailingHandlerStillRepliesOnce) {
  base::CommandRegistry registry;
  registry.add_sync("boom_sync", [](const base::CommandCall&) -> Result<json> {
    throw std::runtime_error("sync boom");
  });
  registry.add_async("boom_async",
                     [](const base::CommandCall&) -> boost::asio::awaitable<Result<json>> {
                       throw std::runtime_error("async boom");
                       // Never reached, but its presence makes the lambda a coroutine. Without it
                       // the exception would leave the plain function call itself, instead of
                       // being raised while the awaitable is run.
                       co_return json(nullptr);
                     });
  auto nothing = [](const base::CommandCall&) -> boost::asio::awaitable<Result<json>> {
    co_return json(nullptr);
  };
  // Names are unique across both kinds: an asynchronous handler cannot take a name that a
  // synchronous one holds. The rejected attempt must also leave the first handler in place, as
  // boom_sync still answers "sync boom" below.
  EXPECT_THROW(registry.add_async("boom_sync", nothing), std::logic_error);
  boost::asio::io_context io;
  std::vector<Result<json>> replies;
  for (std::string name : {"boom_sync", "boom_async"}) {
    base::CommandCall call;
    call.command = name;
    call.reply = base::CommandReply([&](const Result<json>& r) { replies.push_back(r); });
    call.executor = io.get_executor();
    // An exception in a handler must not escape from dispatch. The call still counts as handled,
    // and the exception's text becomes the error of the reply.
    ASSERT_TRUE(registry.dispatch(std::move(call)));
  }
  // boom_sync has replied during dispatch, while boom_async needs the context to run. That fixes
  // the order of the replies: index 0 is synchronous and index 1 asynchronous.
  io.run();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].error(), "sync boom");
  EXPECT_EQ(replies[1].error(), "async boom");
}

TEST_F(DispatcherTest, ProjectCommandsNeedTheirManagedState) {
  auto registry = build_command_registry();
  boost::asio::io_context io;
  // Starts empty, so a call that never replied can be told apart from one that replied with an
  // error.
  std::optional<Result<json>> reply;
  base::CommandCall call;
  call.command = "env_get_all";
  call.reply = base::CommandReply([&](const Result<json>& r) { reply = r; });
  // Nothing is registered with this manager, unlike in Dispatch, which manages the project state
  // and the client in its constructor.
  call.state = std::make_shared<shell::StateManager>();
  call.executor = io.get_executor();
  // Missing state does not make the call unhandled: dispatch still returns true, and the problem
  // is reported through the reply once the context has run.
  ASSERT_TRUE(registry.dispatch(std::move(call)));
  io.run();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(), "state not managed: ActiveProjectState");
}

}  // namespace
}  // namespace velkor::app
