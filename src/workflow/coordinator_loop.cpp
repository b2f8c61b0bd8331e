#include "workflow/orchestrator.h"

namespace velkor::workflow {

boost::asio::awaitable<VoidResult> WorkflowOrchestrator::run_coordinator_loop(
    std::string execution_id, std::string task_id) {
  co_return Err("The coordinator loop is not available yet");
}

}  // namespace velkor::workflow
