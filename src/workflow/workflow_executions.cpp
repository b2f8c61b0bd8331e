// Creating and starting workflow executions.
//
// A task is launched by exactly one of the places that may launch it
// (`start_execution` for the tasks ready at the start, the completion work
// of a task for its dependents): each marks the task's graph node Running in
// the same hold of the graph mutex in which it found the task ready, and
// only then spawns its launch.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/ids.h"
#include "util/logging.h"
#include "workflow/orchestrator.h"

namespace velkor::workflow {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_launch(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                                 std::string execution_id, std::string task_id) {
  try {
    auto launching = orchestrator->launch_task(execution_id, task_id);
    // Nobody waits for a background launch: its outcome has been logged and
    // announced by launch_task itself.
    (void)co_await std::move(launching);
  } catch (const std::exception& e) {
    log::error("[Workflow] Task {} of execution {} ended with an internal error: {}", task_id,
               execution_id, e.what());
  }
}

}  // namespace

void WorkflowOrchestrator::spawn_launch(asio::any_io_executor executor, std::string execution_id,
                                        std::string task_id) {
  asio::co_spawn(std::move(executor),
                 run_launch(shared_from_this(), std::move(execution_id), std::move(task_id)),
                 asio::detached);
}

asio::awaitable<Result<std::string>> WorkflowOrchestrator::create_execution(model::Plan plan) {
  std::string execution_id = new_id("exec-");
  // Named first (g++ 12 and co_await), here and below.
  auto creating = task_store->create_execution(execution_id, plan.title);
  if (VoidResult created = co_await std::move(creating); !created) co_return Err(created.error());
  const std::uint64_t defined = plan.tasks.size();
  for (model::TaskDefinition& definition : plan.tasks) {
    model::TaskExecution task = model::TaskExecution::create(std::move(definition));
    auto adding = task_store->add_task(execution_id, std::move(task));
    if (VoidResult added = co_await std::move(adding); !added) co_return Err(added.error());
  }
  std::optional<model::WorkflowExecution> execution =
      co_await task_store->get_execution(execution_id);
  if (!execution) co_return Err("Execution not found");

  DependencyGraph graph;
  if (auto built = graph.build_graph(execution->tasks); !built) co_return Err(built.error());
  {
    auto guard = co_await workflow_graphs->mutex.lock();
    workflow_graphs->graphs.insert_or_assign(execution_id, std::move(graph));
  }

  WorkflowEvent created{
      WorkflowEvent::ExecutionCreated{execution_id, std::move(plan.title), defined}};
  event_router->emit(std::move(created));
  co_return execution_id;
}

asio::awaitable<VoidResult> WorkflowOrchestrator::start_execution(std::string execution_id) {
  // Check and set in one hold of the store's lock: of two starts of one
  // execution only the first gets past here.
  auto beginning = task_store->begin_execution(execution_id);
  if (VoidResult begun = co_await std::move(beginning); !begun) co_return Err(begun.error());
  clear_cancellation(execution_id);
  event_router->emit(WorkflowEvent{WorkflowEvent::ExecutionStarted{execution_id}});

  std::vector<std::string> ready;
  {
    auto guard = co_await workflow_graphs->mutex.lock();
    auto it = workflow_graphs->graphs.find(execution_id);
    if (it == workflow_graphs->graphs.end()) {
      co_return Err("Workflow dependency graph not found — was create_execution called?");
    }
    ready = it->second.get_ready_tasks();
    for (const std::string& task_id : ready)
      it->second.update_status(task_id, model::TaskStatus::Running);
  }

  auto executor = co_await asio::this_coro::executor;
  for (std::string& task_id : ready) spawn_launch(executor, execution_id, std::move(task_id));
  co_return VoidResult{};
}

}  // namespace velkor::workflow
