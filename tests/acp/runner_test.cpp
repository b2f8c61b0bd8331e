// Sessions end to end: the runner thread, launch and handshake, command
// loop and client callbacks against real agent programs.
#include "acp/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/coordinator_session.h"
#include "acp/session_ops.h"
#include "acp/session_threads.h"
#include "base/daemon_events.h"
#include "runner_inputs.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/process.h"
#include "util/timeout.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// A runnable command for a node script: a small wrapper program in `dir`.
std::string agent_command(const test::TempDir& dir, const std::string& name,
                          const std::filesystem::path& script) {
  return test::write_agent_program(dir / name, script);
}

struct Fixture : test_support::AgentRunStage {
  using AgentRunStage::inputs;
  // The same for a session working in `cwd`.
  AcpRunnerInputs inputs(const std::string& key, const std::string& bin, const std::string& cwd) {
    AcpRunnerInputs in = inputs(key, bin);
    in.cwd = cwd;
    return in;
  }

  // The scripted agent's command.
  std::string scripted_agent() {
    return agent_command(dir, "scripted-agent", test::scripted_agent("scripted_agent.mjs"));
  }

  // A folder "work" for a session kept to it and a folder "outside" beside it
  // whose secret.txt holds `secret`, both made: {work, outside}.
  std::pair<std::filesystem::path, std::filesystem::path> work_and_outside(
      const std::string& secret) {
    const std::filesystem::path work = dir / "work";
    const std::filesystem::path outside = dir / "outside";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.txt") << secret;
    return {work, outside};
  }

  bool pid_recorded(std::uint32_t pid) {
    std::lock_guard lock(state.child_pids->mutex);
    return std::find(state.child_pids->value.begin(), state.child_pids->value.end(), pid) !=
           state.child_pids->value.end();
  }
};

asio::awaitable<void> pause() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until the session's agent is gone: pid forgotten and reaped.
asio::awaitable<void> wait_gone(Fixture& f, std::uint32_t pid) {
  while (f.pid_recorded(pid) || kill_child(static_cast<pid_t>(pid), 0)) co_await pause();
}

TEST(AcpRunner, ExampleAgentTurnPermissionCancelAndShutdown) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = agent_command(f.dir, "example-agent", test::example_agent());
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto spawned = co_await spawn_acp_runner(f.inputs("main:example", bin));
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;
    EXPECT_FALSE(spawned->session_id.empty());
    EXPECT_NE(spawned->pid, 0u);
    EXPECT_TRUE(f.pid_recorded(spawned->pid));
    EXPECT_FALSE(spawned->can_resume);
    EXPECT_EQ(spawned->init_result,
              (json{{"modes", nullptr}, {"models", nullptr}, {"configOptions", nullptr}}));

    // A turn whose permission request is answered "allow".
    auto [reply_tx, reply_rx] = make_oneshot<VoidResult>();
    AcpCmd prompt = AcpCmdPrompt{spawned->session_id, "hello", std::move(reply_tx)};
    co_await spawned->cmd_tx.async_send(std::move(prompt));
    std::vector<std::string> names;
    for (;;) {
      auto e = co_await f.next_event();
      EXPECT_EQ(e.payload["sessionKey"], "main:example") << e.name;
      names.push_back(e.name);
      if (e.name == "acp:permission-request") {
        EXPECT_EQ(e.payload["toolCallId"], "call_2");
        EXPECT_EQ(e.payload["toolKind"], "Edit");
        EXPECT_EQ(
            e.payload["options"][0],
            (json{{"optionId", "allow"}, {"name", "Allow this change"}, {"kind", "AllowOnce"}}));
        // An option that was not offered is refused and the question waits.
        EXPECT_FALSE(
            answer_permission(f.state.pending_permissions, "main:example", "always").has_value());
        EXPECT_TRUE(
            answer_permission(f.state.pending_permissions, "main:example", "allow").has_value());
      }
      if (e.name == "acp:turn-complete") {
        EXPECT_EQ(e.payload["status"], "completed");
        break;
      }
    }
    auto reply = co_await reply_rx.recv();
    EXPECT_TRUE(reply && *reply);
    // Text is flushed before each event that followed it.
    std::vector<std::string> expected = {
        "acp:message-chunk", "acp:tool-call",          "acp:tool-call-update", "acp:message-chunk",
        "acp:tool-call",     "acp:permission-request", "acp:tool-call-update", "acp:message-chunk",
        "acp:message-chunk", "acp:turn-complete"};
    EXPECT_EQ(names, expected);
    {
      std::lock_guard lock(spawned->turn_data->mutex);
      const auto& turn = spawned->turn_data->value;
      EXPECT_EQ(turn.user_message, "hello");
      EXPECT_THAT(turn.assistant_text, HasSubstr("successfully updated the configuration"));
      EXPECT_EQ(turn.status, "completed");
      EXPECT_EQ(turn.tool_calls.size(), 2u);
      EXPECT_EQ(turn.modified_files, (std::vector<ModifiedFile>{{"/project/config.json", 0}}));
    }

    // Cancelled mid-turn: the agent answers, so the turn is complete.
    auto [tx2, rx2] = make_oneshot<VoidResult>();
    AcpCmd again = AcpCmdPrompt{spawned->session_id, "again", std::move(tx2)};
    co_await spawned->cmd_tx.async_send(std::move(again));
    for (;;) {
      auto e = co_await f.next_event();
      if (e.name == "acp:message-chunk") break;
    }
    AcpCmd cancel = AcpCmdCancel{spawned->session_id};
    co_await spawned->cmd_tx.async_send(std::move(cancel));
    auto reply2 = co_await rx2.recv();
    EXPECT_TRUE(reply2 && *reply2);
    {
      std::lock_guard lock(spawned->turn_data->mutex);
      EXPECT_THAT(spawned->turn_data->value.assistant_text,
                  ::testing::Not(HasSubstr("Now I understand")));
    }

    // Shutdown: the agent is killed and reaped, its pid forgotten.
    const auto pid = spawned->pid;
    AcpCmd shutdown = AcpCmdShutdown{};
    co_await spawned->cmd_tx.async_send(std::move(shutdown));
    co_await wait_gone(f, pid);
  });
}

