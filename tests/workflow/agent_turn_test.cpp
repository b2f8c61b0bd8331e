// Unattended agent turns against real agent programs
// (tests/support/agents/turn_agent.mjs on the ACP SDK), and the choice of the
// bypass mode.
#include "workflow/agent_turn.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "acp/session_harness.h"
#include "acp/session_ops.h"
#include "support/scoped_env.h"
#include "test_names.h"
#include "util/process.h"
#include "workflow/task_routing.h"

namespace velkor::workflow {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using velkor::test::SessionHarness;

using Env = std::map<std::string, std::string>;

// Polls `done` until it holds; fails the test after the suite's safety limit.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 12000; ++i) {
    if (done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "condition not reached";
  throw velkor::test::Hung{};
}

agents::AgentFullConfig agent_config(std::string system_prompt, std::string bin) {
  agents::AgentFullConfig config;
  config.system_prompt = std::move(system_prompt);
  config.bin_name = std::move(bin);
  return config;
}

bool gone(std::uint32_t pid) { return !kill_child(static_cast<pid_t>(pid), 0); }

class AgentTurn : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_NODE_AGENTS(); }

  // A runnable turn agent with `env` set for it.
  std::string agent(const std::string& name, const Env& env = {},
                    const std::string& script_file = "turn_agent.mjs") {
    auto path = h.dir / ("turn-agent-" + name + ".sh");
    std::ofstream script(path);
    script << "#!/bin/sh\nexec env";
    for (const auto& [k, v] : env) script << " '" << k << "=" << v << "'";
    script << " '" << *test::node_path() << "' '" << test::scripted_agent(script_file).string()
           << "' \"$@\"\n";
    script.close();
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::future<Result<std::string>> start(const std::string& key, const std::string& prompt,
                                         const std::string& bin) {
    return start_on(h.executor(), key, prompt, bin);
  }
  std::future<Result<std::string>> start_on(const asio::any_io_executor& ex, const std::string& key,
                                            const std::string& prompt, const std::string& bin,
                                            std::optional<std::chrono::seconds> limit = {}) {
    return asio::co_spawn(ex,
                          run_acp_turn(AcpTurnRequest{.session_key = key,
                                                      .cwd = h.dir.path().string(),
                                                      .prompt = prompt,
                                                      .agent = agent_config("You work alone.", bin),
                                                      .limit = limit},
                                       *h.acp, h.sink, std::make_shared<acp::RealAcpRunner>()),
                          asio::use_future);
  }
  Result<std::string> turn(const std::string& key, const std::string& prompt,
                           const std::string& bin) {
    auto f = start(key, prompt, bin);
    return test::wait_for(f);
  }

  // The answer of a turn that must succeed ("" and a failure otherwise).
  static std::string answer_of(std::future<Result<std::string>>& turn) {
    auto r = test::wait_for(turn);
    if (!r) ADD_FAILURE() << "the turn failed: " << r.error();
    return r ? *r : std::string();
  }
  // The error of a turn that must fail ("" and a failure otherwise).
  static std::string error_of(std::future<Result<std::string>>& turn) {
    auto r = test::wait_for(turn);
    if (r) ADD_FAILURE() << "the turn succeeded: " << *r;
    return r ? std::string() : r.error();
  }

  // A turn of `key` that its agent holds: it has said "waiting" and never
  // ends the turn. `stream` stays subscribed for the test.
  struct HeldTurn {
    BroadcastReceiver<acp::AcpStreamEvent> stream;
    std::future<Result<std::string>> result;
    std::uint32_t pid = 0;  // the agent's
  };
  HeldTurn held_turn(const std::string& key, const std::string& bin) {
    HeldTurn held{h.acp->stream_tx.subscribe(), {}, 0};
    held.result = start(key, "hang", bin);
    wait_chunk(held.stream, key, "waiting");
    held.pid = h.handle(key).pid;
    return held;
  }
  void cleanup(const std::string& key) { h.await(cleanup_acp_session(*h.acp, h.sink, key)); }

  // Reads `rx` until the key's chunk with `text` arrives.
  void wait_chunk(BroadcastReceiver<acp::AcpStreamEvent>& rx, const std::string& key,
                  const std::string& text) {
    for (;;) {
      auto r = h.await(rx.recv());
      ASSERT_EQ(r.index(), 0u) << "stream ended";
      auto* chunk = std::get_if<acp::AcpStreamChunk>(&std::get<0>(r));
      if (chunk && chunk->session_key == key && chunk->text == text) return;
    }
  }

  std::vector<base::DaemonEvent> drain_events() {
    std::vector<base::DaemonEvent> out;
    while (auto r = h.listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*r)) out.push_back(*e);
    }
    return out;
  }

  SessionHarness h;
};

