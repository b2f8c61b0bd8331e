// Launches as particular agent programs: a scripted agent started under the
// program's name records every request the launch sends it, so the
// arguments, environment, prompt files and requests of each kind are
// checked against what the agent actually received.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/runner.h"
#include "base/daemon_events.h"
#include "runner_inputs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/process.h"

namespace velkor::acp {
namespace {

using test::ScopedEnv;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Sets up one daemon's worth of state and a PATH on which the scripted agent answers to real
// program names. Tests call inputs(), adjust the fields, spawn the runner, optionally run turn(),
// then shut_down() before reading the log. The members are built in the order declared, which the
// initializer of `listener` depends on.
struct ProviderFixture {
  test::TempHome home;
  test::TempDir project;
  test::TempDir bin_dir;
  test::TempDir log_dir;
  base::DaemonEventBroadcast events{100000};
  // Subscribed before any launch, so events sent during a launch stay queued and are seen by the
  // first turn(). That is what lets a test notice output that leaked from a priming turn.
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  AcpState state;
  // Optional because the value is only known in the constructor body, once the programs have been
  // written and the old PATH has been read.
  std::optional<ScopedEnv> path;
  std::optional<ScopedEnv> log;

  // The scripted agent, found on PATH under each of `names`.
  explicit ProviderFixture(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      test::write_agent_program(bin_dir / name, test::scripted_agent("provider_agent.mjs"));
    }
    const char* old_path = std::getenv("PATH");
    // The fixture's directory comes first, so the scripted agent is found ahead of a real program
    // of that name. The old PATH is kept because other programs may still have to be found on it.
    path.emplace("PATH", bin_dir.path().string() + ":" + (old_path ? old_path : ""));
    log.emplace("PROVIDER_AGENT_LOG", (log_dir / "agent.log").string());
  }

  AcpRunnerInputs inputs(const std::string& key, const std::string& bin) {
    return test_support::runner_inputs(events, state, project.path(), key, bin);
  }

