// The nine agent commands through the dispatcher: local bodies on temporary
// agent directories, the remote branch on the daemon executable, and how
// replies of every kind are read (a daemon stand-in).
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "agents/sources.h"
#include "app/app_test_env.h"
#include "base/command_registry.h"
#include "proto/messages.h"
#include "support/real_daemon.h"
#include "support/remote_window.h"

namespace velkor::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using proto::WsResponse;
using test::Dispatch;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// HOME in a temporary folder, with a project folder beside it.
struct LocalAgentHome {
  // Declared first because the project path is built from it; it is also destroyed last, after the
  // environment has been released.
  TempDir dir;
  ScopedEnv env;
  std::string project = (dir / "project").string();
  LocalAgentHome() {
    // The home folder is named but not created, so the tests start with no global agents and no
    // global server file.
    env.set("HOME", (dir / "home").string());
    fs::create_directories(project);
  }
};

// An agent record as the daemon sends it, but for its `skills`.
json daemon_agent_without_skills() {
  return {{"id", "a"},
          {"name", "A"},
          {"description", ""},
          {"model", ""},
          {"system_prompt", ""},
          {"source", "global"},
          {"allowed_tools", json::array()},
          {"auto_approve_tools", json::array()}};
}

// Stands in for the daemon at the level of the client's call handler: it records each request and
// answers with whatever `reply` holds at that moment. A test sets `reply` before it runs a
// command.
struct FakeDaemon {
  std::mutex mutex;
  std::vector<proto::WsRequest> requests;
  // A result and not a bare response, so that a test can also play a call that fails before any
  // response arrives.
  Result<WsResponse> reply = WsResponse::ok();

  void attach(Dispatch& d) {
    // The handler captures `this`, so no command may be sent through the dispatcher once this
    // object is gone.
    d.client->set_call_handler(
        [this](proto::WsRequest request) -> boost::asio::awaitable<Result<WsResponse>> {
          // The lock covers both recording the request and copying the reply. The coroutine has no
          // suspension point while holding it, and since the reply is copied, one value serves
          // several calls.
          std::lock_guard lock(mutex);
          requests.push_back(std::move(request));
          co_return reply;
        });
  }
};

