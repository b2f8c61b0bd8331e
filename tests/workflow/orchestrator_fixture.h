// What the orchestrator's tests share: an orchestrator whose events go to a
// broadcast the test reads, run on a private single-threaded io_context.
// `run` returns once the io_context has run out of work, so every task the
// orchestrator spawned in the background (launches, completion work) has
// finished by then.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "acp/state.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "test_names.h"
#include "workflow/event_router.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"

namespace velkor::workflow::test_support {

inline model::Plan plan_of(std::string title, std::vector<model::TaskDefinition> tasks) {
  return model::Plan{std::move(title), "", std::move(tasks)};
}

inline model::TaskDefinition task_def(std::string id, std::vector<std::string> depends_on = {},
                                      std::vector<model::AgentType> agents = {
                                          model::AgentType::developer()}) {
  return model::TaskDefinition{.id = id,
                               .title = "Task " + id,
                               .description = "Do " + id,
                               .agents = std::move(agents),
                               .depends_on = std::move(depends_on)};
}

// A plan task as registration takes it: "Task <id>", "Do <id>".
inline model::TaskDefinition plan_task_def(std::string id, std::vector<std::string> depends_on = {},
                                           std::string status = "",
                                           std::vector<model::AgentType> agents = {
                                               model::AgentType::developer()}) {
  model::TaskDefinition d = task_def(std::move(id), std::move(depends_on), std::move(agents));
  d.status = std::move(status);
  return d;
}

// The "type" of each workflow event, in order.
inline std::vector<std::string> event_types(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"]);
  return out;
}

class OrchestratorFixture {
 public:
  // `usage`: the desktop's usage map (none: the daemon's case).
  explicit OrchestratorFixture(std::shared_ptr<model::WorkflowUsageMap> usage = nullptr) {
    acp.usage_map = std::move(usage);
    auto router = std::make_shared<EventRouter>(EventRouter{sink});
    orchestrator = std::make_shared<WorkflowOrchestrator>(sink, acp, "/nonexistent-agents", router,
                                                          std::make_shared<SessionManager>());
  }

  // Runs `task` and everything it spawns to the end. Past the safety limit
  // the failure says which of the two was still running: the task itself,
  // or (the task has ended, perhaps with an exception) the work it spawned.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    io.restart();
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run_for(velkor::test::kSafetyLimit);
    const bool ended = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ended) {
      ADD_FAILURE() << "the test's coroutine did not end within the safety limit";
      throw velkor::test::Hung{};
    }
    if (!io.stopped()) {
      ADD_FAILURE() << "the test's coroutine ended, but the work it spawned on the io_context (a "
                       "plan start, a task launch or completion, a git run) was still running at "
                       "the safety limit";
    }
    return future.get();
  }

  // The workflow events emitted since the last call, each as its
  // {"type", "data"} object.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    while (auto received = listener.try_recv()) {
      auto* event = std::get_if<base::DaemonEvent>(&*received);
      if (event == nullptr || event->name != kWorkflowEventsChannel) continue;
      for (const auto& item : event->payload) out.push_back(item);
    }
    return out;
  }

  // The events of `type` among `all`.
  static std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& all,
                                             const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const auto& event : all) {
      if (event["type"] == type) out.push_back(event);
    }
    return out;
  }

  model::TaskExecution task(const std::string& execution_id, const std::string& task_id) {
    auto found = run(orchestrator->task_store->get_task(execution_id, task_id));
    if (!found) throw std::runtime_error("no task " + task_id);
    return *found;
  }

  model::TaskStatus graph_status(const std::string& execution_id, const std::string& task_id) {
    auto locked = orchestrator->workflow_graphs->mutex.try_lock();
    if (!locked) throw std::runtime_error("graph mutex held");
    return orchestrator->workflow_graphs->graphs.at(execution_id).nodes().at(task_id).status;
  }

  velkor::test::TempHome home;
  base::DaemonEventBroadcast broadcast{100000};
  BroadcastReceiver<base::DaemonEvent> listener = broadcast.subscribe();
  base::EventSink sink = base::EventSink::daemon(broadcast);
  acp::AcpState acp;
  std::shared_ptr<WorkflowOrchestrator> orchestrator;
  boost::asio::io_context io;
};

}  // namespace velkor::workflow::test_support