TEST(AcpRunner, LaunchFailures) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto dying = agent_command(f.dir, "dying-agent", test::scripted_agent("noisy_agent.mjs"));
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto missing = co_await spawn_acp_runner(f.inputs("main:x", "no-such-agent-here"));
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ((missing ? std::string() : missing.error()),
              "Binary 'no-such-agent-here' not found in PATH");

    setenv("NOISY_EXIT_BEFORE_INIT", "1", 1);
    auto died = co_await spawn_acp_runner(f.inputs("main:dies", dying));
    unsetenv("NOISY_EXIT_BEFORE_INIT");
    EXPECT_FALSE(died.has_value());
    EXPECT_EQ((died ? std::string() : died.error()), "ACP initialize failed: connection closed");
    std::vector<std::pair<std::string, json>> events;
    while (auto r = f.listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*r)) events.emplace_back(e->name, e->payload);
    }
    // The non-blank stderr lines before it died (invalid UTF-8 replaced,
    // reading goes on); then the disconnect, whose payload is the bare key.
    std::vector<std::string> errors;
    bool disconnected = false;
    for (auto& [name, payload] : events) {
      if (name == "acp:agent-error") errors.push_back(payload["message"]);
      if (name == "acp:disconnected") disconnected = payload == json("main:dies");
    }
    EXPECT_THAT(errors, ::testing::ElementsAre("noisy agent starting", "bad\xEF\xBF\xBD",
                                               "dying before initialize"));
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(f.no_child_recorded());
  });
}

// Sends a prompt and collects the session's events up to its turn-complete.
struct Turn {
  VoidResult reply;
  std::vector<base::DaemonEvent> events;
  std::string text() const {
    std::string out;
    for (const auto& e : events) {
      if (e.name == "acp:message-chunk") out += e.payload["text"].get<std::string>();
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }
};

asio::awaitable<Turn> run_turn(Fixture& f, const AcpSpawnResult& session, const std::string& text,
                               std::function<void(const base::DaemonEvent&)> on_event = nullptr) {
  auto [tx, rx] = make_oneshot<VoidResult>();
  AcpCmd cmd = AcpCmdPrompt{session.session_id, text, std::move(tx)};
  co_await session.cmd_tx.async_send(std::move(cmd));
  Turn turn;
  for (;;) {
    auto e = co_await f.next_event();
    if (on_event) on_event(e);
    turn.events.push_back(e);
    if (e.name == "acp:turn-complete") break;
  }
  auto reply = co_await rx.recv();
  turn.reply = reply ? *reply : VoidResult(Err("no reply"));
  co_return turn;
}

asio::awaitable<void> shut_down(Fixture& f, const AcpSpawnResult& session) {
  AcpCmd shutdown = AcpCmdShutdown{};
  co_await session.cmd_tx.async_send(std::move(shutdown));
  co_await wait_gone(f, session.pid);
}

// Starts a runner from `in`, runs `body` with it and shuts it down, all
// within `limit`.
template <typename Body>
void with_runner(Fixture& f, AcpRunnerInputs in, Body body,
                 std::chrono::seconds limit = test::kSafetyLimit) {
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        auto spawned = co_await spawn_acp_runner(std::move(in));
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        if (!spawned) co_return;
        co_await body(*spawned);
        co_await shut_down(f, *spawned);
      },
      limit);
}

