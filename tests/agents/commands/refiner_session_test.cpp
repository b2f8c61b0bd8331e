// The refiner on a real agent session: a scripted agent stands in for the
// default agent executable, found first on PATH.
#include "agents/commands/refiner_session.h"

#include <chrono>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "acp/state.h"
#include "app/app_test_env.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "model/usage.h"
#include "support/test_agents.h"

namespace velkor::agents {
namespace {

namespace asio = boost::asio;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test builds its own, so no test sees another's home, project or logs. The constructor
// prepares everything the agent process reads from its environment; a test may then add variables
// through env, but only before it calls refine(). Members are destroyed in reverse order, so env
// goes before dir, the directory its values point into.
struct RefinerFixture {
  TempDir dir;
  ScopedEnv env;
  std::string project;

  RefinerFixture() {
    env.set("HOME", (dir / "home").string());
    project = (dir / "project").string();
    std::filesystem::create_directories(project);
    test::write_agent_program(dir / "bin" / "claude-agent-acp",
                              test::scripted_agent("refiner_agent.mjs"));
    env.prepend_path(dir / "bin");
    // The agent runs in another process, so these two files are the way the tests learn what
    // prompt and what session settings reached it.
    env.set("REFINER_PROMPT_LOG", (dir / "prompt.txt").string());
    env.set("REFINER_SESSION_LOG", (dir / "session.json").string());
  }

  // The desktop's usage map, when the test plays the desktop.
  std::shared_ptr<model::WorkflowUsageMap> usage;
  // The events of the last refinement.
  std::vector<base::DaemonEvent> emitted;

  // Refines `input` and waits until the agent process is gone again.
  Result<nlohmann::ordered_json> refine(const std::string& input) {
    // The state lives for one call, so each refinement starts with no child pids and no sessions.
    // Only the usage map is shared with the fixture, which lets a test read it after the state is
    // gone; it stays null unless the test set it.
    acp::AcpState state;
    state.usage_map = usage;
    base::DaemonEventBroadcast events{10000};
    // Subscribed before the refinement starts, so that its first events are not missed.
    auto listener = events.subscribe();
    // The lambda below returns nothing, so the result leaves it through this variable; the
    // placeholder shows up in a test only if the assignment was never reached.
    Result<nlohmann::ordered_json> result = Err("not run");
    test::run_awaitable([&]() -> asio::awaitable<void> {
      auto refining =
          acp_refine_prompt_impl(input, project, state, base::EventSink::daemon(events));
      result = co_await std::move(refining);
      for (;;) {
        {
          // The inner block releases the mutex before the wait below. Held across the suspension,
          // it would block whoever has to remove the pid, and the loop would not end.
          std::lock_guard lock(state.child_pids->mutex);
          if (state.child_pids->value.empty()) break;
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      }
    });
    emitted.clear();
    // Takes what is already queued without waiting; entries of the listener's other alternatives
    // are skipped.
    while (auto r = listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*r)) emitted.push_back(*e);
    }
    std::lock_guard lock(state.sessions->mutex);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method has
    // a result to return.
    EXPECT_TRUE(state.sessions->value.empty()) << "the refiner session was registered";
    return result;
  }
};

TEST(RefinerSession, AnswerInAFenceIsReturnedAndInputArrivesUnchanged) {
  REQUIRE_NODE_AGENTS();
  RefinerFixture f;
  auto refined = f.refine("  review my code\n");
  ASSERT_TRUE(refined) << refined.error();
  EXPECT_EQ(*refined, nlohmann::ordered_json({{"description", "Reviews code"},
                                              {"system_prompt", "You review code."}}));
  EXPECT_EQ(read_text(f.dir / "prompt.txt"), "  review my code\n");
  auto session = nlohmann::json::parse(read_text(f.dir / "session.json"));
  EXPECT_EQ(session["cwd"], f.project);
  // Searches the whole dump, so the test does not depend on the field that carries the
  // instructions.
  EXPECT_THAT(session.dump(), HasSubstr("You rewrite rough agent-role descriptions"));
}

TEST(RefinerSession, TwoObjectsInTheAnswerAreAParseError) {
  REQUIRE_NODE_AGENTS();
  RefinerFixture f;
  // Each object is valid alone, but together they are not one JSON value; the answer must fail and
  // not yield the first object.
  f.env.set("REFINER_ANSWER", R"({"description": "a"} {"description": "b"})");
  auto refined = f.refine("review my code");
  ASSERT_FALSE(refined);
  EXPECT_THAT(refined.error(), StartsWith("Refiner JSON parse error: "));
}

TEST(RefinerSession, TheRefinerSessionRecordsItsUsageOnTheDesktop) {
  REQUIRE_NODE_AGENTS();
  RefinerFixture f;
  // Must be set before refine(), which copies the pointer into its state.
  f.usage = std::make_shared<model::WorkflowUsageMap>();
  f.env.set("REFINER_USAGE", R"({"used": 640, "size": 100000})");
  ASSERT_TRUE(f.refine("review my code"));
  // The full key is not known beforehand, so it is taken from the emitted event. Without such an
  // event it stays empty and the prefix assertion below stops the test.
  std::string key;
  for (const auto& e : f.emitted) {
    if (e.name == "acp:usage-update") key = e.payload["sessionKey"];
  }
  ASSERT_THAT(key, StartsWith("__internal-refiner-"));
  auto snapshot = f.usage->snapshots.get(key);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->tokens_used, 640u);
  EXPECT_EQ(snapshot->context_size, 100000u);
}

}  // namespace
}  // namespace velkor::agents
