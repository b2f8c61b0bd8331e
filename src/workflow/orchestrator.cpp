#include "workflow/orchestrator.h"

namespace velkor::workflow {

WorkflowOrchestrator::WorkflowOrchestrator(app::EventSink sink, acp::AcpState acp,
                                           std::filesystem::path predefined_agents_dir,
                                           std::shared_ptr<EventRouter> router,
                                           std::shared_ptr<SessionManager> sessions)
    : task_store(std::make_shared<TaskExecutionStore>()),
      plan_store(std::make_shared<PlanExecutionStore>()),
      plan_graphs(std::make_shared<GraphMap>()),
      event_router(std::move(router)),
      session_manager(std::move(sessions)),
      workflow_graphs(std::make_shared<GraphMap>()),
      merge_locks(acp::make_shared_locked<std::map<std::string, std::shared_ptr<AsyncMutex>>>()),
      event_sink(std::move(sink)),
      acp_state(std::move(acp)),
      agents_dir(std::move(predefined_agents_dir)) {}

}  // namespace velkor::workflow