TEST(AcpRunner, MalformedSessionAnswersAreReportedAsTheAgentsFault) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto bin =
      agent_command(f.dir, "malformed-agent", test::scripted_agent("malformed_agent.mjs"));
  struct Row {
    const char* answer;
    const char* error;
  };
  const std::string new_failed = "ACP new_session failed: malformed answer: ";
  const Row new_rows[] = {
      {R"({"sessionId": "m", "modes": {"currentModeId": "a", "availableModes": [5]}})",
       "`modes`: invalid type: integer `5`, expected struct SessionMode"},
      {R"({"sessionId": "m", "modes": [1]})",
       "`modes`: invalid type: sequence, expected struct SessionModeState"},
      {R"({"sessionId": "m", "models": "fast"})",
       "`models`: invalid type: string \"fast\", expected struct SessionModelState"},
      {R"({"sessionId": "m", "models": {"currentModelId": 7, "availableModels": []}})",
       "`models`: invalid type: integer `7`, expected a string"},
      {R"({"sessionId": "m", "configOptions": {}})",
       "`configOptions`: invalid type: map, expected a sequence"},
      {R"({"sessionId": 3})", "`sessionId`: invalid type: integer `3`, expected a string"},
      {R"({"modes": null})", "missing field `sessionId`"},
      {R"("ok")", "invalid type: string \"ok\", expected struct NewSessionResponse"},
  };
  const Row load_rows[] = {
      {R"({"modes": {"currentModeId": "a", "availableModes": [{"id": "a"}]}})",
       "`modes`: missing field `name`"},
      {R"({"models": {"currentModelId": "x", "availableModels": [{"modelId": "x", "name": "X", "description": 5}]}})",
       "`models`: invalid type: integer `5`, expected a string"},
      {R"([])", "invalid type: sequence, expected struct LoadSessionResponse"},
  };
  test::run_awaitable([&]() -> asio::awaitable<void> {
    for (const Row& row : new_rows) {
      setenv("MALFORMED_NEW", row.answer, 1);
      auto launched = co_await spawn_acp_runner(f.inputs("main:bad", bin));
      unsetenv("MALFORMED_NEW");
      EXPECT_EQ(launched ? std::string("launched") : launched.error(), new_failed + row.error)
          << row.answer;
    }
    auto session = co_await spawn_acp_runner(f.inputs("main:loads", bin));
    if (!session) {
      ADD_FAILURE() << session.error();
      co_return;
    }
    for (const Row& row : load_rows) {
      auto [tx, rx] = make_oneshot<LoadSessionAnswer>();
      AcpCmd load = AcpCmdLoadSession{row.answer, f.dir.path().string(), std::move(tx)};
      co_await session->cmd_tx.async_send(std::move(load));
      auto answer = co_await rx.recv();
      if (!answer) {
        ADD_FAILURE() << "the session dropped the load: " << row.answer;
        continue;
      }
      const auto* reply = &answer->result;
      EXPECT_EQ(*reply ? std::string("loaded") : reply->error(),
                std::string("malformed session/load answer: ") + row.error)
          << row.answer;
    }
    // The session lives on after the agent's faults and still loads a
    // well-formed answer, null where nothing was sent.
    auto [tx, rx] = make_oneshot<LoadSessionAnswer>();
    AcpCmd load = AcpCmdLoadSession{
        R"({"modes": {"currentModeId": "a", "availableModes": [{"id": "a", "name": "A"}]}})",
        f.dir.path().string(), std::move(tx)};
    co_await session->cmd_tx.async_send(std::move(load));
    auto answer = co_await rx.recv();
    std::optional<Result<json>> reply;
    if (answer) reply = std::move(answer->result);
    EXPECT_TRUE(reply && *reply);
    if (reply && *reply) {
      EXPECT_EQ(**reply, json::parse(R"({"configOptions": null, "models": null, "modes":
        {"currentModeId": "a", "availableModes": [{"id": "a", "name": "A", "description": null}]}})"));
    }
    co_await shut_down(f, *session);
  });
}

TEST(AcpRunner, ScriptedAgentCallbacksAndCommands) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = f.scripted_agent();
  auto in = f.inputs("main:scripted", bin);
  in.allowed_tools = {"exitPlanMode"};
  in.timing.permission_timeout = std::chrono::seconds(1);
  with_runner(f, std::move(in), [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
    EXPECT_TRUE(spawned.can_resume);
    // The init result shows the mode "session/new" reported, not "plan".
    EXPECT_EQ(spawned.init_result["modes"]["currentModeId"], "default");
    EXPECT_EQ(spawned.init_result["modes"]["availableModes"][1],
              (json{{"id", "plan"}, {"name", "Plan"}, {"description", "Plan first"}}));

    // A flood of small chunks arrives whole, in fewer events.
    auto flood = co_await run_turn(f, spawned, "flood 3000");
    EXPECT_TRUE(flood.reply.has_value());
    EXPECT_EQ(flood.text(), std::string(3000, 'x'));
    EXPECT_LT(flood.events.size(), 3000u);
    EXPECT_EQ(flood.events.back().payload["status"], "completed");
    {
      std::lock_guard lock(spawned.turn_data->mutex);
      EXPECT_EQ(spawned.turn_data->value.assistant_text, std::string(3000, 'x'));
    }

    // Unanswered permission questions fall back to the reject option, or to
    // "cancelled" when none is offered; never to an allow option.
    auto ask = co_await run_turn(f, spawned, "ask");
    EXPECT_THAT(ask.text(), HasSubstr("chose no"));
    auto allow_only = co_await run_turn(f, spawned, "ask-allow-only");
    EXPECT_THAT(allow_only.text(), HasSubstr("cancelled"));
    EXPECT_TRUE(f.state.pending_permissions->value.empty());

    // File callbacks; terminals are refused.
    auto file = f.dir / "sub/out.txt";
    auto files = co_await run_turn(f, spawned, "files " + file.string());
    EXPECT_THAT(files.text(), HasSubstr(R"("read":"two\nthree")"));
    EXPECT_THAT(files.text(), HasSubstr(R"("terminal":"refused -32601")"));
    EXPECT_THAT(files.text(), HasSubstr(R"("missing":"error -32603")"));
    bool written = false;
    for (const auto& e : files.events) {
      if (e.name == "acp:file-written") {
        written = e.payload == json{{"sessionKey", "main:scripted"},
                                    {"path", file.string()},
                                    {"size", 14},
                                    {"content", "one\ntwo\nthree\n"}};
      }
    }
    EXPECT_TRUE(written);

    // Every other update kind.
    auto updates = co_await run_turn(f, spawned, "updates");
    std::map<std::string, json> by_name;
    for (const auto& e : updates.events) by_name[e.name] = e.payload;
    EXPECT_EQ(by_name["acp:thought-chunk"]["text"], "thinking");
    EXPECT_EQ(by_name["acp:user-message-chunk"],
              (json{{"sessionKey", "main:scripted"}, {"text", "<image>"}, {"done", true}}));
    EXPECT_EQ(by_name["acp:plan-update"]["entries"],
              (json{{{"content", "step"}, {"status", "in_progress"}, {"priority", "high"}}}));
    EXPECT_EQ(by_name["acp:mode-update"]["currentModeId"], "plan");
    EXPECT_EQ(by_name["acp:session-info"]["title"], "A title");
    EXPECT_EQ(by_name["acp:usage-update"], (json{{"sessionKey", "main:scripted"},
                                                 {"used", 1200},
                                                 {"size", 200000},
                                                 {"costAmount", nullptr},
                                                 {"costCurrency", nullptr}}));
    EXPECT_EQ(by_name["acp:tool-call-update"], (json{{"sessionKey", "main:scripted"},
                                                     {"toolCallId", "t9"},
                                                     {"status", "Failed"},
                                                     {"title", nullptr},
                                                     {"kind", nullptr},
                                                     {"content", nullptr},
                                                     {"locations", nullptr}}));

    // A failing prompt.
    auto failed = co_await run_turn(f, spawned, "fail");
    EXPECT_FALSE(failed.reply.has_value());
    EXPECT_EQ(failed.events.back().payload["status"],
              "error: " + (failed.reply ? "" : failed.reply.error()));
    EXPECT_THAT(failed.reply ? "" : failed.reply.error(), HasSubstr("Model overloaded"));

    // Commands with replies.
    {
      auto [tx, rx] = make_oneshot<Result<json>>();
      AcpCmd cmd = AcpCmdListSessions{"", std::move(tx)};
      co_await spawned.cmd_tx.async_send(std::move(cmd));
      auto list = co_await rx.recv();
      EXPECT_TRUE(list && *list);
      // Every page, in the agent's order.
      if (list && *list) {
        EXPECT_EQ(**list, (json{{{"sessionId", "old-1"}, {"cwd", ""}},
                                {{"sessionId", "old-2"}, {"cwd", ""}}}));
      }
    }
    {
      auto [tx, rx] = make_oneshot<VoidResult>();
      AcpCmd cmd = AcpCmdSetMode{spawned.session_id, "bogus", std::move(tx)};
      co_await spawned.cmd_tx.async_send(std::move(cmd));
      auto r = co_await rx.recv();
      EXPECT_TRUE(r && !*r);  // a rejected mode is reported
      if (r && !*r) {
        EXPECT_THAT(r->error(), HasSubstr("no such mode"));
      }
    }
    {
      auto [tx, rx] = make_oneshot<VoidResult>();
      AcpCmd cmd = AcpCmdSetModel{spawned.session_id, "bogus", std::move(tx)};
      co_await spawned.cmd_tx.async_send(std::move(cmd));
      auto r = co_await rx.recv();
      EXPECT_TRUE(r && !*r);
    }
    {
      auto [tx, rx] = make_oneshot<Result<json>>();
      AcpCmd cmd = AcpCmdSetConfigOption{spawned.session_id, "provider", "google", std::move(tx)};
      co_await spawned.cmd_tx.async_send(std::move(cmd));
      auto r = co_await rx.recv();
      EXPECT_TRUE(r && *r);
      if (r && *r) {
        EXPECT_EQ((**r)[0]["currentValue"], "google");
      }
    }
    {
      auto [tx, rx] = make_oneshot<LoadSessionAnswer>();
      AcpCmd cmd = AcpCmdLoadSession{"old-1", f.dir.path().string(), std::move(tx)};
      co_await spawned.cmd_tx.async_send(std::move(cmd));
      auto answer = co_await rx.recv();
      std::optional<Result<json>> r;
      if (answer) r = std::move(answer->result);
      EXPECT_TRUE(r && *r);
      if (r && *r) {
        EXPECT_EQ((**r)["modes"]["currentModeId"], "default");
        EXPECT_EQ((**r)["models"], nullptr);
      }
    }
  });
}