TEST(PickBypassMode, ChoosesByPreferenceAndNeverThrowsOnOddShapes) {
  auto offered = [](json modes) { return json{{"modes", {{"availableModes", modes}}}}; };
  struct Case {
    const char* what;
    json init_result;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"preference outranks offer order",
       offered(json::array({{{"id", "default"}},
                            {{"id", "acceptEdits"}},
                            {{"id", "bypassPermissions"}},
                            {{"id", "plan"}}})),
       "bypassPermissions"},
      {"case and separators are ignored, spelling kept",
       offered(json::array({{{"id", "Auto_Edit"}}})), "Auto_Edit"},
      {"later names lose to earlier ones",
       offered(json::array({{{"id", "auto"}}, {{"id", "DONT-ASK"}}, {{"id", "full_access"}}})),
       "full_access"},
      {"only whole ids match", offered(json::array({{{"id", "autopilot"}}, {{"id", "yolo2"}}})),
       std::nullopt},
      {"odd elements are skipped",
       offered(json::array({1, "yolo", {{"name", "yolo"}}, {{"id", 3}}, {{"id", "acceptEdits"}}})),
       "acceptEdits"},
      {"no modes", json{{"models", nullptr}}, std::nullopt},
      {"modes null", json{{"modes", nullptr}}, std::nullopt},
      {"availableModes not an array", offered(json{{"id", "yolo"}}), std::nullopt},
      {"modes an array", json{{"modes", json::array({"availableModes"})}}, std::nullopt},
      {"result not an object", json("yolo"), std::nullopt},
      {"result null", json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_bypass_mode(c.init_result), c.expected) << c.what;
  }
}

TEST_F(AgentTurn, TurnsOnTwoKeysAtOnceEachGetTheirOwnChunksInOrder) {
  const std::string bin = agent("plain");
  auto a = start("workflow-e-t-developer", "say a1 a2 a3 a4 a5 a6 a7 a8", bin);
  auto b = start("workflow-e-t-tester", "say b1 b2 b3 b4 b5 b6 b7 b8", bin);
  EXPECT_EQ(answer_of(a), "a1a2a3a4a5a6a7a8");
  EXPECT_EQ(answer_of(b), "b1b2b3b4b5b6b7b8");

  // The session outlives its turn: the next turn talks to the same agent.
  const auto pid = h.handle("workflow-e-t-developer").pid;
  auto again = turn("workflow-e-t-developer", "say again", bin);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "again");
  EXPECT_EQ(h.handle("workflow-e-t-developer").pid, pid);

  // A turn whose answer is empty is no error.
  auto empty = turn("workflow-e-t-developer", "say", bin);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST_F(AgentTurn, BypassModeIsSetBeforeEveryPromptWhenOffered) {
  const std::string offers = agent("offers");
  const std::string other = agent("other", {{"TURN_AGENT_MODES", R"(["default","autopilot"])"}});
  testing::internal::CaptureStderr();
  auto first = turn("workflow-e-t-developer", "mode", offers);
  auto second = turn("workflow-e-t-developer", "mode", offers);
  auto none = turn("workflow-e-t-reviewer", "mode", other);
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*first, "mode=bypassPermissions sets=1");
  EXPECT_EQ(*second, "mode=bypassPermissions sets=2");
  EXPECT_EQ(*none, "mode=default sets=0");
  EXPECT_THAT(err, HasSubstr("[ACP:agent_runner] session=workflow-e-t-developer "
                             "bypass_mode=Some(\"bypassPermissions\")\n"));
  EXPECT_THAT(err, HasSubstr("[ACP:agent_runner] set_mode=bypassPermissions result=true\n"));
  EXPECT_THAT(err,
              HasSubstr("[ACP:agent_runner] session=workflow-e-t-reviewer bypass_mode=None\n"));
}

TEST_F(AgentTurn, AnUnansweredModeSwitchStillLetsThePromptThrough) {
  const std::string bin = agent("mute", {{"TURN_AGENT_SET_MODE", "hang"}});
  testing::internal::CaptureStderr();
  auto r = turn("workflow-e-t-developer", "mode", bin);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "mode=default sets=1");
  EXPECT_THAT(err, HasSubstr("[ACP:agent_runner] set_mode=bypassPermissions result=false\n"));
}

TEST_F(AgentTurn, TurnsOnOneKeyRunOneAfterTheOther) {
  const std::string bin = agent("plain");
  const std::string key = "workflow-e-t-developer";
  const fs::path gate = h.dir / "go";
  auto first = start(key, "wait " + gate.string() + " first answer", bin);
  wait_until([&] { return fs::exists(gate.string() + ".seen"); });
  // The second turn is under way (queued, or listening) before the first
  // one's answer can come.
  auto second = start(key, "say second reply", bin);
  wait_until([&] { return h.acp->stream_tx.receiver_count() == 2; });
  std::ofstream(gate).close();

  EXPECT_EQ(answer_of(first), "firstanswer");
  EXPECT_EQ(answer_of(second), "secondreply");
  // Nobody holds the key's lock any more: its entry is gone.
  std::lock_guard lock(h.acp->turn_locks->mutex);
  EXPECT_FALSE(h.acp->turn_locks->value.contains(key));
}

