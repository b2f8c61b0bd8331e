// WorkflowOrchestrator: the workflow engine of the process. It holds the
// stores of workflow and plan executions, their dependency graphs, the event
// router, the ACP session registry and the predefined agents directory. One
// is built per process (the desktop's setup hook, the daemon's context) and
// held through a shared_ptr; background work (one task per launched task, the
// completion work, merges) keeps a shared_ptr to it, so every piece of work
// sees the same stores, graph maps, merge locks and session registry.
//
// The workflow half of its operations lives in orchestrator.cpp and the task
// runner's files; the plan half (plan executions, task merges) in the plan
// controller's. Every member is safe to use from any runtime thread: the
// stores lock themselves, the graph maps sit behind async mutexes held for
// one lookup or update at a time, never across another lock or an agent turn.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acp/key_lock.h"
#include "acp/state.h"
#include "app/event_sink.h"
#include "util/async_mutex.h"
#include "util/result.h"
#include "workflow/dependencies.h"
#include "workflow/event_router.h"
#include "workflow/models.h"
#include "workflow/plan_execution_store.h"
#include "workflow/session.h"
#include "workflow/status.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {

// Dependency graphs by execution id, behind one async mutex.
struct GraphMap {
  AsyncMutex mutex;
  std::map<std::string, DependencyGraph> graphs;
};

class WorkflowOrchestrator : public std::enable_shared_from_this<WorkflowOrchestrator> {
 public:
  WorkflowOrchestrator(app::EventSink sink, acp::AcpState acp,
                       std::filesystem::path predefined_agents_dir,
                       std::shared_ptr<EventRouter> router,
                       std::shared_ptr<SessionManager> sessions);

  const std::filesystem::path& predefined_agents_dir() const { return agents_dir; }

  // Fields, shared by every holder of the orchestrator.
  std::shared_ptr<TaskExecutionStore> task_store;
  std::shared_ptr<PlanExecutionStore> plan_store;
  std::shared_ptr<GraphMap> plan_graphs;
  std::shared_ptr<EventRouter> event_router;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<GraphMap> workflow_graphs;
  // Repository key → the mutex a plan merge holds for its whole run.
  acp::KeyLocks merge_locks;
  app::EventSink event_sink;
  // The session registry; on the desktop its `usage_map` is the managed
  // WorkflowUsageMap (the daemon has none).
  acp::AcpState acp_state;
  std::filesystem::path agents_dir;
};

}  // namespace velkor::workflow
