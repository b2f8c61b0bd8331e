// The desktop's bridge for terminals in the daemon: events held until the
// id is known, the one exit that ends a bridge whatever order it comes in,
// and the whole road through the real daemon executable.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "handler/services.h"
#include "proto/messages.h"
#include "pty_fixture.h"
#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "terminal/commands/terminal_commands.h"
#include "terminal/remote_pty_bridge.h"
#include "util/base64.h"

namespace velkor::terminal {
namespace {

using nlohmann::json;
using test::Recorder;

const std::string kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

json data(const std::string& text) { return {{"type", "Data"}, {"data", base64_encode(text)}}; }
json exit_event() { return {{"type", "Exit"}, {"data", 0}}; }
json at(json event, std::uint64_t seq) {
  event["seq"] = seq;
  return event;
}
PtyEvent kept(const std::string& text, std::uint64_t seq) {
  PtyEvent event = PtyEvent::output(base64_encode(text));
  event.seq = seq;
  return event;
}
std::string gap_line(std::uint64_t lost) {
  return "\r\n[" + std::to_string(lost) +
         " bytes of this terminal's output were lost while the link to the host was down]\r\n";
}

TEST(RemotePtyBridge, EventsBeforeTheInstallAreHandedOverInOrder) {
  RemotePtyBridge bridge;
  Recorder out;
  bridge.on_event(pty_data_event(kId), data("one "));
  bridge.on_event(pty_data_event(kId), data("two "));
  bridge.install_remote_pty_bridge(kId, out.sender());
  bridge.on_event(pty_data_event(kId), data("three"));
  EXPECT_EQ(out.text(), "one two three");
  bridge.on_event(pty_exit_event(kId), exit_event());
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(bridge.bridges(), 0u);
  // Nothing reaches the channel after the exit, nothing is held for it.
  bridge.on_event(pty_data_event(kId), data("late"));
  EXPECT_EQ(out.text(), "one two three");
  EXPECT_EQ(out.data_after_exit(), 0);
}

TEST(RemotePtyBridge, ExitBeforeTheInstallLeavesNoBridge) {
  RemotePtyBridge bridge;
  Recorder out;
  bridge.on_event(pty_data_event(kId), data("bye"));
  bridge.on_event(pty_exit_event(kId), exit_event());
  bridge.install_remote_pty_bridge(kId, out.sender());
  EXPECT_EQ(out.text(), "bye");
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(bridge.bridges(), 0u);
  EXPECT_EQ(bridge.held_terminals(), 0u);
}

TEST(RemotePtyBridge, TheExitNameEndsTheBridgeWhateverItCarries) {
  struct Case {
    const char* what;
    json payload;
    std::string text;
    int exits;
  };
  const Case cases[] = {
      {"Data under the exit name is forwarded", data("d"), "d", 0},
      {"an unreadable payload forwards nothing", json{{"type", "Exit"}}, "", 0},
      {"a payload that is no object forwards nothing", json("text"), "", 0},
  };
  for (const auto& c : cases) {
    RemotePtyBridge bridge;
    Recorder out;
    bridge.install_remote_pty_bridge(kId, out.sender());
    bridge.on_event(pty_exit_event(kId), c.payload);
    EXPECT_EQ(out.text(), c.text) << c.what;
    EXPECT_EQ(out.exits(), c.exits) << c.what;
    EXPECT_EQ(bridge.bridges(), 0u) << c.what;
  }
  // An Exit under the data name is forwarded and does not end the bridge.
  RemotePtyBridge bridge;
  Recorder out;
  bridge.install_remote_pty_bridge(kId, out.sender());
  bridge.on_event(pty_data_event(kId), exit_event());
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(bridge.bridges(), 1u);
}

TEST(RemotePtyBridge, OnlyTerminalEventsOfWellFormedIdsAreTaken) {
  RemotePtyBridge bridge;
  for (const std::string& name :
       {std::string("pty:") + "not-an-id" + ":data", std::string("pty:") + kId + ":other",
        std::string("remote:connected"), "pty:" + std::string(kId).replace(0, 1, "G") + ":data",
        "pty:" + std::string(kId) + std::string("\0", 1) + ":data"}) {
    bridge.on_event(name, data("x"));
  }
  EXPECT_EQ(bridge.held_terminals(), 0u);
  EXPECT_TRUE(is_terminal_id(kId));
  EXPECT_FALSE(is_terminal_id("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"));
}

// Offsets in bytes: a message sent again (whole or in part) reaches the
// page once; one past the next byte is told as a gap; the page never sees
// the numbers.
TEST(RemotePtyBridge, NumberedMessagesReachThePageOnceInOrderWithoutTheirNumbers) {
  RemotePtyBridge bridge;
  Recorder out;
  std::vector<json> page;
  bridge.install_remote_pty_bridge(kId, [&](const PtyEvent& event) {
    page.push_back(to_json_value(event));
    out.record(event);
  });
  bridge.on_event(pty_data_event(kId), at(data("ab"), 0));
  bridge.on_event(pty_data_event(kId), at(data("ab"), 0));   // again: dropped
  bridge.on_event(pty_data_event(kId), at(data("bcd"), 1));  // overlaps: "cd" is new
  bridge.on_event(pty_data_event(kId), at(data("xy"), 10));  // 6 bytes never came
  bridge.on_event(pty_exit_event(kId), at(exit_event(), 14));
  EXPECT_EQ(out.text(), "abcd" + gap_line(6) + "xy" + gap_line(2));
  EXPECT_EQ(out.exits(), 1);
  for (const json& message : page) EXPECT_FALSE(message.contains("seq")) << message;
}

TEST(RemotePtyBridge, ResumeFillsWhatTheLinkMissedThenWhatCameMeanwhile) {
  RemotePtyBridge bridge;
  Recorder out;
  bridge.install_remote_pty_bridge(kId, out.sender());
  bridge.on_event(pty_data_event(kId), at(data("0123"), 0));
  // The link drops and comes back; the new link brings bytes 9.. before
  // the daemon's answer.
  auto asked = bridge.begin_resume();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(kId, std::uint64_t{4}));
  bridge.on_event(pty_data_event(kId), at(data("9A"), 9));
  EXPECT_EQ(out.text(), "0123");  // held for the answer
  // No answer (the link dropped again): still held; the next link asks.
  EXPECT_EQ(bridge.finish_resume(kId, std::nullopt), std::nullopt);
  EXPECT_EQ(out.text(), "0123");
  // The daemon keeps from byte 6 on, in two pieces.
  PtyResumeReply first{true, {kept("67", 6)}, true};
  EXPECT_EQ(bridge.finish_resume(kId, first), std::optional<std::uint64_t>(8));
  PtyResumeReply second{true, {kept("89", 8)}, false};
  EXPECT_EQ(bridge.finish_resume(kId, second), std::nullopt);
  EXPECT_EQ(out.text(), "0123" + gap_line(2) + "6789A");
  EXPECT_EQ(bridge.bridges(), 1u);
}

// A busy terminal sends more messages on the new link, while the answer is
// awaited, than the bridge holds: what it could not hold the daemon still
// keeps, so the bridge asks for it rather than telling a gap.
TEST(RemotePtyBridge, MessagesPastWhatIsHeldDuringAResumeAreAskedForAgain) {
  RemotePtyBridge bridge;
  Recorder out;
  bridge.install_remote_pty_bridge(kId, out.sender());
  bridge.on_event(pty_data_event(kId), at(data("0"), 0));
  bridge.begin_resume();
  // Bytes 1-9 were missed; the new link brings 10.. one byte a message.
  const std::size_t live = RemotePtyBridge::kHeldPerTerminal + 100;
  std::string want = "0123456789";
  for (std::size_t i = 0; i < live; ++i) {
    const std::string byte(1, static_cast<char>('a' + i % 26));
    bridge.on_event(pty_data_event(kId), at(data(byte), 10 + i));
    want += byte;
  }
  // The answer was taken when the daemon had bytes up to 10.
  PtyResumeReply answer{true, {kept("123456789", 1)}, false};
  const auto again = bridge.finish_resume(kId, answer);
  ASSERT_TRUE(again);
  const std::uint64_t from = *again;
  PtyResumeReply rest{true, {kept(want.substr(from), from)}, false};
  EXPECT_EQ(bridge.finish_resume(kId, rest), std::nullopt);
  EXPECT_TRUE(out.text() == want) << out.text().size() << " of " << want.size();
  bridge.on_event(pty_data_event(kId), at(data("!"), want.size()));
  EXPECT_TRUE(out.text() == want + "!");
}

TEST(RemotePtyBridge, ATerminalTheDaemonNoLongerHasGetsItsExit) {
  RemotePtyBridge bridge;
  Recorder out;
  bridge.install_remote_pty_bridge(kId, out.sender());
  bridge.begin_resume();
  bridge.finish_resume(kId, PtyResumeReply{});
  EXPECT_EQ(out.exits(), 1);
  // Never a clean exit: how the program ended is not known.
  EXPECT_NE(out.text().find("the host no longer has this terminal"), std::string::npos);
  EXPECT_EQ(out.exit_code(), -1);
  EXPECT_EQ(bridge.bridges(), 0u);
  // A daemon that answers the question with an error: what it sends is
  // taken as it stands.
  RemotePtyBridge other;
  Recorder out2;
  other.install_remote_pty_bridge(kId, out2.sender());
  other.begin_resume();
  other.on_event(pty_data_event(kId), at(data("z"), 3));
  other.finish_resume(kId, Result<PtyResumeReply>(Err(std::string("no such request"))));
  EXPECT_EQ(out2.text(), gap_line(3) + "z");
  EXPECT_EQ(out2.exits(), 0);
}

// Through the daemon executable, as a remote window sees it.
class RemoteTerminal : public ::testing::Test {
 protected:
  RemoteTerminal() {
    attach_remote_pty_bridge(client, bridge);
    link.emplace(client, h.executor(), daemon.url(), daemon.token(),
                 base::EventSink::daemon(window_events));
    h.manage(projects);
    h.manage(client);
    h.manage(bridge);
    h.manage_services();
    register_terminal_commands(h.registry());
    projects->set_remote("remote", {dir.path().string(), dir.path().string()});
  }

