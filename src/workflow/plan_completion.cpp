#include "workflow/orchestrator.h"

namespace velkor::workflow {

boost::asio::awaitable<VoidResult> WorkflowOrchestrator::on_task_workflow_completed(
    std::string plan_execution_id, std::string plan_task_id, std::string workflow_execution_id) {
  co_return Err("Plan task completion is not available yet");
}

}  // namespace velkor::workflow
