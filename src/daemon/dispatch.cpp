#include "daemon/dispatch.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/command_registry.h"

namespace velkor::daemon {

namespace {

namespace fs = std::filesystem;
namespace ops = proto::ops;

const app::CommandRegistry& handlers() {
  static const app::CommandRegistry registry = app::build_command_registry();
  return registry;
}

// Removes the directory and everything under it; a path where nothing
// exists is already done. A symbolic link is removed, not followed.
proto::WsResponse delete_dir(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec == std::errc::no_such_file_or_directory || status.type() == fs::file_type::not_found) {
    return proto::WsResponse::ok();
  }
  if (!ec) fs::remove_all(path, ec);
  if (ec) return proto::WsResponse::error("Failed to remove directory " + path + ": " + ec.message());
  return proto::WsResponse::ok();
}

// The requests the daemon answers itself; none for the others.
std::optional<proto::WsResponse> answer_here(const proto::WsRequest& request) {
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
        } else if constexpr (std::is_same_v<Op, ops::DeleteDir>) {
          return delete_dir(op.path);
        } else {
          return std::nullopt;
        }
      },
      request.op);
}

}  // namespace

boost::asio::awaitable<proto::WsResponse> handle_request(std::shared_ptr<const DaemonCtx> ctx,
                                                         proto::WsRequest request) {
  if (auto answer = answer_here(request)) co_return std::move(*answer);
  if (app::ServeOp serve = handlers().serve(request.index())) {
    auto serving = serve(ctx->services, std::move(request));
    proto::WsResponse reply = co_await std::move(serving);
    co_return reply;
  }
  co_return proto::WsResponse::error(std::string(request.name()) + " is not available yet");
}

}  // namespace velkor::daemon