  Result<std::string> spawn(Recorder& out, const std::string& shell) {
    proto::ops::PtySpawn op;
    op.shell = shell;
    op.cwd = dir.path().string();
    op.rows = 24;
    op.cols = 80;
    return h.await(pty_spawn_remote(client, bridge, op, out.sender()));
  }

  velkor::test::TempDir dir;
  velkor::test::DaemonProcess daemon;
  velkor::test::CommandHarness h;
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  std::shared_ptr<RemotePtyBridge> bridge = std::make_shared<RemotePtyBridge>();
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  // What the desktop emits to its windows.
  base::DaemonEventBroadcast window_events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> to_windows = window_events.subscribe();
  std::optional<velkor::test::DaemonLink> link;

  // The names of the events every window got so far.
  std::vector<std::string> window_event_names() {
    std::vector<std::string> names;
    while (auto got = to_windows.try_recv()) {
      if (auto* event = std::get_if<base::DaemonEvent>(&*got)) names.push_back(event->name);
    }
    return names;
  }
};

TEST_F(RemoteTerminal, BannerIsNotLostAndExitComesLast) {
  // The banner leaves the daemon before the reply that carries the id.
  auto shell = test::write_script(dir.path() / "banner.sh", "echo banner-$((1+1)); exec /bin/sh");
  Recorder out;
  auto id = spawn(out, shell.string());
  ASSERT_TRUE(id) << id.error();
  out.wait_for_text("banner-2");
  // The other commands go to the daemon from a remote window.
  ASSERT_TRUE(h.run("pty_resize", {{"id", *id}, {"rows", 31}, {"cols", 97}}, "remote"));
  ASSERT_TRUE(h.run("pty_write", {{"id", *id}, {"data", base64_encode("stty size\n")}}, "remote"));
  out.wait_for_text("31 97");
  auto bad = h.run("pty_write", {{"id", *id}, {"data", "QQ"}}, "remote");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to decode base64 data: Invalid padding");
  ASSERT_TRUE(h.run("pty_kill", {{"id", *id}}, "remote"));
  out.wait_for_exit();
  EXPECT_EQ(out.exits(), 1);
  EXPECT_EQ(out.data_after_exit(), 0);
  EXPECT_EQ(bridge->bridges(), 0u);
  EXPECT_EQ(bridge->held_terminals(), 0u);
  // One road: the output went into this terminal's channel only, not as an
  // event to every window as well.
  const auto names = window_event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "remote:connected"), names.end());
  for (const std::string& name : names) EXPECT_NE(name.rfind("pty:", 0), 0u) << name;
}

