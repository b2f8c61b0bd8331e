// start_workflow_execution from a local window, from a remote window through
// the daemon's server and handler, and on the daemon executable itself.
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handler/services.h"
#include "proto/messages.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "workflow/commands/runner_commands.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"
#include "workflow/test_names.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;

// The tests pass this plan to create_execution and use the id it returns; the execution stays
// unstarted until the command runs.
model::Plan one_task_plan() {
  return model::Plan{"P",
                     "",
                     {model::TaskDefinition{
                         .id = "a", .title = "Task a", .agents = {model::AgentType::developer()}}}};
}

class StartCommand : public OrchestratorWindowTest {
 protected:
  // The harness finds commands by name, so registration has to come before the first h.run. `h`
  // belongs to the base fixture and therefore already exists here.
  StartCommand() { register_runner_commands(h.registry()); }

  // Whether an ExecutionStarted of `id` is among what `rx` received.
  static bool started_announced(BroadcastReceiver<base::DaemonEvent>& rx, const std::string& id) {
    // The loop doesn't stop at a match but empties the receiver, so a later call on the same
    // receiver sees only events sent since this one.
    bool seen = false;
    while (auto received = rx.try_recv()) {
      auto* event = std::get_if<base::DaemonEvent>(&*received);
      if (event == nullptr || event->name != kWorkflowEventsChannel) continue;
      const json& e = event->payload.at(0);
      // The type is compared first, and && then skips the data lookup for other event types, which
      // need not carry an execution_id.
      seen |= e["type"] == "ExecutionStarted" && e["data"]["execution_id"] == id;
    }
    return seen;
  }

  // Subscribed while the fixture is being built, before a test body runs, so the announcement of a
  // start can't be missed.
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
};

TEST_F(StartCommand, LocalWindowStartsOnThisProcesssOrchestrator) {
  auto id = h.await(orchestrator->create_execution(one_task_plan()));
  ASSERT_TRUE(id) << id.error();

  auto started = h.run("start_workflow_execution", {{"executionId", *id}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, json(nullptr));
  EXPECT_TRUE(started_announced(listener, *id));
  EXPECT_EQ(h.await(orchestrator->task_store->get_execution(*id))->status,
            model::ExecutionStatus::Running);

  // The first start left the execution Running, so a second one is refused and the message quotes
  // that status.
  auto again = h.run("start_workflow_execution", {{"executionId", *id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Execution already started (status: Running)");
  auto unknown = h.run("start_workflow_execution", {{"executionId", "exec-none"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Execution not found");
}

TEST_F(StartCommand, RemoteWindowStartsOnTheDaemonsOrchestrator) {
  velkor::test::TempDir local_root, remote_root;
  projects->set_remote("main", {local_root.path().string(), remote_root.path().string()});
  velkor::test::InProcessDaemon daemon;
  // The daemon has its own event stream, separate from the one behind `listener`; this
  // subscription must exist before the command runs.
  auto daemon_events = daemon.events().subscribe();
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  const auto& served = daemon.services().orchestrator;
  ASSERT_NE(served, nullptr);
  // Created directly on the daemon's orchestrator, so a start handled by the local one would fail
  // with "Execution not found".
  auto id = h.await(served->create_execution(one_task_plan()));
  ASSERT_TRUE(id) << id.error();

  auto started = h.run("start_workflow_execution", {{"executionId", *id}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(*started, json(nullptr));
  EXPECT_EQ(h.await(served->task_store->get_execution(*id))->status,
            model::ExecutionStatus::Running);
  EXPECT_TRUE(started_announced(daemon_events, *id));
  // This process's orchestrator was not asked.
  EXPECT_FALSE(started_announced(listener, *id));

  // The daemon's error comes back unchanged.
  auto again = h.run("start_workflow_execution", {{"executionId", *id}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Execution already started (status: Running)");
}

TEST(StartWorkflowExecutionOnTheDaemon, ReachesTheDaemonsOrchestrator) {
  velkor::test::CommandHarness h;
  velkor::test::DaemonProcess daemon;
  auto client = std::make_shared<remote::WsClient>();
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  // An id that no orchestrator holds is enough here: the answer expected below is the
  // orchestrator's own text for an unknown execution, the same as in the local window.
  proto::WsRequest request = proto::ops::StartWorkflowExecution{"exec-none"};
  auto reply = h.await(client->call(std::move(request)));
  // Two layers of failure: `reply` is false when the call itself fails, while a refusal by the
  // command arrives as a successful reply holding an error response.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, proto::WsResponse::error("Execution not found")) << daemon.output();
}

}  // namespace
}  // namespace velkor::workflow
