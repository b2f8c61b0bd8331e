// The daemon's request dispatch: every request is answered with the one
// reply kind the desktop expects of it, the requests the daemon answers
// itself, and the same handlers the desktop runs.
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "app/commands/all_commands.h"
#include "base/command_registry.h"
#include "base/daemon_events.h"
#include "daemon/context.h"
#include "daemon/dispatch.h"
#include "proto/messages.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace velkor::proto {
void PrintTo(const WsResponse& reply, std::ostream* out) { *out << diagnostic_text(reply); }
}  // namespace velkor::proto

namespace velkor::daemon {
namespace {

namespace fs = std::filesystem;
namespace ops = proto::ops;
using proto::WsResponse;
using velkor::test::run_awaitable;
using velkor::test::TempDir;
using velkor::test::TempHome;

enum Kind : std::size_t { Ok = 0, Json = 2, Text = 3, Bool = 4, Pong = 5 };

// The reply kind of every request on success, in request order.
constexpr Kind kExpectedKinds[proto::kOpCount] = {
    Pong, Ok,   Json, Ok,   Ok,   Json, Text, Ok,   Text, Text,  // 0-9
    Json, Json, Json, Json, Json, Json, Json, Ok,   Json, Text,  // 10-19
    Json, Json, Json, Text, Json, Ok,   Ok,   Json, Ok,   Ok,    // 20-29
    Json, Ok,   Bool, Ok,   Ok,   Ok,   Json, Json, Json, Json,  // 30-39
    Json, Json, Json, Bool, Ok,   Json, Ok,   Ok,   Json, Ok,    // 40-49
    Json, Ok,   Json, Json, Json, Ok,   Ok,   Ok,   Ok,   Ok,    // 50-59
    Ok,   Ok,   Json, Json, Json, Json, Text, Ok,   Ok,   Ok,    // 60-69
    Text, Text, Text, Text, Json, Text, Text, Ok,   Ok,   Ok,    // 70-79
    Ok,   Ok,   Ok,   Ok,   Ok,   Text, Text, Json, Json, Text,  // 80-89
    Json, Ok,   Json, Json, Json, Json, Bool, Ok,   Json, Json,  // 90-99
};

// The request at `index` with every field empty.
proto::WsRequest default_request(std::size_t index) {
  proto::WsRequest request;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((index == I ? (void)request.op.template emplace<I>() : (void)0), ...);
  }
  (std::make_index_sequence<proto::kOpCount>());
  return request;
}

class Dispatch : public ::testing::Test {
 protected:
  ~Dispatch() override { runtime.shutdown(); }

  WsResponse ask(proto::WsRequest request) {
    return run_awaitable(runtime.executor(), daemon::handle_request(ctx, std::move(request)));
  }