TEST_F(RemoteTerminal, ShellEndingAtOnceEndsItsBridgeWhicheverArrivesFirst) {
  // The exit may reach the desktop before or after the spawn's reply.
  auto shell = test::write_script(dir.path() / "quick.sh", "echo quick");
  for (int i = 0; i < 5; ++i) {
    Recorder out;
    auto id = spawn(out, shell.string());
    ASSERT_TRUE(id) << id.error();
    out.wait_for_exit();
    EXPECT_NE(out.text().find("quick"), std::string::npos);
    EXPECT_EQ(out.exits(), 1);
    EXPECT_EQ(bridge->bridges(), 0u);
    ASSERT_TRUE(h.run("pty_kill", {{"id", *id}}, "remote"));
  }
  EXPECT_EQ(bridge->held_terminals(), 0u);
}

// A daemon that does not have the terminal (another one, as after a restart
// of the daemon): input and sizes for it are errors, not a silent success;
// closing it has nothing left to do and succeeds.
TEST_F(RemoteTerminal, ADaemonWithoutTheTerminalAnswersItsIdWithAnError) {
  Recorder out;
  auto id = spawn(out, "/bin/cat");
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(h.run("pty_write", {{"id", *id}, {"data", base64_encode("before\n")}}, "remote"));
  out.wait_for_text("before");
  velkor::test::DaemonProcess other;
  link.reset();
  link.emplace(client, h.executor(), other.url(), other.token());
  const std::string unknown = "Unknown terminal " + *id + ": it was closed or never opened here";
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"pty_write", {{"id", *id}, {"data", base64_encode("x")}}},
           {"pty_resize", {{"id", *id}, {"rows", 10}, {"cols", 10}}}}) {
    auto done = h.run(command, args, "remote");
    ASSERT_FALSE(done) << command;
    EXPECT_EQ(done.error(), unknown) << command;
  }
  auto closed = h.run("pty_kill", {{"id", *id}}, "remote");
  EXPECT_TRUE(closed) << closed.error();
  link.reset();
}

// The daemon stopped and started again: its terminals are gone. When the
// link comes back the window learns it, and each of its terminals gets its
// Exit.
TEST_F(RemoteTerminal, AfterTheDaemonRestartsEachOfTheWindowsTerminalsGetsItsExit) {
  Recorder one, two;
  auto first = spawn(one, "/bin/cat");
  ASSERT_TRUE(first) << first.error();
  auto second = spawn(two, "/bin/cat");
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(h.run("pty_write", {{"id", *first}, {"data", base64_encode("before\n")}}, "remote"));
  one.wait_for_text("before");
  daemon.restart();
  one.wait_for_exit();
  two.wait_for_exit();
  EXPECT_EQ(one.exits(), 1);
  EXPECT_EQ(two.exits(), 1);
  EXPECT_EQ(bridge->bridges(), 0u);
}

TEST_F(RemoteTerminal, FailedSpawnInstallsNoBridge) {
  Recorder out;
  auto id = spawn(out, (dir.path() / "none").string());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "Failed to spawn shell command " + (dir.path() / "none").string() + ": " +
                            (dir.path() / "none").string() + " does not exist");
  EXPECT_EQ(bridge->bridges(), 0u);
}

}  // namespace
}  // namespace velkor::terminal