// An agent's read of a FIFO or a device fails at once with the usual error
// shape; the session goes on serving (its shutdown too). The session works
// in "/", so that the devices lie in its folder.
TEST(AcpRunner, AgentReadsOfFifosAndDevicesFailAtOnce) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = f.scripted_agent();
  test::FifoWithWriter fifo(f.dir / "pipe");
  auto in = f.inputs("main:reads", bin, "/");
  with_runner(f, std::move(in), [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
    // The page's own read body words the refusal.
    auto refused = [](const std::string& path) {
      return R"({"code":-32603,"data":{"error":"Cannot read )" + path +
             R"(: not a regular file"}})";
    };
    auto from_fifo = co_await run_turn(f, spawned, "read " + fifo.path().string());
    EXPECT_EQ(from_fifo.text(), refused(fifo.path().string()));
    // A reader that blocked on the FIFO would read /dev/zero without end.
    if (from_fifo.text() == refused(fifo.path().string())) {
      auto from_device = co_await run_turn(f, spawned, "read /dev/zero");
      EXPECT_EQ(from_device.text(), refused("/dev/zero"));
    }
    auto file = f.dir / "plain.txt";
    std::ofstream(file) << "plain";
    auto plain = co_await run_turn(f, spawned, "read " + file.string());
    EXPECT_EQ(plain.text(), R"({"content":"plain"})");
  });
}

TEST(AcpRunner, AgentWritesToFifosFailAtOnce) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = f.scripted_agent();
  // No reader ever opens it: a writer that blocked on the open would hang.
  const auto fifo = f.dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto inputs = f.inputs("main:writes", bin, "/");  // the devices lie in the session's folder
  with_runner(
      f, std::move(inputs),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        // The page's own write body refuses anything but a regular file.
        auto to_fifo = co_await run_turn(f, spawned, "write " + fifo.string());
        EXPECT_EQ(to_fifo.text(), R"({"code":-32603,"data":{"error":"Cannot write )" +
                                      fifo.string() + R"(: not a regular file"}})");
        auto to_device = co_await run_turn(f, spawned, "write /dev/null");
        EXPECT_EQ(
            to_device.text(),
            R"({"code":-32603,"data":{"error":"Cannot write /dev/null: not a regular file"}})");
        auto file = f.dir / "sub" / "plain.txt";
        auto plain = co_await run_turn(f, spawned, "write " + file.string());
        EXPECT_EQ(plain.text(), "{}");
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
      },
      std::chrono::seconds(60));
}