  // What the agent recorded: its start line, then one entry per message.
  std::vector<json> agent_log() {
    // One JSON value per line. If the agent has not written a log the stream fails to open and the
    // result is empty, so callers check for that before using the first entry.
    std::vector<json> out;
    std::ifstream in(log_dir / "agent.log");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // Keeps the entries with a "method" and so drops the start line. They stay in the order the
  // agent logged them.
  std::vector<json> requests() {
    auto all = agent_log();
    std::vector<json> out;
    for (auto& entry : all) {
      if (entry.contains("method")) out.push_back(entry);
    }
    return out;
  }

  // Runs one prompt; every event up to its end as "name payload", and the
  // message text in `text`.
  asio::awaitable<std::vector<std::string>> turn(const AcpSpawnResult& session,
                                                 const std::string& prompt, std::string& text) {
    // The prompt command carries the sending half. The receiving half is awaited only after the
    // events have been read.
    auto [tx, rx] = make_oneshot<VoidResult>();
    AcpCmd cmd = AcpCmdPrompt{session.session_id, prompt, std::move(tx)};
    co_await session.cmd_tx.async_send(std::move(cmd));
    std::vector<std::string> seen;
    // Reads up to and including "acp:turn-complete". Whatever else recv() can return besides an
    // event is passed over. Text is appended, so the caller hands in an empty string.
    for (;;) {
      auto r = co_await listener.recv();
      auto* e = std::get_if<base::DaemonEvent>(&r);
      if (!e) continue;
      seen.push_back(e->name + " " + e->payload.dump());
      if (e->name == "acp:message-chunk") text += e->payload["text"].get<std::string>();
      if (e->name == "acp:turn-complete") break;
    }
    // Waits until the runner has answered the command too, so that the turn is over on both paths
    // before the caller goes on. The result itself is not looked at.
    co_await rx.recv();
    co_return seen;
  }

  bool pid_recorded(std::uint32_t pid) {
    // The pid list is shared with the runner, so the search is done under its lock.
    std::lock_guard lock(state.child_pids->mutex);
    return std::find(state.child_pids->value.begin(), state.child_pids->value.end(), pid) !=
           state.child_pids->value.end();
  }

  asio::awaitable<void> shut_down(const AcpSpawnResult& session) {
    AcpCmd shutdown = AcpCmdShutdown{};
    co_await session.cmd_tx.async_send(std::move(shutdown));
    // Waits for two things: the runner has taken the pid off its list, and the process is gone.
    // Signal 0 delivers nothing and only probes whether the pid can still be signalled. After this
    // the agent can't write to the log any more, which matters to a test that deletes it between
    // launches.
    while (pid_recorded(session.pid) || kill_child(static_cast<pid_t>(session.pid), 0)) {
      // A timer instead of a sleep, so that other work on this executor keeps running between the
      // checks.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

// Builds a value of the same shape as a log entry, so that expected requests can be compared
// whole, including the absence of extra fields.
json request(const std::string& method, json params) {
  return json{{"method", method}, {"params", std::move(params)}};
}

std::vector<std::string> methods(const std::vector<json>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["method"]);
  return out;
}

// A launch with provider, model and system prompt all set. It checks the order of the requests,
// then that the priming turn left nothing behind in the turn data or the events.
TEST(ProviderLaunch, OpencodeSettingsAndHiddenPrimingTurn) {
  REQUIRE_NODE_AGENTS();
  ProviderFixture f({"opencode"});
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto in = f.inputs("main:oc", "opencode");
    // The provider is given as a loose name. The launch has to send "anthropic" for it, as the
    // check of the third request shows.
    in.provider = "Claude-3";
    in.model = "big-model";
    // The leading spaces and the line feed are there to show that the text is sent without
    // trimming.
    in.system_prompt = "  Prime me\n";
    auto spawned = co_await spawn_acp_runner(std::move(in));
    // The EXPECT with a co_return after it takes the place of an ASSERT, whose plain `return` is
    // not allowed in a coroutine. The same pattern is used in the other launches.
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;

    // The agent offered a login method; none is used.
    auto sent = f.requests();
    // The match is exact, so it also proves that no login request was sent. The settings come
    // before the priming prompt, so that turn already runs with the chosen provider and model.
    EXPECT_THAT(methods(sent),
                ::testing::ElementsAre("initialize", "session/new", "session/set_config_option",
                                       "session/set_model", "session/prompt"));
    // A failed EXPECT does not stop the test, so the size is checked again before indexing up to
    // sent[4].
    if (sent.size() == 5) {
      EXPECT_EQ(sent[2], request("session/set_config_option", {{"sessionId", "provider-1"},
                                                               {"configId", "provider"},
                                                               {"value", "anthropic"}}));
      EXPECT_EQ(sent[3], request("session/set_model",
                                 {{"sessionId", "provider-1"}, {"modelId", "big-model"}}));
      // The priming prompt is the system prompt exactly as given.
      EXPECT_EQ(sent[4], request("session/prompt",
                                 {{"sessionId", "provider-1"},
                                  {"prompt", {{{"type", "text"}, {"text", "  Prime me\n"}}}}}));
    }
    {
      // The session's side may use the turn data too, so it is read under its lock. The block ends
      // before the next co_await, so the lock is not held across a suspension.
      std::lock_guard lock(spawned->turn_data->mutex);
      EXPECT_EQ(spawned->turn_data->value.assistant_text, "");
      EXPECT_TRUE(spawned->turn_data->value.tool_calls.empty());
    }

    // The priming turn's text and tool call never reach the UI; the next
    // turn's do.
    std::string text;
    const std::string hello = "hello";
    auto seen = co_await f.turn(*spawned, hello, text);
    EXPECT_EQ(text, "reply to hello");
    // The listener has been subscribed since before the launch, so a leaked priming event would be
    // among these lines, carrying some of the prompt's text.
    for (const auto& line : seen) EXPECT_THAT(line, ::testing::Not(HasSubstr("Prime"))) << line;
    EXPECT_THAT(seen, ::testing::Contains(HasSubstr("tool-5")));
    co_await f.shut_down(*spawned);
  });
}

TEST(ProviderLaunch, FailedPrimingTurnStillLeavesUpdatesOn) {
  REQUIRE_NODE_AGENTS();
  ProviderFixture f({"opencode"});
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto in = f.inputs("main:oc", "opencode");
    // The prompt text the test uses for the priming turn that fails. The launch must succeed all
    // the same, and the next turn must produce its text, which it couldn't if updates were still
    // suppressed.
    in.system_prompt = "fail";
    auto spawned = co_await spawn_acp_runner(std::move(in));
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;
    std::string text;
    const std::string hello = "hello";
    co_await f.turn(*spawned, hello, text);
    EXPECT_EQ(text, "reply to hello");
    co_await f.shut_down(*spawned);
  });
  // The priming prompt, then ours.
  EXPECT_THAT(methods(f.requests()), ::testing::ElementsAre("initialize", "session/new",
                                                            "session/prompt", "session/prompt"));
}

