/*
 * Answers read requests about workflow executions, plans and agent transcripts. Each handler
 * passes the fields of one operation to a reading function and returns its Result unchanged, while
 * the reply codecs pair each result type with its conversions. The execution views read through
 * the orchestrator in WorkflowEngine; the two transcript handlers ignore their Services and work
 * from the operation's own fields. Registration comes last, after the codecs and handlers it
 * relies on.
 */
#include "workflow/commands/view_commands.h"

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "handler/services.h"
#include "workflow/agent_transcripts.h"
#include "workflow/execution_views.h"

namespace velkor::handler {

// Writer and reader of a reply are named side by side because they must agree on the JSON form: a
// field changed in one has to change in the other.
template <>
struct ReplyCodec<workflow::ExecutionStatusResponse>
    : RecordCodec<workflow::ExecutionStatusResponse, workflow::execution_status_json,
                  workflow::read_execution_status_response> {};
template <>
struct ReplyCodec<workflow::PlanExecutionOverview>
    : RecordCodec<workflow::PlanExecutionOverview, workflow::plan_overview_json,
                  workflow::read_plan_overview> {};
// The specialization is for the vector as a whole, so its two functions convert the complete list
// and not single elements.
template <>
struct ReplyCodec<std::vector<workflow::TaskOverview>>
    : RecordCodec<std::vector<workflow::TaskOverview>, workflow::task_overviews_json,
                  workflow::read_task_overviews> {};
template <>
struct ReplyCodec<std::vector<workflow::CompactAgentCard>>
    : RecordCodec<std::vector<workflow::CompactAgentCard>, workflow::compact_cards_json,
                  workflow::read_compact_cards> {};
template <>
struct ReplyCodec<workflow::DetailedAgentWorkflow>
    : RecordCodec<workflow::DetailedAgentWorkflow, workflow::detailed_workflow_json,
                  workflow::read_detailed_workflow> {};

// Awaiting inside a coroutine keeps `engine` and `op` alive in its frame until the reading ends,
// even if the reading refers to them.
boost::asio::awaitable<Result<workflow::ExecutionStatusResponse>> handle(
    WorkflowEngine engine, proto::ops::GetExecutionStatus op) {
  auto reading = workflow::get_execution_status_impl(engine.orchestrator, op.execution_id);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<workflow::PlanExecutionOverview>> handle(
    WorkflowEngine engine, proto::ops::GetPlanExecutionStatus op) {
  // This one is looked up by the plan execution's id, whereas the other orchestrator views take a
  // workflow execution's id.
  auto reading =
      workflow::get_plan_execution_status_impl(engine.orchestrator, op.plan_execution_id);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::vector<workflow::TaskOverview>>> handle(
    WorkflowEngine engine, proto::ops::GetTaskOverview op) {
  auto reading = workflow::get_task_overview_impl(engine.orchestrator, op.execution_id);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::vector<workflow::CompactAgentCard>>> handle(
    WorkflowEngine engine, proto::ops::GetCompactAgentCards op) {
  auto reading =
      workflow::get_compact_agent_cards_impl(engine.orchestrator, op.execution_id, op.task_id);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<workflow::DetailedAgentWorkflow>> handle(
    WorkflowEngine engine, proto::ops::GetDetailedAgentWorkflow op) {
  auto reading =
      workflow::get_detailed_agent_workflow_impl(engine.orchestrator, op.execution_id, op.task_id);
  co_return co_await std::move(reading);
}

// A transcript reply: the array's text on every side, never a tree of its
// values (a large transcript would cost many times its size); a daemon's
// text that is not one array is refused by the reader. The page gets the
// text as it was written.
template <>
struct ReplyCodec<workflow::TranscriptValues> {
  using Kind = proto::WsResponse::Text;
  // The text is moved, so a large transcript is not copied on its way into the reply.
  static proto::WsResponse to_wire(workflow::TranscriptValues transcript) {
    return proto::WsResponse::text(std::move(transcript.text));
  }
  // The one conversion here that can fail, hence the Result: it takes in text that came over the
  // wire.
  static Result<workflow::TranscriptValues> from_wire(Kind reply) {
    return workflow::read_transcript_text(std::move(reply.value));
  }
  // The text is JSON already, so it is wrapped as it stands and not parsed.
  static JsonText to_ipc(workflow::TranscriptValues transcript) {
    return JsonText{std::move(transcript.text)};
  }
};

boost::asio::awaitable<Result<workflow::TranscriptValues>> handle(
    const Services&, proto::ops::ReadAgentSessionJsonl op) {
  auto reading = workflow::read_agent_session_jsonl_impl(std::move(op.worktree_path),
                                                         std::move(op.session_id));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<workflow::TranscriptValues>> handle(
    const Services&, proto::ops::GetTaskAgentSession op) {
  // Four strings in a row: a swapped pair would compile unnoticed, so keep the order plan path,
  // task id, agent name, directory.
  auto reading = workflow::get_task_agent_session_impl(
      std::move(op.plan_path), std::move(op.task_id), std::move(op.agent_name), std::move(op.cwd));
  co_return co_await std::move(reading);
}

}  // namespace velkor::handler

namespace velkor::workflow {

void register_view_commands(base::CommandRegistry& registry) {
  namespace ops = proto::ops;
  // An operation added to this list needs a handle overload above, and a reply type of its own
  // needs a codec declared before its first use.
  handler::add_op<ops::GetExecutionStatus>(registry);
  handler::add_op<ops::GetPlanExecutionStatus>(registry);
  handler::add_op<ops::GetTaskOverview>(registry);
  handler::add_op<ops::GetCompactAgentCards>(registry);
  handler::add_op<ops::GetDetailedAgentWorkflow>(registry);
  handler::add_op<ops::ReadAgentSessionJsonl>(registry);
  handler::add_op<ops::GetTaskAgentSession>(registry);
}

}  // namespace velkor::workflow