TEST(AcpRunner, AgentDyingMidTurnFailsTheTurnAndDisconnects) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = agent_command(f.dir, "noisy-agent", test::scripted_agent("noisy_agent.mjs"));
  test::run_awaitable([&]() -> asio::awaitable<void> {
    setenv("NOISY_EXIT_IN_TURN", "1", 1);
    auto spawned = co_await spawn_acp_runner(f.inputs("main:dies", bin));
    unsetenv("NOISY_EXIT_IN_TURN");
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;
    // Banners, log lines and bad lines on its stdout did not disturb the
    // handshake.
    auto turn = co_await run_turn(f, *spawned, "a b");
    EXPECT_FALSE(turn.reply.has_value());
    EXPECT_EQ(turn.events.back().payload["status"], "error: connection closed");
    bool disconnected = false;
    for (const auto& e : turn.events) disconnected = disconnected || e.name == "acp:disconnected";
    EXPECT_TRUE(disconnected);
    // The session went with its agent: it takes no more commands.
    EXPECT_TRUE(spawned->cmd_tx.is_closed());
    auto [tx, rx] = make_oneshot<VoidResult>();
    AcpCmd model = AcpCmdSetModel{spawned->session_id, "m", std::move(tx)};
    EXPECT_FALSE(co_await spawned->cmd_tx.async_send(std::move(model)));
    co_await wait_gone(f, spawned->pid);
  });
}

// A session's thread is counted as running until it has told its chat the
// session ended and let go of what it held, not only until its agent was
// reaped: what ends the process waits for that count before it tears down
// the sink, the logger and the rest that the thread still uses.
TEST(AcpRunner, ASessionThreadCountsUntilItHasToldItsEnd) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  // Holds the end's announcement until released.
  struct HeldEnd : base::EventGate {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> reached{false};
    void offer(std::string_view name, nlohmann::ordered_json payload,
               const base::EventSink& page) override {
      if (name == "acp:disconnected") {
        reached = true;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return released; });
      }
      page.emit_json(name, std::move(payload));
    }
    void release() {
      std::lock_guard lock(m);
      released = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<HeldEnd>();
  ASSERT_TRUE(await_session_threads_end(std::chrono::seconds(30)));  // earlier tests' threads
  test::run_awaitable([&]() -> asio::awaitable<void> {
    AcpRunnerInputs in = f.inputs("main:held", f.scripted_agent());
    in.sink = base::EventSink::gated(in.sink, held);
    auto spawned = co_await spawn_acp_runner(std::move(in));
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
    if (!spawned) co_return;
    EXPECT_EQ(running_session_threads(), 1u);
    AcpCmd shutdown = AcpCmdShutdown{};
    co_await spawned->cmd_tx.async_send(std::move(shutdown));
    while (!held->reached) co_await pause();
    // The agent is forgotten; its thread is still telling the end.
    EXPECT_FALSE(f.pid_recorded(spawned->pid));
  });
  EXPECT_EQ(running_session_threads(), 1u);
  EXPECT_FALSE(await_session_threads_end(std::chrono::milliseconds(200)));
  held->release();
  EXPECT_TRUE(await_session_threads_end(std::chrono::seconds(30)));
  EXPECT_EQ(running_session_threads(), 0u);
}

// The pids a stubborn agent wrote to `file`, one a line.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Ended and reaped: no process, not even a zombie, under the pid.
bool ended(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An agent that never answers "initialize" fails its start at the time
// limit, or at once when the start is called off; either way it is ended
// and reaped, and no pid of it stays recorded.
TEST(AcpRunner, AStartTheAgentNeverAnswersEndsAtTheLimitOrWhenCalledOff) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto pids = f.dir / "pids";
  auto path = f.dir / "hanging-agent";
  std::ofstream(path) << "#!/bin/sh\nSTUBBORN_INIT=hang STUBBORN_PIDS='" << pids.string()
                      << "' exec '" << *test::node_path() << "' '"
                      << test::scripted_agent("stubborn_agent.mjs").string() << "'\n";
  chmod(path.c_str(), 0755);
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        auto in = f.inputs("main:late", path.string());
        in.timing.initialize_timeout = std::chrono::seconds(1);
        auto late = co_await spawn_acp_runner(std::move(in));
        EXPECT_EQ(late ? std::string() : late.error(),
                  "The agent did not answer initialize within 1 s");
        // (The agent may not even have got to writing its pid.)
        const std::size_t before = pids_in(pids).size();

        auto in2 = f.inputs("main:stopped", path.string());
        auto start = std::make_shared<AgentStart>();
        in2.start = start;
        std::optional<Result<AcpSpawnResult>> stopped;
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> { stopped = co_await spawn_acp_runner(std::move(in2)); },
            asio::detached);
        while (pids_in(pids).size() <= before) co_await pause();
        start->stop();
        while (!stopped) co_await pause();
        EXPECT_EQ(*stopped ? std::string() : stopped->error(), "The agent's start was stopped");

        for (pid_t pid : pids_in(pids)) EXPECT_TRUE(ended(pid)) << pid;
        EXPECT_TRUE(f.no_child_recorded());
      },
      std::chrono::seconds(120));
}