  TempHome home;
  TempDir project;
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  std::shared_ptr<const daemon::DaemonCtx> ctx =
      daemon::build_ctx(base::DaemonEventBroadcast(base::kDaemonEventCapacity));
};

// The desktop accepts exactly the kind its handler's answer travels as, and
// the daemon answers with the same: both come from the one binding, checked
// here against the kind each request must have.
TEST_F(Dispatch, EveryRequestHasItsReplyKind) {
  const base::CommandRegistry registry = app::build_command_registry();
  for (std::size_t i = 0; i < proto::kOpCount; ++i) {
    SCOPED_TRACE(std::string(proto::op_name(i)));
    if (auto kind = registry.reply_kind(i)) {
      EXPECT_EQ(*kind, kExpectedKinds[i]);
      continue;
    }
    // Not bound to a handler: answered by the daemon itself, or by a
    // subsystem still to come.
    WsResponse reply = ask(default_request(i));
    if (reply == WsResponse::error(std::string(proto::op_name(i)) + " is not available yet")) {
      continue;
    }
    EXPECT_EQ(reply.index(), kExpectedKinds[i]) << proto::diagnostic_text(reply);
  }
}

TEST_F(Dispatch, RequestsTheDaemonAnswersItself) {
  EXPECT_EQ(ask(ops::Ping{}), WsResponse::pong());
  EXPECT_EQ(ask(ops::Shutdown{}), WsResponse::ok());
  // Task and workflow controls of unknown ids name them.
  EXPECT_EQ(ask(ops::PauseTask{"no-such-execution", "no-such-task"}),
            WsResponse::error("Execution not found: no-such-execution"));
  EXPECT_EQ(ask(ops::ResumeAllTasks{"no-such-execution"}),
            WsResponse::error("Execution not found: no-such-execution"));
  EXPECT_EQ(ask(ops::PauseWorkflowExecution{"x"}), WsResponse::error("Execution not found: x"));
  // And the daemon keeps serving.
  EXPECT_EQ(ask(ops::Ping{}), WsResponse::pong());
}

TEST_F(Dispatch, DeleteDir) {
  TempDir dir;
  fs::create_directories(dir.path() / "tree" / "deep");
  std::ofstream(dir.path() / "tree" / "deep" / "file") << "x";
  std::ofstream(dir.path() / "plain") << "x";

  EXPECT_EQ(ask(ops::DeleteDir{(dir.path() / "tree").string()}), WsResponse::ok());
  EXPECT_FALSE(fs::exists(dir.path() / "tree"));
  // Nothing there: done already.
  EXPECT_EQ(ask(ops::DeleteDir{(dir.path() / "tree").string()}), WsResponse::ok());
  EXPECT_EQ(ask(ops::DeleteDir{(dir.path() / "plain" / "sub").string()}), WsResponse::ok());
  // Cannot be removed (a kernel view refuses every unlink, also to root):
  // the path first, then the system's reason.
  WsResponse refused = ask(ops::DeleteDir{"/proc/self/fdinfo"});
  auto* error = std::get_if<WsResponse::Err>(&refused.value);
  ASSERT_NE(error, nullptr) << proto::diagnostic_text(refused);
  EXPECT_EQ(error->message.rfind("Failed to remove directory /proc/self/fdinfo: ", 0), 0u)
      << error->message;
}

TEST_F(Dispatch, RunsTheDesktopsHandlers) {
  EXPECT_EQ(ask(ops::EnvSet{"API_URL", "https://example.test"}), WsResponse::ok());
  EXPECT_EQ(ask(ops::EnvGetAll{}),
            WsResponse::json(nlohmann::json{{"API_URL", "https://example.test"}}));
  EXPECT_EQ(ask(ops::EnvDelete{"API_URL"}), WsResponse::ok());
  EXPECT_EQ(ask(ops::EnvGetAll{}), WsResponse::json(nlohmann::json::object()));

  TempDir dir;
  std::ofstream(dir.path() / "notes.txt") << "hello";
  EXPECT_EQ(ask(ops::ReadFileContent{(dir.path() / "notes.txt").string(), dir.path().string()}),
            WsResponse::text("hello"));
  // A failing handler's message is the reply, unchanged.
  EXPECT_EQ(ask(ops::ReadFileContent{"/etc/hostname", dir.path().string()}),
            WsResponse::error("Path traversal attempt detected: /etc/hostname is outside allowed "
                              "base " +
                              dir.path().string()));
}

// The interactive coordinator run is served by the orchestrator of the
// daemon's context, for the window the request names.
TEST_F(Dispatch, RunsTheInteractiveCoordinatorOfTheRequestsWindow) {
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto rx = events.subscribe();
  auto own = daemon::build_ctx(events);
  auto run = [&] {
    ops::RunInteractiveWithCoordinator op{
        "Say hello", project.path().string(), {}, std::nullopt, "w1", std::nullopt, std::nullopt};
    return run_awaitable(runtime.executor(), daemon::handle_request(own, std::move(op)));
  };

  EXPECT_EQ(run(), WsResponse::error("Coordinator agent not found: Agent 'co-ordinator' not "
                                     "found in any agents directory"));
  EXPECT_FALSE(rx.try_recv());

  // The project's own coordinator; with no agent to route to, no turn runs.
  fs::create_directories(project.path() / ".claude" / "agents");
  std::ofstream(project.path() / ".claude" / "agents" / "co-ordinator.md")
      << "---\nname: co-ordinator\n---\nYou route.\n";
  EXPECT_EQ(run(), WsResponse::ok());
  auto event = rx.try_recv();
  ASSERT_TRUE(event);
  auto* done = std::get_if<base::DaemonEvent>(&*event);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->name, "interactive:done");
  EXPECT_EQ(done->payload, (nlohmann::json{{"windowLabel", "w1"}}));
}

// With no plan held the snapshot is empty; the plans that exist are covered
// by the end-to-end run that loses its tunnel mid-plan.
TEST_F(Dispatch, APlanStateSnapshotOfNoPlans) {
  EXPECT_EQ(ask(ops::SnapshotPlanState{}),
            WsResponse::json(nlohmann::json::parse(R"({"current_agents": {}, "plans": []})")));
}

TEST_F(Dispatch, RepositorySetupRunsItsBody) {
  const std::string missing = (project.path() / "missing").string();
  EXPECT_EQ(ask(ops::GitInit{missing, std::nullopt}),
            WsResponse::error("Working directory does not exist: " + missing));
}

}  // namespace
}  // namespace velkor::daemon
