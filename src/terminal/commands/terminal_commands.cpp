#include "terminal/commands/terminal_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/command_registry.h"
#include "handler/op_command.h"
#include "remote/forward.h"
#include "shell/app.h"
#include "terminal/commands/pty_commands.h"
#include "terminal/remote_pty_bridge.h"

namespace velkor::handler {

namespace asio = boost::asio;
namespace ops = proto::ops;

namespace {

constexpr const char* kNoTerminals = "state not managed: PtyState";

}  // namespace

// In the daemon: output goes out as the terminal's events. (The desktop's
// `pty_spawn` has a command of its own: it needs the page's channel.)
asio::awaitable<Result<std::string>> handle(const Services& services, ops::PtySpawn op) {
  if (!services.terminals) co_return Err(kNoTerminals);
  auto spawning = terminal::pty_spawn_daemon_impl(
      services.sink, *services.terminals, std::move(op.cwd), op.rows, op.cols, std::move(op.shell));
  Result<std::string> id = co_await std::move(spawning);
  co_return id;
}

asio::awaitable<VoidResult> handle(const Services& services, ops::PtyWrite op) {
  if (!services.terminals) co_return Err(kNoTerminals);
  auto writing =
      terminal::pty_write_impl(*services.terminals, std::move(op.id), std::move(op.data));
  VoidResult written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<VoidResult> handle(const Services& services, ops::PtyResize op) {
  if (!services.terminals) co_return Err(kNoTerminals);
  auto resizing =
      terminal::pty_resize_impl(*services.terminals, std::move(op.id), op.rows, op.cols);
  VoidResult resized = co_await std::move(resizing);
  co_return resized;
}

asio::awaitable<VoidResult> handle(const Services& services, ops::PtyKill op) {
  if (!services.terminals) co_return Err(kNoTerminals);
  auto killing = terminal::pty_kill_impl(*services.terminals, std::move(op.id));
  VoidResult killed = co_await std::move(killing);
  co_return killed;
}

template <>
struct ReplyCodec<terminal::PtyResumeReply>
    : RecordCodec<terminal::PtyResumeReply, terminal::resume_reply_json,
                  terminal::read_resume_reply> {};

// Only the daemon answers it: a window whose link dropped asks for what it
// missed of one of its terminals.
asio::awaitable<Result<terminal::PtyResumeReply>> handle(const Services& services,
                                                         ops::PtyResume op) {
  if (!services.terminals) co_return Err(kNoTerminals);
  auto resuming = terminal::pty_resume_impl(*services.terminals, std::move(op.id), op.from);
  terminal::PtyResumeReply reply = co_await std::move(resuming);
  co_return reply;
}

}  // namespace velkor::handler

namespace velkor::terminal {

namespace asio = boost::asio;
using base::CommandCall;
using handler::OrderedJson;

namespace {

// The desktop's `pty_spawn`: the terminal's output goes into the page's
// channel, from a local reader or through the bridge from the daemon.
asio::awaitable<Result<OrderedJson>> pty_spawn_command(const base::CommandCall& call) {
  Result<proto::ops::PtySpawn> op = handler::read_op<proto::ops::PtySpawn>(call);
  if (!op) co_return Err(op.error());
  const auto arg = call.args.find("channel");
  if (arg == call.args.end())
    co_return Err("invalid args `channel` for command `pty_spawn`: missing field `channel`");
  auto channel = shell::Channel::from_arg(call.app, call.window, *arg);
  if (!channel)
    co_return Err("invalid args `channel` for command `pty_spawn`: not a message channel");
  // A send the page can no longer take is dropped.
  PtySend send = [channel = *channel](const PtyEvent& event) {
    channel.send_text(page_message_text(event));
  };

  auto route = remote::route_for(call);
  if (!route) co_return Err(route.error());
  if (route->remote()) {
    auto bridge = call.managed<RemotePtyBridge>("RemotePtyBridge");
    if (!bridge) co_return Err(bridge.error());
    op->cwd = route->translate(call, op->cwd);
    auto spawning = pty_spawn_remote(route->client, *bridge, std::move(*op), std::move(send));
    Result<std::string> id = co_await std::move(spawning);
    co_return handler::to_ipc<std::string>(std::move(id));
  }
  auto services = handler::services_of(call);
  if (!services) co_return Err(services.error());
  if (!(*services)->terminals) co_return Err("state not managed: PtyState");
  // The page's room holds the reader up, as the daemon's clients do theirs.
  PtyOutput output{std::move(send), [channel = *channel]() { return channel.room(); },
                   kPageMessageBytes};
  auto spawning = pty_spawn_inner(std::move(output), *(*services)->terminals, std::move(op->cwd),
                                  op->rows, op->cols, std::move(op->shell));
  Result<std::string> id = co_await std::move(spawning);
  co_return handler::to_ipc<std::string>(std::move(id));
}

}  // namespace

void register_terminal_commands(base::CommandRegistry& registry) {
  handler::add_op<proto::ops::PtySpawn>(registry, pty_spawn_command);
  handler::add_op<proto::ops::PtyWrite>(registry);
  handler::add_op<proto::ops::PtyResize>(registry);
  handler::add_op<proto::ops::PtyKill>(registry);
  handler::add_served_op<proto::ops::PtyResume>(registry);
}

}  // namespace velkor::terminal