// A cancelled turn that the agent never ends ends on our side after the
// grace, once; a prompt sent while a turn is open waits for its end and
// never runs alongside it.
TEST(AcpRunner, ACancelTheAgentIgnoresEndsTheTurnAndPromptsNeverOverlap) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = agent_command(f.dir, "stubborn-agent", test::scripted_agent("stubborn_agent.mjs"));
  auto in = f.inputs("main:deaf", bin);
  in.timing.cancel_grace = std::chrono::seconds(1);
  with_runner(
      f, std::move(in),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        auto [tx, rx] = make_oneshot<VoidResult>();
        AcpCmd ignore = AcpCmdPrompt{spawned.session_id, "ignore", std::move(tx)};
        co_await spawned.cmd_tx.async_send(std::move(ignore));
        for (;;) {
          auto e = co_await f.next_event();
          if (e.name == "acp:message-chunk") break;
        }
        auto [tx2, rx2] = make_oneshot<VoidResult>();
        AcpCmd queued = AcpCmdPrompt{spawned.session_id, "hello", std::move(tx2)};
        co_await spawned.cmd_tx.async_send(std::move(queued));

        AcpCmd cancel = AcpCmdCancel{spawned.session_id};
        co_await spawned.cmd_tx.async_send(std::move(cancel));
        auto reply = co_await rx.recv();
        EXPECT_TRUE(reply && *reply);
        // The cancelled turn ends once, before the queued one begins; the
        // abandoned turn never completes a second time.
        std::vector<std::string> statuses;
        int done_chunks = 0;
        while (statuses.size() < 2) {
          auto e = co_await f.next_event();
          if (e.name == "acp:message-chunk" && e.payload["done"] == true) ++done_chunks;
          if (e.name == "acp:turn-complete") statuses.push_back(e.payload["status"]);
        }
        EXPECT_EQ(statuses, (std::vector<std::string>{"cancelled", "completed"}));
        EXPECT_EQ(done_chunks, 2);
        auto second = co_await rx2.recv();
        EXPECT_TRUE(second && *second);
      },
      std::chrono::seconds(120));
}

// An agent's file reads and writes reach only the session's working folder,
// compared once links are resolved; a refused path gets the usual error
// shape and touches nothing.
TEST(AcpRunner, AgentFileReadsAndWritesStayInTheWorkingFolder) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto [work, outside] = f.work_and_outside("secret");
  fs::create_directory_symlink(outside, work / "link");
  auto in = f.inputs("main:confined", f.scripted_agent(), work.string());
  with_runner(
      f, std::move(in),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        const std::string refused = R"({"code":-32603,"data":{"error":"Path traversal attempt)";
        struct Refusal {
          std::string prompt;
          fs::path untouched;  // what a write must not have made
        };
        const std::vector<Refusal> refusals = {
            {"write " + (work / ".." / "outside" / "a.txt").string(), outside / "a.txt"},
            {"write ../outside/b.txt", outside / "b.txt"},
            {"write " + (outside / "c.txt").string(), outside / "c.txt"},
            {"write " + (work / "link" / "d.txt").string(), outside / "d.txt"},
            {"write " + (work / "link" / "new" / "e.txt").string(), outside / "new"},
            {"read " + (work / "link" / "secret.txt").string(), {}},
            {"read /etc/passwd", {}},
        };
        for (const auto& r : refusals) {
          auto turn = co_await run_turn(f, spawned, r.prompt);
          EXPECT_THAT(turn.text(), ::testing::StartsWith(refused)) << r.prompt;
          if (!r.untouched.empty()) {
            EXPECT_FALSE(fs::exists(r.untouched)) << r.prompt;
          }
        }
        auto write = co_await run_turn(f, spawned, "write " + (work / "sub" / "f.txt").string());
        EXPECT_EQ(write.text(), "{}");
        auto read = co_await run_turn(f, spawned, "read " + (work / "sub" / "f.txt").string());
        EXPECT_EQ(read.text(), R"({"content":"written"})");
      },
      std::chrono::seconds(120));
}

// An agent that swaps a folder of its working folder for a link to a folder
// outside, over and over while its file requests run, never gets a write
// past the working folder nor the outside secret back: each request is
// refused or served inside.
TEST(AcpRunner, AFolderSwappedForALinkMidRequestLeadsNoFileRequestOutside) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto [work, outside] = f.work_and_outside("outside");
  fs::create_directories(work / "dir");
  std::ofstream(work / "dir" / "secret.txt") << "inside";
  constexpr int kRequests = 1500;
  json outcome;
  auto in = f.inputs("main:race", f.scripted_agent(), work.string());
  with_runner(
      f, std::move(in),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        auto turn = co_await run_turn(f, spawned,
                                      "race " + (work / "dir").string() + " " + outside.string() +
                                          " " + std::to_string(kRequests));
        outcome = json::parse(turn.text(), nullptr, false);
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(outcome.is_object()) << outcome.dump();
  EXPECT_GT(outcome["swaps"].get<int>(), 0);

  // Nothing new outside, its secret untouched and never read.
  std::vector<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside))
    outside_names.push_back(entry.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_text_file(outside / "secret.txt"), "outside");
  for (const auto& [content, count] : outcome["reads"].items()) {
    EXPECT_EQ(content, "inside") << count << " reads";
  }
  EXPECT_EQ(
      outcome["readErrors"].get<int>() + outcome.value("reads", json::object()).value("inside", 0),
      kRequests);

  // Every write announced as done is in the working folder (in the folder,
  // or in a folder the swaps moved aside), with its own text.
  std::map<std::string, std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(work)) {
    std::error_code ec;
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      written[entry.path().filename().string()] = test::read_text_file(entry.path());
  }
  const auto& writes = outcome["writes"];
  EXPECT_EQ(static_cast<int>(writes.size()) + outcome["writeErrors"].get<int>(), kRequests);
  for (const auto& i : writes) {
    const std::string name = "w-" + std::to_string(i.get<int>());
    EXPECT_EQ(written[name + ".txt"], name);
  }
}