TEST(AgentCommands, LocalCreateListUpdateDelete) {
  LocalAgentHome home;
  Dispatch d;

  // An explicit `null` description is accepted like an absent one. The scope is left out and comes
  // back as `project`.
  auto made = d.run("agent_create", {{"name", "Test Writer"},
                                     {"model", "sonnet"},
                                     {"projectPath", home.project},
                                     {"description", nullptr},
                                     {"systemPrompt", "Write tests."}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, json({{"id", "test-writer"}, {"name", "Test Writer"}, {"scope", "project"}}));

  auto listed = d.run("read_agents", {{"projectPath", home.project}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], "test-writer");
  EXPECT_EQ((*listed)[0]["source"], "project");
  // The prompt was written as the body of the file and is listed as a field of the record.
  EXPECT_EQ((*listed)[0]["system_prompt"], "Write tests.");
  EXPECT_TRUE((*listed)[0]["bin_name"].is_null());

  // Neither a description nor a system prompt is sent with this update.
  auto updated = d.run("agent_update", {{"id", "test-writer"},
                                        {"source", "project"},
                                        {"name", "Renamed"},
                                        {"model", "opus"},
                                        {"projectPath", home.project},
                                        {"binName", "gemini"}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated, json(nullptr));
  // Without a prompt in the update the old body is dropped, so the file ends at the closing `---`
  // with no newline after it. This is also the text parsed next.
  EXPECT_EQ(read_text(home.dir / "project/.claude/agents/test-writer.md"),
            "---\nname: Renamed\nmodel: opus\nbin_name: gemini\n---");

  auto parsed = d.run("acp_parse_md_config",
                      {{"path", (home.dir / "project/.claude/agents/test-writer.md").string()}});
  ASSERT_TRUE(parsed) << parsed.error();
  // A file without a body gives a `null` prompt, not an empty string.
  EXPECT_TRUE((*parsed)["systemPrompt"].is_null());

  EXPECT_EQ(*d.run("agent_delete",
                   {{"id", "test-writer"}, {"source", "project"}, {"projectPath", home.project}}),
            json(nullptr));
  EXPECT_EQ(*d.run("read_agents", {{"projectPath", home.project}}), json::array());

  // The reply tells whether this call created the configuration: `true` the first time, `false`
  // once it is there. The second call must not be an error.
  EXPECT_EQ(*d.run("ensure_velkordrom_config", {{"cwd", home.project}}), json(true));
  EXPECT_EQ(*d.run("ensure_velkordrom_config", {{"cwd", home.project}}), json(false));

  // The refusal of path-like ids reaches the page with its wording unchanged.
  auto traversal =
      d.run("agent_delete", {{"id", "../x"}, {"source", "project"}, {"projectPath", home.project}});
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error(), "Invalid agent id '../x'");

  // A missing argument is caught while the arguments are read, and the message names both the
  // argument and the command.
  auto missing_arg = d.run("agent_create", {{"name", "x"}, {"projectPath", home.project}});
  ASSERT_FALSE(missing_arg);
  EXPECT_EQ(missing_arg.error(),
            "invalid args `model` for command `agent_create`: missing field `model`");

  // Input of nothing but white space counts as empty. The refusal comes at once, so this needs no
  // agent program to be installed.
  auto empty_input = d.run("acp_refine_prompt", {{"input", " \n "}, {"projectPath", ""}});
  ASSERT_FALSE(empty_input);
  EXPECT_EQ(empty_input.error(), "input is empty");
}

// Local mcp_count: the global and the project server files, merged by name;
// invalid entries and commented-out names do not count.
TEST(AgentCommands, LocalMcpCountMergesGlobalAndProjectServers) {
  LocalAgentHome home;
  Dispatch d;

  // With neither file present the count is 0, not an error.
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", home.project}}), json(0));

  // This file wraps its servers in `mcpServers`, whereas the project file below lists them at the
  // top level. Both layouts have to count.
  write_text(
      home.dir / "home/.velkor_drom/mcp_servers.json",
      R"({"mcpServers": {"shared": {"command": "a"}, "global": {"type": "sse", "url": "u"}}})");
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", home.project}}), json(2));

  write_text(home.dir / "project/.velkor_drom/mcp_servers.json",
             R"({"shared": {"type": "http", "url": "v"}, "own": {"command": "b"},
                 "_note": {"command": "c"}, "demo_example": {"command": "d"},
                 "broken": {"type": "stdio"}})");
  // The three are `shared`, `global` and `own`. `shared` is in both files but counts once, `_note`
  // and `demo_example` count as commented out, and `broken` is a stdio server without a command.
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", home.project}}), json(3));
}