// What each kind's launch sends and writes, besides "initialize" and
// "session/new".
struct KindCase {
  // Program name to launch. It has to be one of the names given to the fixture, which are the only
  // ones it puts on PATH.
  const char* bin;
  // Session key. For kiro-cli it also decides the agent name: "main:reviewer::2" loses the part
  // from "::" on and becomes "main:reviewer", in the arguments as well as in the file name.
  const char* key;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::vector<std::string> args;
  // Expected "model" in the agent's start line. Without a value the entry must be null.
  std::optional<std::string> anthropic_model;
  std::vector<json> settings;  // requests after "session/new"
  const char* prompt_file;     // relative to the project, or null
};

// Runs each case as a launch and shutdown with no turn, then checks the agent's start line, its
// requests and the prompt file. All cases share one fixture and so one project directory.
TEST(ProviderLaunch, PiAndKiroArgumentsFilesAndSettings) {
  REQUIRE_NODE_AGENTS();
  ProviderFixture f({"pi-acp", "kiro-cli"});
  // The two programs treat a provider differently. For pi-acp it becomes a prefix of the model:
  // "claude" with "claude-sonnet-4" gives "anthropic/claude-sonnet-4" in a single request. For
  // kiro-cli "Gemini-Pro" becomes a separate option with the value "google", and the model stays
  // bare.
  const KindCase cases[] = {
      {"pi-acp",
       "main:pi",
       "claude",
       "claude-sonnet-4",
       "Role text",
       {},
       "anthropic/claude-sonnet-4",
       {request("session/set_model",
                {{"sessionId", "provider-1"}, {"modelId", "anthropic/claude-sonnet-4"}})},
       ".pi/SYSTEM.md"},
      // A model that already names its provider is sent as it is.
      {"pi-acp",
       "main:pi",
       std::nullopt,
       "openrouter/x",
       std::nullopt,
       {},
       "openrouter/x",
       {request("session/set_model", {{"sessionId", "provider-1"}, {"modelId", "openrouter/x"}})},
       nullptr},
      {"kiro-cli",
       "main:reviewer::2",
       "Gemini-Pro",
       "k-model",
       "Kiro agent",
       {"--agent", "main:reviewer"},
       "k-model",
       {request("session/set_config_option",
                {{"sessionId", "provider-1"}, {"configId", "provider"}, {"value", "google"}}),
        request("session/set_model", {{"sessionId", "provider-1"}, {"modelId", "k-model"}})},
       ".kiro/agents/main:reviewer.md"},
      // Without settings kiro-cli still gets its agent argument, and no
      // priming prompt is ever sent to it.
      {"kiro-cli",
       "w-1:task",
       std::nullopt,
       std::nullopt,
       "Ignored for priming",
       {"--agent", "w-1:task"},
       std::nullopt,
       {},
       ".kiro/agents/w-1:task.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bin) + " " + c.key);
    // Each case must see only its own launch, since log[0] is taken as the start line. The
    // previous agent is already gone because shut_down waited for it.
    fs::remove(f.log_dir / "agent.log");
    test::run_awaitable([&]() -> asio::awaitable<void> {
      auto in = f.inputs(c.key, c.bin);
      in.provider = c.provider;
      in.model = c.model;
      in.system_prompt = c.system_prompt;
      auto spawned = co_await spawn_acp_runner(std::move(in));
      EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
      if (!spawned) co_return;
      co_await f.shut_down(*spawned);
    });
    auto log = f.agent_log();
    // Back outside the coroutine, ASSERT may be used again. It guards log[0] when the launch
    // failed before the agent wrote anything.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["start"]["args"], json(c.args));
    // The project path may run through a symbolic link, while a process sees its working directory
    // resolved, so the expected path is resolved too.
    EXPECT_EQ(log[0]["start"]["cwd"], fs::canonical(f.project.path()).string());
    EXPECT_EQ(log[0]["start"]["model"], c.anthropic_model ? json(*c.anthropic_model) : json());
    auto sent = f.requests();
    // Needed before begin() + 2 below, which would be out of range for a shorter list.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(methods(sent)[0], "initialize");
    EXPECT_EQ(methods(sent)[1], "session/new");
    // Compares everything after the first two requests, so an unexpected priming prompt would fail
    // here as well.
    EXPECT_EQ(std::vector<json>(sent.begin() + 2, sent.end()), c.settings);
    if (c.prompt_file) {
      // The file must hold the system prompt unchanged. A case that names a prompt file therefore
      // has to set system_prompt too, because it is dereferenced here.
      EXPECT_EQ(test::read_text_file(f.project / c.prompt_file), *c.system_prompt);
    }
  }
}

TEST(ProviderLaunch, GooseAttachesThePinnedFetchServer) {
  REQUIRE_NODE_AGENTS();
  ProviderFixture f({"goose"});
  test::run_awaitable([&]() -> asio::awaitable<void> {
    // An internal key gets no user servers, but goose's web search still.
    auto in = f.inputs("main:__internal-x", "goose");
    // The only input changed in this test, so the server found in the session request below comes
    // from this setting.
    in.web_search = "fetch";
    auto spawned = co_await spawn_acp_runner(std::move(in));
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;
    co_await f.shut_down(*spawned);
  });
  auto sent = f.requests();
  ASSERT_GE(sent.size(), 2u);
  // The whole list is compared, so a second server would fail the test. The nested lists are
  // spelled json::array because nlohmann may turn a plain brace list into an object or a single
  // value.
  EXPECT_EQ(sent[1]["params"]["mcpServers"],
            (json::array({json{
                {"name", "fetch"},
                {"command", "uvx"},
                {"args", json::array({"mcp-server-fetch==2025.4.7"})},
                {"env", json::array()},
            }})));
}

TEST(ProviderLaunch, AgentRequiringLoginFailsTheLaunchWithItsMessage) {
  REQUIRE_NODE_AGENTS();
  ProviderFixture f({"opencode"});
  // Set in this process before the launch, so that the agent started from here can inherit it.
  ScopedEnv require("PROVIDER_AGENT_REQUIRE_AUTH", "1");
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto in = f.inputs("main:oc", "opencode");
    auto spawned = co_await spawn_acp_runner(std::move(in));
    EXPECT_FALSE(spawned.has_value());
    // Only the start of the message is fixed. Whatever detail follows it is left open.
    EXPECT_THAT(spawned ? std::string() : spawned.error(),
                ::testing::StartsWith("ACP new_session failed: Authentication required"));
    // The agent goes with the session thread.
    auto log = f.agent_log();
    EXPECT_FALSE(log.empty());
    if (log.empty()) co_return;
    // A failed launch gives no session and so no pid, which is why the pid is taken from the
    // agent's own start line. shut_down() can't be used here for the same reason.
    const auto pid = log[0]["start"]["pid"].get<pid_t>();
    while (kill_child(pid, 0)) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  // The launch stops at the refused session: no settings and no prompt are sent afterwards.
  EXPECT_THAT(methods(f.requests()), ::testing::ElementsAre("initialize", "session/new"));
}

}  // namespace
}  // namespace velkor::acp