TEST(AcpRunner, ShutdownDuringATurnAndManySessionsAtOnce) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = f.scripted_agent();
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        constexpr int kSessions = 50;
        // All sessions start at once, each on its own runner thread.
        std::vector<std::optional<Result<AcpSpawnResult>>> started(kSessions);
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kSessions; ++i) {
          auto start = [&f, &bin, &started, i]() -> asio::awaitable<void> {
            started[i] = co_await spawn_acp_runner(f.inputs("w:" + std::to_string(i), bin));
          };
          asio::co_spawn(ex, start, asio::detached);
        }
        while (std::any_of(started.begin(), started.end(), [](auto& s) { return !s; }))
          co_await pause();
        std::vector<AcpSpawnResult> sessions;
        for (auto& s : started) {
          EXPECT_TRUE(s->has_value()) << (*s ? "" : s->error());
          if (*s) sessions.push_back(std::move(**s));
        }
        if (sessions.size() != started.size()) {
          for (auto& s : sessions) co_await shut_down(f, s);
          co_return;
        }
        // Every session streams its own key's text; nothing crosses over.
        std::vector<OneshotReceiver<VoidResult>> replies;
        for (int i = 0; i < kSessions; ++i) {
          auto [tx, rx] = make_oneshot<VoidResult>();
          AcpCmd cmd = AcpCmdPrompt{sessions[i].session_id, "flood " + std::to_string(10 + i),
                                    std::move(tx)};
          co_await sessions[i].cmd_tx.async_send(std::move(cmd));
          replies.push_back(std::move(rx));
        }
        for (auto& r : replies) {
          auto reply = co_await r.recv();
          EXPECT_TRUE(reply && *reply);
        }
        std::map<std::string, std::string> text;
        int completed = 0;
        while (completed < kSessions) {
          auto e = co_await f.next_event();
          if (e.name == "acp:message-chunk")
            text[e.payload["sessionKey"]] += e.payload["text"].get<std::string>();
          if (e.name == "acp:turn-complete") ++completed;
        }
        for (int i = 0; i < kSessions; ++i) {
          EXPECT_EQ(text["w:" + std::to_string(i)], std::string(10 + i, 'x')) << i;
        }

        // Shutdown while a turn hangs: its reply channel closes unanswered.
        auto [tx, rx] = make_oneshot<VoidResult>();
        AcpCmd hang = AcpCmdPrompt{sessions[0].session_id, "hang", std::move(tx)};
        co_await sessions[0].cmd_tx.async_send(std::move(hang));
        for (auto& s : sessions) {
          AcpCmd shutdown = AcpCmdShutdown{};
          co_await s.cmd_tx.async_send(std::move(shutdown));
        }
        for (auto& s : sessions) co_await wait_gone(f, s.pid);
        auto reply = co_await rx.recv();
        EXPECT_FALSE(reply.has_value());
        EXPECT_TRUE(f.no_child_recorded());
      },
      std::chrono::seconds(300));
}

// The agent's file requests are the page's own file bodies: a write
// replaces the file rather than writing into it (another name of the same
// file keeps the old text), and a link named as the file is not written
// through.
TEST(AcpRunner, AgentFileWritesReplaceAndNeverWriteThroughALink) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  auto bin = f.scripted_agent();
  const fs::path work = f.dir / "work";
  fs::create_directories(work);
  std::ofstream(work / "kept.txt") << "old";
  fs::create_hard_link(work / "kept.txt", work / "other-name.txt");
  std::ofstream(work / "target.txt") << "target";
  fs::create_symlink(work / "target.txt", work / "link.txt");
  auto in = f.inputs("main:beneath", bin, work.string());
  with_runner(
      f, std::move(in),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        auto replaced = co_await run_turn(f, spawned, "write " + (work / "kept.txt").string());
        EXPECT_EQ(replaced.text(), "{}");
        EXPECT_EQ(test::read_text_file(work / "kept.txt"), "written");
        EXPECT_EQ(test::read_text_file(work / "other-name.txt"), "old");

        auto through = co_await run_turn(f, spawned, "write " + (work / "link.txt").string());
        EXPECT_THAT(through.text(), HasSubstr("symbolic link")) << through.text();
        EXPECT_EQ(test::read_text_file(work / "target.txt"), "target");
      },
      std::chrono::seconds(120));
}

// A command that runs the stream agent with `env` set for it.
std::string stream_agent(const test::TempDir& dir, const std::string& name,
                         const std::map<std::string, std::string>& env = {}) {
  auto path = dir / name;
  std::ofstream script(path);
  script << "#!/bin/sh\nexec env";
  for (const auto& [k, v] : env) script << " '" << k << "=" << v << "'";
  script << " '" << *test::node_path() << "' '" << test::scripted_agent("stream_agent.mjs").string()
         << "'\n";
  script.close();
  chmod(path.c_str(), 0755);
  return path.string();
}

// A turn's status comes from the agent's stopReason and from the runner's
// own cancel, never from the wording of an error.
TEST(AcpRunner, ATurnsStatusComesFromItsStopReasonNotFromErrorText) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const std::string bin = stream_agent(f.dir, "stream-agent");
  struct Row {
    std::string prompt;
    std::string status;  // a status ending in ':' is a prefix
  };
  const std::vector<Row> rows = {
      {"stop-cancelled", "cancelled"},
      {"fail could not abort the rebase", "error:"},
      {"fail the user cancelled nothing", "error:"},
      {"plain", "completed"},
  };
  with_runner(
      f, f.inputs("main:status", bin),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        for (const Row& row : rows) {
          auto turn = co_await run_turn(f, spawned, row.prompt);
          const std::string status = turn.events.back().payload["status"];
          if (row.status.ends_with(':')) {
            EXPECT_THAT(status, ::testing::StartsWith(row.status)) << row.prompt;
          } else {
            EXPECT_EQ(status, row.status) << row.prompt;
          }
        }
      },
      std::chrono::seconds(120));
}