// A cloned project may hold links where the system reads at fixed names:
// its agents folder aimed at another folder, an agent file at a key, its
// MCP servers at a file elsewhere. Nothing is read through them; the
// listing and the count hold only what lies in the project itself.
TEST(AgentCommands, LinksInAProjectAreNotFollowed) {
  LocalAgentHome home;
  Dispatch d;
  const fs::path outside = home.dir / "outside";
  // The targets are well-formed agent files on purpose: if a link were followed, they would show
  // up in the listing instead of being dropped as unreadable.
  write_text(outside / "agents/stranger.md", "---\nname: Stranger\n---\nfrom outside");
  write_text(outside / "id_secret", "---\nname: Secret\n---\nPRIVATE KEY");
  write_text(home.dir / "home/.velkor_drom/mcp_servers.json", R"({"mine": {"command": "a"}})");
  const fs::path linked = home.dir / "linked";
  fs::create_directories(linked / ".claude");
  // This links the whole agents folder; the link made further down sits as a single file beside a
  // real agent. The two cases need separate checks, since a listing could guard the folder and
  // still open the file.
  fs::create_directory_symlink(outside / "agents", linked / ".claude/agents");
  fs::create_directories(linked / ".velkor_drom");
  write_text(outside / "servers.json", R"({"planted": {"command": "b"}})");
  fs::create_symlink(outside / "servers.json", linked / ".velkor_drom/mcp_servers.json");
  // A real file next to the linked one shows that a link is skipped by itself and does not empty
  // the listing.
  write_text(home.dir / "project/.claude/agents/own.md", "---\nname: Own\n---\nmine");
  fs::create_symlink(outside / "id_secret", home.dir / "project/.claude/agents/secret.md");

  auto from_linked = d.run("read_agents", {{"projectPath", linked.string()}});
  ASSERT_TRUE(from_linked) << from_linked.error();
  // A linked folder yields an empty list and not an error.
  EXPECT_EQ(*from_linked, json::array()) << from_linked->dump();
  auto from_project = d.run("read_agents", {{"projectPath", home.project}});
  ASSERT_TRUE(from_project) << from_project.error();
  ASSERT_EQ(from_project->size(), 1u) << from_project->dump();
  EXPECT_EQ((*from_project)[0]["id"], "own");
  // Only the user's own servers count.
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", linked.string()}}), json(1));
  // This project has no server file, so the 1 is `mine` from the home folder. The linked project
  // gives the same number; with `planted` it would have been 2.
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", home.project}}), json(1));

  // The lookup of one agent by name, for the agents the system runs.
  EXPECT_TRUE(get_internal_agent_at("own", home.project, home.dir / "none"));
  // The lookup has its own path to the files, so a link hidden from the listing must be refused
  // here as well. The last argument names a folder that does not exist, which leaves the project
  // as the only source.
  EXPECT_FALSE(get_internal_agent_at("secret", home.project, home.dir / "none"));
  EXPECT_FALSE(get_internal_agent_at("stranger", linked.string(), home.dir / "none"));
}

