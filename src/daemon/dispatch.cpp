#include "daemon/dispatch.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/command_registry.h"
#include "app/shell_commands.h"

namespace velkor::daemon {

namespace {

namespace ops = proto::ops;

const app::CommandRegistry& handlers() {
  static const app::CommandRegistry registry = app::build_command_registry();
  return registry;
}

}  // namespace

std::optional<proto::WsResponse> immediate_answer(const proto::WsRequest& request) {
  return std::visit(
      [](const auto& op) -> std::optional<proto::WsResponse> {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, ops::Ping>) {
          return proto::WsResponse::pong();
        } else if constexpr (std::is_same_v<Op, ops::Shutdown> ||
                             std::is_same_v<Op, ops::PauseTask> ||
                             std::is_same_v<Op, ops::ResumeTask> ||
                             std::is_same_v<Op, ops::RetryTask> ||
                             std::is_same_v<Op, ops::StopTask> ||
                             std::is_same_v<Op, ops::PauseAllTasks> ||
                             std::is_same_v<Op, ops::ResumeAllTasks> ||
                             std::is_same_v<Op, ops::PauseWorkflowExecution> ||
                             std::is_same_v<Op, ops::ResumeWorkflowExecution>) {
          // Accepted and dropped: the daemon keeps running, nothing changes.
          return proto::WsResponse::ok();
        } else {
          return std::nullopt;
        }
      },
      request.op);
}

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request) {
  if (auto answer = immediate_answer(request)) co_return std::move(*answer);
  // The desktop's own removal body: the same checks (a path holding NUL,
  // anything but a directory or a link to one) on this host.
  if (auto* remove = std::get_if<ops::DeleteDir>(&request.op)) {
    auto removing = app::remove_dir_all_impl(std::move(remove->path));
    VoidResult removed = co_await std::move(removing);
    co_return removed ? proto::WsResponse::ok() : proto::WsResponse::error(removed.error());
  }
  if (app::ServeOp serve = handlers().serve(request.index())) {
    auto serving = serve(ctx->services, std::move(request));
    proto::WsResponse reply = co_await std::move(serving);
    co_return reply;
  }
  co_return proto::WsResponse::error(std::string(request.name()) + " is not available yet");
}

}  // namespace velkor::daemon