// An update naming another agent session is not this session's, and text
// the agent sends after its answer belongs to no turn.
TEST(AcpRunner, UpdatesOfAnotherSessionOrAfterTheAnswerAreDropped) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const std::string bin = stream_agent(f.dir, "stream-agent");
  with_runner(
      f, f.inputs("main:foreign", bin),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        auto turn = co_await run_turn(f, spawned, "foreign");
        EXPECT_EQ(turn.text(), "mine");
        // The late chunk has come and gone by the time the next turn starts.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(600));
        co_await wait.async_wait(asio::use_awaitable);
        auto next = co_await run_turn(f, spawned, "plain");
        EXPECT_EQ(next.text(), "");
        {
          std::lock_guard lock(spawned.turn_data->mutex);
          EXPECT_EQ(spawned.turn_data->value.assistant_text, "");
        }
      },
      std::chrono::seconds(120));
}

// An agent's standard error reaches the page as a few events, whatever its
// volume: a burst past the budget goes out as one event with the last lines
// and the count of those dropped.
TEST(AcpRunner, AgentStderrIsBoundedAndBurstsAreMerged) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const std::string bin = stream_agent(f.dir, "stream-agent");
  with_runner(
      f, f.inputs("main:noisy", bin),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        std::vector<std::string> errors;
        auto [tx, rx] = make_oneshot<VoidResult>();
        AcpCmd cmd = AcpCmdPrompt{spawned.session_id, "stderr 20000", std::move(tx)};
        co_await spawned.cmd_tx.async_send(std::move(cmd));
        // Until the last line has been shown.
        for (;;) {
          auto e = co_await f.next_event();
          if (e.name != "acp:agent-error") continue;
          errors.push_back(e.payload["message"]);
          if (errors.back().ends_with("line 20000")) break;
        }
        EXPECT_LT(errors.size(), 100u);
        EXPECT_EQ(errors.front(), "line 1");
        EXPECT_THAT(errors.back(), ::testing::StartsWith("("));
        EXPECT_THAT(errors.back(), HasSubstr(" earlier lines dropped)\n"));
      },
      std::chrono::seconds(120));
}

// A request line past the line limit is answered with an error when its
// first bytes name its id: the agent is not left waiting.
TEST(AcpRunner, AnOversizedRequestIsAnsweredWithAnError) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const std::string bin = stream_agent(f.dir, "stream-agent");
  const auto target = f.dir / "big.txt";
  with_runner(
      f, f.inputs("main:big", bin),
      [&](AcpSpawnResult& spawned) -> asio::awaitable<void> {
        auto turn = co_await run_turn(f, spawned, "big-write " + target.string());
        EXPECT_EQ(turn.text(), "error -32600");
        EXPECT_FALSE(std::filesystem::exists(target));
      },
      std::chrono::seconds(120));
}

// "session/new" has the limit of "initialize"; the agent is ended.
TEST(AcpRunner, EveryStartUpRequestHasTheInitializeLimit) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto pids = f.dir / "pids";
  const std::string bin =
      stream_agent(f.dir, "silent-new", {{"STREAM_NEW", "hang"}, {"STREAM_PIDS", pids.string()}});
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        auto in = f.inputs("main:silent", bin);
        // Long enough for node to start and answer "initialize".
        in.timing.initialize_timeout = std::chrono::seconds(8);
        auto late = co_await spawn_acp_runner(std::move(in));
        EXPECT_EQ(late ? std::string() : late.error(),
                  "The agent did not answer session/new within 8 s");
        for (pid_t pid : pids_in(pids)) EXPECT_TRUE(ended(pid)) << pid;
      },
      std::chrono::seconds(120));
}

// A coordinator's start is registered like any other: a stop of the
// window's orchestration or a shutdown of its key ends it and its agent.
TEST(AcpRunner, TheCoordinatorsStartEndsWithAStopOrAShutdown) {
  REQUIRE_NODE_AGENTS();
  Fixture f;
  const auto pids = f.dir / "pids";
  const std::string bin =
      stream_agent(f.dir, "silent-new", {{"STREAM_NEW", "hang"}, {"STREAM_PIDS", pids.string()}});
  auto sink = base::EventSink::daemon(f.events);
  test::run_awaitable(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (bool by_stop : {true, false}) {
          const std::size_t before = pids_in(pids).size();
          std::optional<VoidResult> started;
          proto::ops::AcpInitCoordinator request{
              .window_label = "w", .cwd = f.dir.path().string(), .bin_name = bin};
          asio::co_spawn(
              ex,
              [&, request]() -> asio::awaitable<void> {
                started = co_await acp_init_coordinator_impl(f.state, sink, request);
              },
              asio::detached);
          while (pids_in(pids).size() <= before) co_await pause();
          if (by_stop) {
            co_await acp_stop_orchestration_impl(f.state, sink, "w");
          } else {
            co_await acp_shutdown_impl(f.state, coordinator_key("w"));
          }
          while (!started) co_await pause();
          EXPECT_EQ(*started ? std::string() : started->error(), kStartStopped) << by_stop;
          for (pid_t pid : pids_in(pids)) {
            while (!ended(pid)) co_await pause();
          }
          std::lock_guard lock(f.state.sessions->mutex);
          EXPECT_FALSE(f.state.sessions->value.contains(coordinator_key("w")));
        }
      },
      std::chrono::seconds(120));
}

}  // namespace
}  // namespace velkor::acp