TEST_F(AgentTurn, CleanupEndsRunningAndQueuedTurnsAndReapsTheAgent) {
  // A `kill` program first on PATH must never be run: the agent is our own
  // child and is signalled as such.
  test::TempDir spy;
  const fs::path spy_log = spy / "kill-called";
  {
    std::ofstream(spy / "kill") << "#!/bin/sh\necho \"$@\" >> '" << spy_log.string() << "'\n";
    ::chmod((spy / "kill").c_str(), 0755);
  }
  test::ScopedEnv env;
  env.prepend_path(spy.path());

  const std::string bin = agent("plain");
  const std::string key = "workflow-e-t-developer";
  auto running = held_turn(key, bin);
  const auto pid = running.pid;
  ASSERT_NE(pid, 0u);
  auto queued = start(key, "say late", bin);
  // Ours, the running turn's and the queued one's.
  wait_until([&] { return h.acp->stream_tx.receiver_count() == 3; });
  drain_events();

  cleanup(key);

  const std::string expected = "ACP session '" + key + "' disconnected before turn completed";
  EXPECT_EQ(error_of(running.result), expected);
  EXPECT_EQ(error_of(queued), expected);
  // The queued turn did not start the agent again.
  EXPECT_FALSE(h.has_session(key));

  bool notified = false;
  for (const auto& e : drain_events()) {
    if (e.name == "acp:disconnected" && e.payload == json(key)) notified = true;
  }
  EXPECT_TRUE(notified);
  wait_until([&] { return gone(pid); });
  EXPECT_FALSE(fs::exists(spy_log));
}

TEST_F(AgentTurn, KeyThatTheSessionCommandPrefixesIsNotFound) {
  auto r = turn("plainkey", "say hello", agent("plain"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ACP session vanished");
  EXPECT_TRUE(h.has_session("main:plainkey"));
}

TEST_F(AgentTurn, CleanupOfAKeyWithoutSessionDoesNothing) {
  auto rx = h.acp->stream_tx.subscribe();
  drain_events();
  cleanup("workflow-e-t-nobody");
  EXPECT_FALSE(rx.try_recv().has_value());
  EXPECT_TRUE(drain_events().empty());
}

// A turn whose reader falls far behind the stream every session shares (a
// burst of 8,000 chunks of 2 KB while it is held) still ends normally, with
// its whole text.
TEST_F(AgentTurn, AReaderThatFallsBehindTheStreamGetsTheWholeText) {
  const std::string bin = agent("burst", {}, "stream_agent.mjs");
  const std::string key = "workflow-burst";
  const auto go = h.dir / "burst-go";
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  auto turn = start_on(io.get_executor(), key, "burst 8000 2048 " + go.string(), bin);
  std::thread runner([&] { io.run(); });
  wait_until([&] { return std::filesystem::exists(go.string() + ".seen"); });
  // The turn's reader is held until the agent has streamed everything and
  // its turn is over.
  asio::post(io, [&] {
    std::ofstream(go).close();
    wait_until([&] {
      auto handle = h.handle(key);
      std::lock_guard lock(handle.turn_data->mutex);
      return !handle.turn_data->value.status.empty();
    });
  });
  auto r = test::wait_for(turn);
  work.reset();
  runner.join();
  std::string expected;
  for (int i = 0; i < 8000; ++i) expected.append(2048, static_cast<char>('a' + i % 26));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), expected.size());
  EXPECT_TRUE(*r == expected);
  cleanup(key);
}

// A session ended by its key's shutdown (the page's acp_shutdown) ends the
// turn waiting on it with the disconnect error, and its agent with it.
TEST_F(AgentTurn, AShutdownOfTheSessionEndsTheTurnWaitingOnIt) {
  const std::string bin = agent("hang");
  const std::string key = "workflow-shut";
  auto running = held_turn(key, bin);
  h.await(acp::acp_shutdown_impl(*h.acp, key));
  EXPECT_EQ(error_of(running.result),
            "ACP session '" + key + "' disconnected before turn completed");
  wait_until([&] { return gone(running.pid); });
}

// A clean-up that comes while the key's session is still starting calls the
// start off: the turn fails at once and the agent's process is ended.
TEST_F(AgentTurn, ACleanupDuringTheStartEndsTheStartAndItsAgent) {
  const auto pids = h.dir / "starting-pids";
  const std::string bin = agent(
      "starting", {{"STREAM_NEW", "hang"}, {"STREAM_PIDS", pids.string()}}, "stream_agent.mjs");
  const std::string key = "workflow-starting";
  auto running = start(key, "plain", bin);
  wait_until([&] { return std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0; });
  cleanup(key);
  EXPECT_EQ(error_of(running), acp::kStartStopped);
  std::ifstream in(pids);
  for (long pid; in >> pid;) {
    wait_until([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; });
  }
  EXPECT_FALSE(h.has_session(key));
}

// A turn with a limit that the agent outlives fails naming the limit, and
// its session ends.
TEST_F(AgentTurn, ATurnPastItsLimitEndsItsSession) {
  const std::string bin = agent("limited");
  const std::string key = "workflow-limited";
  auto running = start_on(h.executor(), key, "hang", bin, std::chrono::seconds(2));
  EXPECT_EQ(error_of(running),
            "The agent's turn in session '" + key + "' ran past its limit of 2 s");
  EXPECT_FALSE(h.has_session(key));
}

}  // namespace
}  // namespace velkor::workflow