// On the daemon executable, the project paths of a remote window name the
// host's folders: files appear and go under the translated paths, global
// agents in the host's HOME.
TEST(AgentCommands, RemoteRequestsWorkUnderTranslatedPaths) {
  // Gives this process a home of its own, apart from the daemon's, so that a global file can be
  // seen to land on the right side.
  test::TempHome home;
  TempDir root;
  test::DaemonProcess daemon;
  Dispatch d;
  // Maps `/local/p` to the temporary root. `/local/p/sub` therefore means `root/sub`, and the
  // tests look for the files there.
  test::RemoteWindow window(d, daemon, {"/local/p", root.path().string()});
  const fs::path project_agents = root / "sub/.claude/agents";
  // Only the project folder is made; the first create has to add `.claude/agents` itself.
  fs::create_directories(root / "sub");

  EXPECT_EQ(*d.run("read_agents", {{"projectPath", "/local/p/sub"}}), json::array());
  EXPECT_EQ(
      *d.run("agent_create", {{"name", "X"}, {"model", "m"}, {"projectPath", "/local/p/sub"}}),
      json({{"id", "x"}, {"name", "X"}, {"scope", "project"}}));
  // Reading the translated path directly proves where the daemon wrote, which the reply alone does
  // not show.
  EXPECT_EQ(read_text(project_agents / "x.md"), "---\nname: X\nmodel: m\n---");
  EXPECT_EQ(*d.run("agent_update", {{"id", "x"},
                                    {"source", "project"},
                                    {"name", "X"},
                                    {"model", "m2"},
                                    {"projectPath", "/local/p/sub"}}),
            json(nullptr));
  EXPECT_EQ(read_text(project_agents / "x.md"), "---\nname: X\nmodel: m2\n---");
  auto listed = d.run("read_agents", {{"projectPath", "/local/p/sub"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["source"], "project");
  EXPECT_EQ((*listed)[0]["model"], "m2");

  // The same name is allowed again because ids clash only within one folder: `x` now exists as a
  // project agent and as a global one.
  EXPECT_EQ(
      *d.run("agent_create",
             {{"name", "X"}, {"model", "m"}, {"projectPath", "/local/p/sub"}, {"scope", "global"}}),
      json({{"id", "x"}, {"name", "X"}, {"scope", "global"}}));
  EXPECT_TRUE(fs::exists(daemon.home() / ".claude/agents/x.md"));
  // The local home must stay untouched: a global agent made from a remote window belongs to the
  // host.
  EXPECT_FALSE(fs::exists(home.path() / ".claude/agents/x.md"));
  EXPECT_EQ(
      *d.run("agent_delete", {{"id", "x"}, {"source", "global"}, {"projectPath", "/local/p/sub"}}),
      json(nullptr));
  EXPECT_FALSE(fs::exists(daemon.home() / ".claude/agents/x.md"));
  // Deleting the global `x` leaves the project agent with the same id in place, so the source and
  // not just the id picks the file.
  EXPECT_TRUE(fs::exists(project_agents / "x.md"));

  EXPECT_EQ(*d.run("ensure_velkordrom_config", {{"cwd", "/local/p"}}), json(true));
  EXPECT_TRUE(fs::exists(root / ".velkor_drom/mcp_servers.json"));
  // Replaces the generated configuration with two valid servers, so the count of 2 must come from
  // the host's file.
  write_text(root / ".velkor_drom/mcp_servers.json",
             R"({"a": {"command": "a"}, "b": {"type": "sse", "url": "u"}})");
  EXPECT_EQ(*d.run("mcp_count", {{"cwd", "/local/p"}}), json(2));
  // Here the path names a file and not a project folder, and it has to be translated as well.
  auto parsed = d.run("acp_parse_md_config", {{"path", "/local/p/sub/.claude/agents/x.md"}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE((*parsed)["systemPrompt"].is_null());
}

// The refiner's input goes as typed; running it needs an agent, so a
// recording stand-in shows what was sent.
TEST(AgentCommands, RemoteRefineSendsTheInputAsTyped) {
  Dispatch d;
  FakeDaemon daemon;
  daemon.attach(d);
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  daemon.reply = WsResponse::json({{"description", "d"}});
  EXPECT_EQ(*d.run("acp_refine_prompt", {{"input", " keep spaces "}, {"projectPath", "  "}}),
            json({{"description", "d"}}));
  // The handler fills `requests` under this mutex, so the test takes it too before reading them.
  std::lock_guard lock(daemon.mutex);
  ASSERT_EQ(daemon.requests.size(), 1u);
  const auto& refine = std::get<proto::ops::AcpRefinePrompt>(daemon.requests[0].op);
  // The blanks around the text survive. The empty-input check must not send a trimmed copy in
  // place of what was typed.
  EXPECT_EQ(refine.input, " keep spaces ");
  // A blank project path lies outside the mapped project, so it is sent on without being
  // translated or trimmed.
  EXPECT_EQ(refine.project_path, "  ");
}

// The daemon's answers arrive as generic JSON (keys sorted); the records
// still reach the page in their declared key order.
TEST(AgentCommands, RemoteRecordsReachThePageInTheirDeclaredOrder) {
  Dispatch d;
  FakeDaemon daemon;
  daemon.attach(d);
  d.projects->set_remote("main", {"/local/p", "/srv/p"});

  // This object type sorts its keys, so the reply travels with `allowedTools` first whatever order
  // is written here.
  daemon.reply = WsResponse::json({{"systemPrompt", "Be brief."},
                                   {"allowedTools", json::array()},
                                   {"autoApproveTools", {"Read"}},
                                   {"provider", "p"},
                                   {"webSearch", nullptr}});
  // The ordered variant is needed for this check: a reply held in the sorting type would lose the
  // order before it could be compared.
  auto config = d.run_ordered("acp_parse_md_config", {{"path", "/local/p/a.md"}});
  ASSERT_TRUE(config) << config.error();
  // `systemPrompt` leads again, which shows that the reply was read into a record and written anew
  // instead of being passed through.
  EXPECT_EQ(config->dump(),
            R"({"systemPrompt":"Be brief.","allowedTools":[],"autoApproveTools":["Read"],)"
            R"("provider":"p","webSearch":null})");

  // The agent lacks `provider`, `web_search`, `bin_name` and `system_prompt_mode`; the text for
  // the page gains them as `null`.
  json agent = daemon_agent_without_skills();
  agent["skills"] = json::array();
  daemon.reply = WsResponse::json(json::array({agent}));
  auto listed = d.run_ordered("read_agents", {{"projectPath", "/local/p"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->dump(),
            R"([{"id":"a","name":"A","description":"","model":"","system_prompt":"",)"
            R"("source":"global","allowed_tools":[],"auto_approve_tools":[],)"
            R"("system_prompt_mode":null,"bin_name":null,"provider":null,"web_search":null,)"
            R"("skills":[]}])");
}

// The daemon executable serves these requests with the same handlers: each
// reply read back from it reaches the page as the same bytes as the local
// reply.
TEST(AgentCommands, DaemonRepliesReachThePageAsTheLocalOnes) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  // NVM_DIR and PATH point into the temporary folder so that programs installed on the test
  // machine do not slip into the list of binaries.
  env.set("NVM_DIR", (dir / "nvm").string());
  env.set("PATH", (dir / "bin").string());
  // Two small scripts pose as installed agents. They give `acp_list_installed_binaries` something
  // to report on both sides.
  for (const char* name : {"gemini", "claude-agent-acp"})
    test::write_script(dir / "bin", name, "exit 0\n");
  const std::string project = (dir / "project").string();
  fs::create_directories(project);
  const std::string agent_file = project + "/.claude/agents/test-writer.md";
  // The host sees the same HOME and programs as this process.
  test::DaemonProcessOptions same_host;
  // The daemon is a separate process with its own environment, so the settings made above are
  // handed to it explicitly. With a different home or PATH the two sides could rightly differ.
  same_host.home = dir / "home";
  same_host.env = {{"NVM_DIR", (dir / "nvm").string()}, {"PATH", (dir / "bin").string()}};
  test::DaemonProcess daemon(same_host);

  // Both dispatchers work on the same files: one runs the commands itself, the other reaches the
  // same project through the daemon as `/local/p`.
  Dispatch local;
  Dispatch remote;
  test::RemoteWindow window(remote, daemon, {"/local/p", project});
  // Turns a result into one string, so that errors and values are compared alike. The ordered type
  // keeps the key order, which makes this a comparison of bytes and not only of content.
  auto dump = [](const Result<nlohmann::ordered_json>& reply) {
    return reply ? reply->dump() : "error: " + reply.error();
  };

  // Created through the daemon and later read by both sides, so the listing and the parsed file
  // have real content to compare.
  auto made = remote.run_ordered("agent_create", {{"name", "Test Writer"},
                                                  {"model", "sonnet"},
                                                  {"projectPath", "/local/p"},
                                                  {"systemPrompt", "Write tests."},
                                                  {"provider", "p"}});
  EXPECT_EQ(dump(made), R"({"id":"test-writer","name":"Test Writer","scope":"project"})");

  // The two argument sets name the same thing, once by its real path and once by its path in the
  // remote window.
  struct Case {
    std::string command;
    json local_args;
    json remote_args;
  };
  for (const Case& c : {
           Case{"read_agents", {{"projectPath", project}}, {{"projectPath", "/local/p"}}},
           Case{"acp_parse_md_config",
                {{"path", agent_file}},
                {{"path", "/local/p/.claude/agents/test-writer.md"}}},
           Case{"acp_list_installed_binaries", json::object(), json::object()},
           Case{"mcp_count", {{"cwd", project}}, {{"cwd", "/local/p"}}},
       }) {
    std::string here = dump(local.run_ordered(c.command, c.local_args));
    // Guards the comparison below: two equal errors or two empty lists would match and prove
    // nothing about the records.
    EXPECT_FALSE(here.starts_with("error") || here == "[]") << c.command << ": " << here;
    EXPECT_EQ(dump(remote.run_ordered(c.command, c.remote_args)), here) << c.command;
  }

  // The daemon creates the file, so the local call that follows finds it and answers `false`. The
  // order of the two lines decides which one says `true`.
  EXPECT_EQ(dump(remote.run_ordered("ensure_velkordrom_config", {{"cwd", "/local/p"}})), "true");
  EXPECT_EQ(dump(local.run_ordered("ensure_velkordrom_config", {{"cwd", project}})), "false");
  EXPECT_EQ(dump(remote.run_ordered("agent_update", {{"id", "test-writer"},
                                                     {"source", "project"},
                                                     {"name", "Renamed"},
                                                     {"model", "opus"},
                                                     {"projectPath", "/local/p"}})),
            "null");
  EXPECT_EQ(dump(remote.run_ordered(
                "agent_delete",
                {{"id", "test-writer"}, {"source", "project"}, {"projectPath", "/local/p"}})),
            "null");
  // The local listing is empty after the remote delete, which confirms that the file itself is
  // gone.
  EXPECT_EQ(dump(local.run_ordered("read_agents", {{"projectPath", project}})), "[]");
  // Errors keep their wording too: the local command gives the same message for blank input.
  EXPECT_EQ(dump(remote.run_ordered("acp_refine_prompt", {{"input", " "}, {"projectPath", ""}})),
            "error: input is empty");
}

TEST(AgentCommands, RemoteReplyErrors) {
  Dispatch d;
  FakeDaemon daemon;
  daemon.attach(d);
  d.projects->set_remote("main", {"/local/p", "/srv/p"});
  const json agent_without_skills = daemon_agent_without_skills();
  // The copy differs from the first agent only in having `skills`. It still lacks `provider`,
  // which is optional, so this one must be accepted.
  json agent_without_provider = agent_without_skills;
  agent_without_provider["skills"] = json::array();

  // One row plays one reply to one command. Rows fail in three ways: the call or the daemon
  // reports an error, the kind of reply is not the one the command expects, or the kind is right
  // but its JSON does not fit.
  struct Case {
    std::string command;
    json args;
    Result<WsResponse> reply;
    std::string error;  // empty: success
  };
  const json project = {{"projectPath", "/local/p"}};
  const json create = {{"name", "X"}, {"model", "m"}, {"projectPath", "/local/p"}};
  // The kind of reply counts, not just its value: `true` sent as JSON is refused where a boolean
  // reply is expected, and a JSON `null` does not pass for the plain acknowledgement of a delete.
  // Nor are values converted, so the string `"3"` is no count.
  for (const Case& c : {
           Case{"agent_create", create, WsResponse::ok(), "unexpected agent_create response: Ok"},
           Case{"agent_create", create, WsResponse::error("disk full"), "disk full"},
           Case{"agent_create", create, Err("not connected"), "not connected"},
           Case{"read_agents", project, WsResponse::json(json::array({agent_without_skills})),
                "missing field `skills`"},
           Case{"read_agents", project, WsResponse::json(json::array({agent_without_provider})),
                ""},
           Case{"read_agents", project, WsResponse::text("x"),
                "unexpected read_agents response: Text(\"x\")"},
           Case{"mcp_count",
                {{"cwd", "/local/p"}},
                WsResponse::json("3"),
                "invalid type: string \"3\", expected usize"},
           Case{"acp_parse_md_config",
                {{"path", "/local/p/a.md"}},
                WsResponse::boolean(true),
                "unexpected acp_parse_md_config response: Bool(true)"},
           Case{"acp_list_installed_binaries", json::object(), WsResponse::json(json::object()),
                "invalid type: map, expected a sequence"},
           Case{"acp_list_installed_binaries", json::object(), WsResponse::boolean(false),
                "unexpected acp_list_installed_binaries response: Bool(false)"},
           Case{"ensure_velkordrom_config",
                {{"cwd", "/local/p"}},
                WsResponse::json(true),
                "unexpected ensure_velkordrom_config response: Json(Bool(true))"},
           Case{"agent_delete",
                {{"id", "x"}, {"source", "project"}, {"projectPath", "/local/p"}},
                WsResponse::json(nullptr),
                "unexpected agent_delete response: Json(Null)"},
       }) {
    // Replaces the reply for this row before the command runs; the handler reads it only when the
    // request arrives.
    daemon.reply = c.reply;
    auto result = d.run(c.command, c.args);
    // An empty `error` marks the row that must succeed. It has to leave the loop body here,
    // because the checks below demand a failure.
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.command << ": " << result.error();
      continue;
    }
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), c.error) << c.command;
  }
}

}  // namespace
}  // namespace velkor::agents
