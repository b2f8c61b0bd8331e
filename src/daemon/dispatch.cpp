/*
 * Routes one request to the code that answers it. The caller takes a turn with `request_turn` on
 * arrival and passes it to `handle_request`, which answers a ping at once, waits for the turn, and
 * then tries directory removal, the plan snapshot and the command registry in that order. An
 * operation that none of them serves gets an error reply.
 */
#include "daemon/dispatch.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/commands/all_commands.h"
#include "base/command_registry.h"
#include "base/shell_commands.h"
#include "workflow/orchestrator.h"
#include "workflow/plan_execution_store.h"
#include "workflow/task_execution_store.h"
#include "workflow/task_routing.h"

namespace velkor::daemon {

namespace {

namespace ops = proto::ops;

// Built on the first call, which the language makes safe among threads, and then shared, so turns
// and handlers come from the same registry.
const base::CommandRegistry& handlers() {
  static const base::CommandRegistry registry = app::build_command_registry();
  return registry;
}

// Every plan execution the daemon holds, and the agent now at work on each
// plan task: {"current_agents": {task id: agent slug}, "plans": [...]}. A
// desktop that lost its connection learns the plans' state from it.
boost::asio::awaitable<proto::WsResponse> snapshot_plan_state(const handler::Services& services) {
  // Made as an empty object and an empty array, so that without an orchestrator or plans the reply
  // holds {} and [] rather than null.
  nlohmann::json agents = nlohmann::json::object();
  nlohmann::json plans = nlohmann::json::array();
  if (services.orchestrator) {
    auto listing = services.orchestrator->plan_store->get_all_plans();
    std::vector<model::PlanExecution> all = co_await std::move(listing);
    for (const model::PlanExecution& plan : all) {
      for (const auto& [task_id, task] : plan.tasks) {
        // A task with no workflow execution has no agent to report; its plan is still listed.
        if (!task.workflow_execution_id) continue;
        auto looking =
            services.orchestrator->task_store->get_execution(*task.workflow_execution_id);
        std::optional<model::WorkflowExecution> execution = co_await std::move(looking);
        // The id may name an execution the store does not return; the task is then left out of
        // `current_agents`.
        if (!execution) continue;
        for (const auto& [id, run] : execution->tasks) {
          if (!run.current_agent) continue;
          // Keyed by the plan's task id, not by the inner `id`. The first run with a current agent
          // wins, so each plan task has at most one entry.
          agents[task_id] = workflow::agent_type_to_slug(*run.current_agent);
          break;
        }
      }
      plans.push_back(plan);
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["current_agents"] = std::move(agents);
  out["plans"] = std::move(plans);
  co_return proto::WsResponse::json(std::move(out));
}

}  // namespace

std::optional<proto::WsResponse> immediate_answer(const proto::WsRequest& request) {
  if (std::holds_alternative<ops::Ping>(request.op)) return proto::WsResponse::pong();
  return std::nullopt;
}

StreamTurn request_turn(const proto::WsRequest& request) { return handlers().arrive(request); }

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request,
                                                         StreamTurn turn) {
  // Ahead of the wait, so a ping is never held up by a stream.
  if (auto answer = immediate_answer(request)) co_return std::move(*answer);
  // The wait comes before every branch that does work; running a handler first would let it
  // overtake earlier requests on its stream.
  auto waiting = turn.wait();
  co_await std::move(waiting);
  // The desktop's own removal body: the same checks (a path holding NUL,
  // anything but a directory or a link to one) on this host.
  if (auto* remove = std::get_if<ops::DeleteDir>(&request.op)) {
    auto removing = base::remove_dir_all_impl(std::move(remove->path));
    VoidResult removed = co_await std::move(removing);
    co_return removed ? proto::WsResponse::ok() : proto::WsResponse::error(removed.error());
  }
  if (std::holds_alternative<ops::SnapshotPlanState>(request.op)) {
    auto snapshot = snapshot_plan_state(ctx->services);
    co_return co_await std::move(snapshot);
  }
  if (base::ServeOp serve = handlers().serve(request.index())) {
    // The turn moves into the handler, which can pass its ordered step on before it has finished.
    auto serving = serve(ctx->services, std::move(request), std::move(turn));
    proto::WsResponse reply = co_await std::move(serving);
    co_return reply;
  }
  co_return proto::WsResponse::error(std::string(request.name()) + " is not available yet");
}

}  // namespace velkor::daemon
