/*
 * Runs the task for a closed window against hand-built session state and checks what it removes.
 * The state holds sessions by key, each with a command channel whose receiving end the test keeps,
 * so a shutdown command can still be seen after the session is gone. The task runs twice, because
 * it must also cope with a state already cleared.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/run_awaitable.h"
#include "support/temp_dir.h"

namespace velkor::app {
namespace {

namespace asio = boost::asio;

TEST(CloseTask, ShutsDownOnlyTheWindowsSessionsAndForgetsItsMemories) {
  test::TempHome home;
  asio::io_context io;
  acp::AcpState state;
  std::map<std::string, acp::AcpCmdReceiver> channels;
  // The keys include near misses of the prefix "main:": main2:chat and mainx share its letters but
  // not the colon, so both must stay.
  for (std::string key :
       {"main:chat", "main:coordinator", "main2:chat", "mainx", "workflow-1:a", "main:gone"}) {
    auto [tx, rx] = make_channel<acp::AcpCmd>(acp::kAcpCmdCapacity);
    channels.emplace(key, std::move(rx));
    state.sessions->value.emplace(key,
                                  acp::AcpHandle{.cmd_tx = tx, .session_id = "session-" + key});
  }
  channels.at("main:gone").close();  // its thread has already ended
  state.handoff_memory->value["main"] = {"agent-a"};
  state.handoff_memory->value["main2"] = {"agent-b"};
  state.original_intents->value["main"] = "build it";
  state.original_intents->value["main2"] = "test it";

  test::run_awaitable(io, close_task("main", "main:", state));

  std::vector<std::string> left;
  for (auto& [key, handle] : state.sessions->value) left.push_back(key);
  EXPECT_EQ(left, (std::vector<std::string>{"main2:chat", "mainx", "workflow-1:a"}));
  for (auto& [key, ch] : channels) {
    auto cmd = ch.try_recv();
    bool got = cmd && std::holds_alternative<acp::AcpCmdShutdown>(*cmd);
    // True for the two live sessions; main:gone was removed as well, but its closed channel could
    // take no command.
    EXPECT_EQ(got, key == "main:chat" || key == "main:coordinator") << key;
  }
  EXPECT_EQ(state.handoff_memory->value.count("main"), 0u);
  EXPECT_EQ(state.handoff_memory->value.count("main2"), 1u);
  EXPECT_EQ(state.original_intents->value.count("main"), 0u);
  EXPECT_EQ(state.original_intents->value.count("main2"), 1u);

  // The second event's task finds nothing left to remove.
  asio::co_spawn(io, close_task("main", "main:", state), asio::detached);
  // A stopped io_context returns from run at once until it is restarted.
  io.restart();
  io.run();
  EXPECT_EQ(state.sessions->value.size(), 3u);
}

}  // namespace
}  // namespace velkor::app
