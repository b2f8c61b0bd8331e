// What a window starts on the daemon ends with it: an agent session that a
// remote window initialised ends, with its agent, when the window
// disconnects on purpose (its terminals do the same, see
// tests/terminal/remote_pty_tunnel_test.cpp). The real daemon executable, a
// real scripted agent and a real WebSocket client.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "daemon/window_leases.h"
#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/runtime.h"
#include "ws_test_client.h"

namespace velkor::daemon {
namespace {

using namespace std::chrono_literals;

// The processes below `root` whose arguments name `needle`.
std::vector<pid_t> descendants_running(pid_t root, const std::string& needle) {
  return test::processes_below(
      root, [&](const test::ProcessRow& row) { return test::argv_holds(row, needle); });
}

// The resident memory of process `pid`, in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool gone_within_a_minute(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A window's chat sessions and its coordinator alike.
TEST(WindowLeases, AnAgentSessionOfTheWindowEndsWhenItDisconnectsOnPurpose) {
  REQUIRE_NODE_AGENTS();
  test::TempDir dir;
  test::DaemonProcess daemon;
  auto wrapper = [&dir](const std::string& script) {
    return test::write_agent_program(dir / (script + ".sh"), test::scripted_agent(script));
  };
  const struct {
    const char* script;
    proto::WsRequest request;
    proto::WsResponse::Value answer;
  } cases[] = {
      {"session_agent.mjs",
       proto::ops::AcpInitialize{.window_label = "main",
                                 .session_key = "dev",
                                 .cwd = dir.path().string(),
                                 .bin_name = wrapper("session_agent.mjs")},
       proto::WsResponse::Json{}},
      {"coordinator_agent.mjs",
       proto::ops::AcpInitCoordinator{.window_label = "main",
                                      .cwd = dir.path().string(),
                                      .bin_name = wrapper("coordinator_agent.mjs")},
       proto::WsResponse::Ok{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Runtime runtime{RuntimeOptions{2, 0, 2}};
    auto client = std::make_shared<remote::WsClient>();
    test::DaemonLink link(client, runtime.executor(), daemon.url(), daemon.token());
    auto made = test::run_awaitable(runtime.executor(), client->call(c.request), 60s);
    ASSERT_TRUE(made) << made.error();
    // A chat session answers with its details, a coordinator with Ok.
    ASSERT_EQ(made->value.index(), c.answer.index()) << daemon.output();
    const auto agents = descendants_running(daemon.pid(), c.script);
    ASSERT_EQ(agents.size(), 1u) << daemon.output();

    link.disconnect();
    EXPECT_TRUE(gone_within_a_minute(agents[0])) << daemon.output();
  }
}

// A window that starts its agent, shuts that start down and starts it again
// at once: the first start fails (it was stopped) after the second took its
// place, and the session the second one leaves running is still the
// window's: it ends when the window closes.
TEST(WindowLeases, ASessionStartedAgainAsTheFirstStartFailsEndsWithItsWindow) {
  REQUIRE_NODE_AGENTS();
  test::TempDir dir;
  test::DaemonProcess daemon;
  const auto pids = dir.path() / "hanging.pids";
  // The first agent never answers its initialize: the shutdown finds its
  // start under way.
  const auto hanging = dir.path() / "hanging.sh";
  test::write_shell_script(hanging, "STUBBORN_INIT=hang STUBBORN_PIDS='" + pids.string() +
                                        "' exec '" + test::node_path().value_or("node") + "' '" +
                                        test::scripted_agent("stubborn_agent.mjs").string() +
                                        "' \"$@\"\n");
  const std::string answering =
      test::write_agent_program(dir / "session.sh", test::scripted_agent("session_agent.mjs"));
  test::WsTestClient window;
  ASSERT_TRUE(window.connect(daemon.port(), {daemon.token()}));
  auto initialize = [&](std::uint64_t id, const std::string& bin) {
    const nlohmann::json request = {{"op", "AcpInitialize"},
                                    {"args",
                                     {{"window_label", "main"},
                                      {"session_key", "dev"},
                                      {"cwd", dir.path().string()},
                                      {"bin_name", bin}}}};
    return window.send_request(id, request.dump());
  };
  ASSERT_TRUE(initialize(1, hanging.string()));
  bool starting = false;
  for (int i = 0; i < 600 && !starting; ++i) {
    starting = std::filesystem::exists(pids) && std::filesystem::file_size(pids) > 0;
    if (!starting) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(starting) << daemon.output();
  const nlohmann::json shutdown = {{"op", "AcpShutdown"}, {"args", {{"session_key", "main:dev"}}}};
  ASSERT_TRUE(window.send_request(2, shutdown.dump()));
  ASSERT_TRUE(initialize(3, answering));

  std::map<std::uint64_t, proto::WsResponse> answers;
  while (answers.size() < 3) {
    auto message = window.read_msg();
    ASSERT_TRUE(message) << daemon.output();
    if (auto* response = std::get_if<proto::ServerMsg::Response>(&message->value))
      answers.emplace(response->request_id, response->payload);
  }
  EXPECT_EQ(answers.at(1), proto::WsResponse::error("The agent's start was stopped"));
  ASSERT_TRUE(std::holds_alternative<proto::WsResponse::Json>(answers.at(3).value))
      << proto::diagnostic_text(answers.at(3)) << daemon.output();
  const auto agents = descendants_running(daemon.pid(), "session_agent.mjs");
  ASSERT_EQ(agents.size(), 1u) << daemon.output();

  window.close();
  EXPECT_TRUE(gone_within_a_minute(agents[0])) << daemon.output();
}

// A window whose link drops while its terminal is being opened never gets
// the terminal's id, so it can never end it: the terminal waits out the
// grace like the window's other things, then ends. (After a close on purpose
// it ends at once, before its program has begun, so nothing shows it here.)
TEST(WindowLeases, ATerminalOpenedAsItsLinkDropsEndsAfterTheGrace) {
  test::TempDir dir;
  test::DaemonProcessOptions options;
  options.env["VELKOR_DROM_TERMINAL_GRACE_SECS"] = "1";
  test::DaemonProcess daemon(options);
  const auto pid_file = dir.path() / "terminal.pid";
  const auto script = dir.path() / "terminal.sh";
  // It ignores the hangup: its end is the daemon's kill.
  test::write_shell_script(script, "trap '' HUP; echo $$ > '" + pid_file.string() + ".new'; mv '" +
                                       pid_file.string() + ".new' '" + pid_file.string() +
                                       "'; exec sleep 1000");
  test::WsTestClient window;
  ASSERT_TRUE(window.connect(daemon.port(), {daemon.token()}));
  const nlohmann::json spawn = {
      {"op", "PtySpawn"},
      {"args",
       {{"shell", script.string()}, {"cwd", dir.path().string()}, {"rows", 24}, {"cols", 80}}}};
  ASSERT_TRUE(window.send_request(1, spawn.dump()));
  window.drop();
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = std::filesystem::exists(pid_file);
    if (!started) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(started) << daemon.output();
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone_within_a_minute(pid)) << daemon.output();
}

// A request naming a terminal or agent session the daemon does not have
// (or a start of a session that fails) is answered as before, and the
// connection keeps nothing of it: a client that names ever new ids (long
// ones here, so that what would be kept shows in the daemon's memory) grows
// nothing.
TEST(WindowLeases, ARequestForAnUnknownTerminalOrSessionHoldsNothing) {
  test::DaemonProcess daemon;
  test::WsTestClient window;
  ASSERT_TRUE(window.connect(daemon.port(), {daemon.token()}));
  const std::string padding(1u << 20, 'x');
  std::uint64_t request_id = 0;
  // Sends the request for `op` naming id `n` and reads its answer: "names
  // it" for an error that names the id.
  auto name_unknown = [&](const std::string& op, int n) -> std::string {
    const std::string id = std::to_string(n) + padding;
    nlohmann::json args = {{"id", id}};
    if (op == "PtyWrite") args["data"] = "aGk=";
    if (op == "PtyResize") args.update({{"rows", 24}, {"cols", 80}});
    if (op == "PtyResume") args["from"] = 0;
    if (op == "AcpSendPrompt") args = {{"session_key", "main:" + id}, {"message", "hi"}};
    if (op == "AcpInitialize") {
      args = {{"window_label", "main"},
              {"session_key", id},
              {"cwd", daemon.home().string()},
              {"bin_name", (daemon.home() / "no-such-agent").string()}};
    }
    const nlohmann::json request = {{"op", op}, {"args", args}};
    if (!window.send_request(++request_id, request.dump())) return "not sent";
    for (;;) {
      auto message = window.read_msg();
      if (!message) return "no answer";
      auto* response = std::get_if<proto::ServerMsg::Response>(&message->value);
      if (!response || response->request_id != request_id) continue;
      if (auto* error = std::get_if<proto::WsResponse::Err>(&response->payload.value))
        return error->message.find(id) != std::string::npos ? "names it" : "error";
      if (auto* json = std::get_if<proto::WsResponse::Json>(&response->payload.value)) {
        return json->value.value("known", true) ? "known" : "unknown";
      }
      return proto::diagnostic_text(response->payload);
    }
  };
  const struct {
    const char* op;
    const char* answer;
  } cases[] = {{"PtyWrite", "names it"},
               {"PtyResize", "names it"},
               {"PtyResume", "unknown"},
               {"AcpSendPrompt", "error"},
               {"AcpInitialize", "error"}};
  for (const auto& c : cases) ASSERT_EQ(name_unknown(c.op, 0), c.answer) << c.op;
  int n = 1;
  for (const auto& c : cases) {
    const long before = resident_kib(daemon.pid());
    ASSERT_GT(before, 0);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(name_unknown(c.op, n++), c.answer) << c.op;
    // 24 ids of 1 MiB: kept, each would cost several MiB.
    EXPECT_LT(resident_kib(daemon.pid()) - before, 24 * 1024) << c.op << daemon.output();
  }
}

// The table alone: a window whose link dropped keeps its things for the
// whole grace, whatever another window that named them meanwhile does, and
// each drop gets a grace of its own; a close on purpose by the window
// itself ends them at once, whatever graces its own drops started.
TEST(WindowLeases, AGraceIsKeptWhateverAnotherWindowDoesButNotPastItsOwnClose) {
  boost::asio::io_context io(1);
  auto leases = std::make_shared<WindowLeases>(io.get_executor(), 300ms);
  int ended = 0;
  int abandoned = 0;
  auto end = [&ended]() -> boost::asio::awaitable<void> {
    ++ended;
    co_return;
  };
  auto run_until_ended = [&] {
    io.restart();
    for (int i = 0; i < 200 && ended + abandoned == 0; ++i) io.run_for(50ms);
  };
  auto poll = [&] {
    io.restart();
    io.poll();
  };
  using Release = WindowLeases::Release;

  // B holds and drops; A names it and closes on purpose: B's grace stands.
  leases->hold("pty:t", "B", end);
  leases->release("pty:t", "B", Release::dropped);
  leases->hold("pty:t", "A", end);
  leases->release("pty:t", "A", Release::closed);
  poll();
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(leases->tracked(), 1u);
  leases->close_window("A");
  poll();
  EXPECT_EQ(ended, 0);
  run_until_ended();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(leases->tracked(), 0u);

  // Dropped, back, dropped again: the first grace's end does not end it;
  // the grace's end is the abandoned ending when there is one.
  ended = 0;
  leases->hold("pty:u", "A", end, [&abandoned]() -> boost::asio::awaitable<void> {
    ++abandoned;
    co_return;
  });
  leases->release("pty:u", "A", Release::dropped);
  leases->hold("pty:u", "A", end);
  leases->release("pty:u", "A", Release::dropped);
  run_until_ended();
  EXPECT_EQ(ended + abandoned, 1);
  EXPECT_EQ(leases->tracked(), 0u);

  // With no grace running, a close ends it at once.
  ended = 0;
  leases->hold("pty:v", "A", end);
  leases->release("pty:v", "A", Release::closed);
  poll();
  EXPECT_EQ(ended, 1);

  // A dropped, came back over a new link and closes it on purpose (the old
  // link still counted, or already let go): at once, and the grace's end
  // later ends nothing more.
  for (bool old_link_counted : {false, true}) {
    ended = 0;
    leases->hold("pty:w", "A", end);
    if (!old_link_counted) leases->release("pty:w", "A", Release::dropped);
    leases->hold("pty:w", "A", end);
    leases->release("pty:w", "A", Release::closed);
    // The daemon learns only now that the old link is gone.
    if (old_link_counted) leases->release("pty:w", "A", Release::dropped);
    poll();
    EXPECT_EQ(ended, 1) << old_link_counted;
    EXPECT_EQ(leases->tracked(), 0u);
  }
  // …or closes a new link that never named it.
  ended = 0;
  leases->hold("pty:x", "A", end);
  leases->release("pty:x", "A", Release::dropped);
  leases->close_window("A");
  poll();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(leases->tracked(), 0u);
  io.restart();
  io.run_for(600ms);  // the dropped link's grace passes
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace velkor::daemon
