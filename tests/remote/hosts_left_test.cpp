// One window, two hosts: the work a window leaves on one host (a terminal,
// a chat streaming its turn) belongs to that host. The next host is never
// asked about it, so it is not declared ended there; and a host left while
// it hung, which never got the window's goodbye, still has it when the
// window comes back: the chat is resumed from the daemon's backlog, every
// chunk once, and its prompt's call answers when the turn ends.
//
// Two real sshd on loopback, each with the real daemon in its own HOME;
// real scripted agents and a real shell on the hosts.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/session_key.h"
#include "base/daemon_events.h"
#include "proto/messages.h"
#include "remote/remote_agent_sessions.h"
#include "remote/ws_client.h"
#include "support/process_table.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/sshd_fixture.h"
#include "support/test_agents.h"
#include "terminal/remote_pty_bridge.h"
#include "util/base64.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A host: its sshd and the daemon in its HOME.
struct Host {
  test::Sshd* sshd = nullptr;
  std::unique_ptr<test::DaemonProcess> daemon;

  // sshd's listener (it retitles itself "sshd: … [listener] …") and
  // everything it forked (the logins it serves).
  std::vector<pid_t> sshd_processes() const {
    const std::string dir = sshd->identity().parent_path().string();
    pid_t listener = -1;
    for (const auto& row : test::process_table(true)) {
      if (row.state != 'Z' && row.ppid == ::getpid() && !row.argv.empty() &&
          row.argv[0].find("sshd") != std::string::npos && test::argv_holds(row, dir))
        listener = row.pid;
    }
    if (listener < 0) return {};
    return test::processes_below(listener, [](const test::ProcessRow&) { return true; });
  }
  // Signals the host as a whole: its sshd and its daemon.
  void signal(int number) const {
    for (pid_t pid : sshd_processes()) ::kill(pid, number);
    ::kill(daemon->pid(), number);
  }
};

class TwoHosts : public test::SshdTest {
 protected:
  void SetUp() override {
    test::SshdTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_NODE_AGENTS();
    other_sshd = std::make_unique<test::Sshd>();
    // The client's key (the first server's) is accepted by the second too.
    {
      std::ifstream key(sshd->identity().string() + ".pub");
      std::string line;
      std::getline(key, line);
      std::ofstream(other_sshd->identity().parent_path() / "authorized_keys", std::ios::app)
          << line << "\n";
    }
    for (auto [host, server] : {std::pair{&a, sshd.get()}, std::pair{&b, other_sshd.get()}}) {
      host->sshd = server;
      test::DaemonProcessOptions on_host;
      on_host.home = server->remote_home();
      host->daemon = std::make_unique<test::DaemonProcess>(on_host);
    }
    WsTimings t;
    t.reconnect_unit = 20ms;
    t.keepalive_interval = 1s;
    ws->set_timings(t);
    attach_remote_agent_sessions(ws, sessions);
    terminal::attach_remote_pty_bridge(ws, bridge);
  }
  void TearDown() override {
    if (a.daemon) {
      a.signal(SIGCONT);
      run(ws->disconnect());
    }
    runtime.shutdown();
    a.daemon.reset();
    b.daemon.reset();
    other_sshd.reset();
    test::SshdTest::TearDown();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return test::run_awaitable(runtime.executor(), std::move(task), 90s);
  }

  // The window links to `host`, as `remote_use_remote` does.
  void link_to(const Host& host) {
    VoidResult linked =
        run(ws->connect_tunneled(base::EventSink::daemon(events), host.sshd->host(),
                                 host.sshd->user(), host.sshd->port(), host.daemon->port()));
    ASSERT_TRUE(linked) << linked.error() << "\n" << host.sshd->log();
  }

  // The window leaves the host it is on, as `remote_disconnect` does. The
  // reconnect loop of a link that had dropped is given a moment to see it
  // (an attempt that outlives the leave is another matter, not looked at
  // here).
  void leave() {
    run(leave_host(ws, sessions));
    std::this_thread::sleep_for(1s);
  }

  // A chat `name` of the window "main" on the numbered agent on `host`,
  // recorded as the window's command records it; its key.
  // With a `tag`, each chunk carries it ("[<tag>1]" …).
  std::string start_chat(const Host& host, const std::string& name, const std::string& tag = {}) {
    const auto wrapper = host.sshd->remote_home() / "numbered.sh";
    if (tag.empty()) {
      test::write_agent_program(wrapper, test::scripted_agent("numbered_agent.mjs"));
    } else {
      test::write_shell_script(
          wrapper, "NUMBERED_TAG=" + tag + " exec '" + test::node_path().value_or("node") + "' '" +
                       test::scripted_agent("numbered_agent.mjs").string() + "' \"$@\"\n");
    }
    proto::WsRequest request = proto::ops::AcpInitialize{.window_label = "main",
                                                         .session_key = name,
                                                         .cwd = host.sshd->remote_home().string(),
                                                         .bin_name = wrapper.string()};
    auto made = run(ws->call(std::move(request)));
    EXPECT_TRUE(made && !std::holds_alternative<proto::WsResponse::Err>(made->value))
        << (made ? proto::diagnostic_text(*made) : made.error()) << host.daemon->output();
    const std::string key = acp::resolve_key("main", name);
    sessions->opened(key);
    return key;
  }

  // Waits (a minute at most) until `done` holds over the events seen so
  // far; each event is given to `see` once.
  bool watch(const std::function<void(const base::DaemonEvent&)>& see,
             const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      std::vector<std::shared_ptr<const base::DaemonEvent>> got;
      listener.try_recv_many(got, 1024);
      for (const auto& event : got) see(*event);
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Starts `script` as a terminal of 24 by 80 in `host`'s home; its events
  // go to `see`.
  Result<std::string> spawn_terminal(const Host& host, const fs::path& script,
                                     std::function<void(const terminal::PtyEvent&)> see) {
    proto::ops::PtySpawn spawn;
    spawn.shell = script.string();
    spawn.cwd = host.sshd->remote_home().string();
    spawn.rows = 24;
    spawn.cols = 80;
    return run(terminal::pty_spawn_remote(ws, bridge, spawn, std::move(see)));
  }

  Runtime runtime{RuntimeOptions{2, 0, 2}};
  std::unique_ptr<test::Sshd> other_sshd;
  Host a;
  Host b;
  std::shared_ptr<WsClient> ws = std::make_shared<WsClient>();
  std::shared_ptr<RemoteAgentSessions> sessions = std::make_shared<RemoteAgentSessions>();
  std::shared_ptr<terminal::RemotePtyBridge> bridge = std::make_shared<terminal::RemotePtyBridge>();
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
};

// What the window's events show of the chat `key`: the reconnect attempts,
// its turns' ends, the notices of chunks lost while it was away, and each
// other chunk, handed to `chunk`.
struct ChatSeen {
  std::string key;
  std::function<void(const std::string&)> chunk;
  int reconnecting = 0;
  int ends = 0;
  int lost_notices = 0;

  void operator()(const base::DaemonEvent& e) {
    if (e.name == "remote:reconnecting") ++reconnecting;
    if (!e.payload.is_object() || e.payload.value("sessionKey", "") != key) return;
    if (e.name == "acp:turn-complete") ++ends;
    if (e.name != "acp:message-chunk") return;
    const std::string text = e.payload.value("text", "");
    if (text.find("were lost") != std::string::npos) {
      ++lost_notices;
    } else {
      chunk(text);
    }
  }
};

std::string streamed_chunks(int from, int to, const std::string& tag = {}) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "[" + tag + std::to_string(i) + "]";
  return out;
}

using HostLeftForAnother = TwoHosts;

// Host A's sshd dies while the window has a terminal and a chat there; the
// window goes on to host B. B never had them: neither is declared ended,
// and both still run on A.
TEST_F(HostLeftForAnother, ItsWorkIsNotEndedByTheNextHost) {
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  const std::string key = start_chat(a, "chat");

  const auto script = a.sshd->remote_home() / "term.sh";
  std::ofstream(script) << "#!/bin/sh\necho started-4713\nexec sleep 4713\n";
  fs::permissions(script, fs::perms::owner_all);
  std::atomic<int> exits{0};
  auto spawned = spawn_terminal(a, script, [&](const terminal::PtyEvent& e) {
    if (e.type == terminal::PtyEvent::Type::Exit) ++exits;
  });
  ASSERT_TRUE(spawned) << spawned.error();
  const auto sleeping = [&] {
    return test::processes_below(
        a.daemon->pid(), [](const test::ProcessRow& row) { return test::argv_holds(row, "4713"); });
  };
  for (int i = 0; i < 600 && sleeping().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(sleeping().empty());

  std::vector<std::string> names;
  const auto see = [&](const base::DaemonEvent& e) {
    names.push_back(e.name + (e.payload.is_string() ? " " + e.payload.get<std::string>() : ""));
  };
  for (pid_t pid : a.sshd_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(watch(
      see, [&] { return std::count(names.begin(), names.end(), "remote:reconnecting") > 0; }));
  // The window leaves A (nothing reaches it) and goes on to B.
  ASSERT_NO_FATAL_FAILURE(leave());
  ASSERT_NO_FATAL_FAILURE(link_to(b));
  // B's link is in use (a call answered) and has had time to resume what it
  // holds.
  proto::WsRequest ping = proto::ops::Ping{};
  ASSERT_TRUE(run(ws->call(ping)));
  std::this_thread::sleep_for(3s);
  watch(see, [] { return true; });

  EXPECT_EQ(std::count(names.begin(), names.end(), "acp:disconnected " + key), 0);
  EXPECT_EQ(exits.load(), 0);
  EXPECT_EQ(bridge->bridges(), 1u);
  EXPECT_EQ(sessions->live(), std::vector<std::string>{key});
  EXPECT_FALSE(sleeping().empty()) << "the terminal on the host left still runs";
}

// The window leaves A on purpose and A takes the goodbye: A ends the
// window's terminal there. The terminal is told so at the leave, once, and
// not again (as lost while the link was down) when the window comes back.
using LeftOnPurpose = TwoHosts;
TEST_F(LeftOnPurpose, ItsTerminalIsToldTheLeaveEndedIt) {
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  const auto script = a.sshd->remote_home() / "term.sh";
  std::ofstream(script) << "#!/bin/sh\necho started-4715\nexec sleep 4715\n";
  fs::permissions(script, fs::perms::owner_all);
  // Shared with the bridge, which may still write after the body.
  struct Screen {
    std::mutex m;
    std::string text;
    std::vector<int> exits;
  };
  auto screen = std::make_shared<Screen>();
  const auto shown = [screen] {
    std::lock_guard lock(screen->m);
    return std::pair{screen->text, screen->exits};
  };
  auto spawned = spawn_terminal(a, script, [screen](const terminal::PtyEvent& e) {
    std::lock_guard lock(screen->m);
    if (e.type == terminal::PtyEvent::Type::Exit) {
      screen->exits.push_back(e.code);
    } else if (auto bytes = base64_decode(e.data)) {
      screen->text += *bytes;
    }
  });
  ASSERT_TRUE(spawned) << spawned.error();
  const auto sleeping = [&] {
    return test::processes_below(
        a.daemon->pid(), [](const test::ProcessRow& row) { return test::argv_holds(row, "4715"); });
  };
  ASSERT_TRUE(watch([](const base::DaemonEvent&) {},
                    [&] { return shown().first.find("started-4715") != std::string::npos; }));

  ASSERT_NO_FATAL_FAILURE(leave());
  ASSERT_TRUE(watch([](const base::DaemonEvent&) {}, [&] { return sleeping().empty(); }))
      << "the host did not end the terminal at the leave";
  {
    auto [text, exits] = shown();
    EXPECT_EQ(exits, std::vector<int>{-1}) << text;
    EXPECT_NE(text.find("the window left the host"), std::string::npos) << text;
    EXPECT_EQ(bridge->bridges(), 0u);
  }

  // Back on A: nothing more reaches the terminal.
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  proto::WsRequest ping = proto::ops::Ping{};
  ASSERT_TRUE(run(ws->call(ping)));
  std::this_thread::sleep_for(3s);
  auto [text, exits] = shown();
  EXPECT_EQ(exits.size(), 1u);
  EXPECT_EQ(text.find("while the link was down"), std::string::npos) << text;
}

// Host A hangs (its sshd and daemon stopped) while a chat there streams
// its turn; the window leaves A, which never gets the goodbye, works on B,
// and A wakes up. Back on A the chat has every chunk once (or an exact
// notice of what was lost), and the prompt's call answers when the turn
// ends.
using BackOnAHostLeftWhileHung = TwoHosts;

TEST_F(BackOnAHostLeftWhileHung, FindsItsWorkStillThere) {
  constexpr int kChunks = 150;
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  const std::string key = start_chat(a, "chat");
  std::string text;
  ChatSeen seen{key, [&](const std::string& chunk) { text += chunk; }};
  const std::function<void(const base::DaemonEvent&)> see = std::ref(seen);
  proto::ops::AcpSendPrompt prompt{key, "count " + std::to_string(kChunks)};
  std::future<VoidResult> answered = asio::co_spawn(
      runtime.executor(), send_prompt_remote(ws, sessions, std::move(prompt)), asio::use_future);
  ASSERT_TRUE(watch(see, [&] { return text.find("[5]") != std::string::npos; }))
      << text << a.daemon->output();

  // A hangs; the window finds its link dead and tries again, then leaves.
  a.signal(SIGSTOP);
  ASSERT_TRUE(watch(see, [&] { return seen.reconnecting > 0; }));
  ASSERT_NO_FATAL_FAILURE(leave());
  EXPECT_EQ(sessions->live(), std::vector<std::string>{key}) << "kept for the host left";

  ASSERT_NO_FATAL_FAILURE(link_to(b));
  a.signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(leave());

  ASSERT_NO_FATAL_FAILURE(link_to(a));
  EXPECT_TRUE(watch(see, [&] { return seen.ends > 0; })) << text << a.daemon->output();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << text;
  const VoidResult turn = answered.get();
  EXPECT_TRUE(turn) << turn.error();
  EXPECT_EQ(seen.ends, 1);
  // Every chunk once, in order; only a notice may stand for what the
  // daemon no longer kept.
  if (seen.lost_notices == 0) {
    EXPECT_EQ(text, streamed_chunks(1, kChunks));
  } else {
    EXPECT_EQ(seen.lost_notices, 1);
    EXPECT_TRUE(text.starts_with(streamed_chunks(1, 5))) << text;
    EXPECT_TRUE(text.ends_with(streamed_chunks(kChunks - 5, kChunks))) << text;
  }
}

// A chat of one name on two hosts (the window's "chat" on each) is two
// sessions: while the window works on B, the chat of A that it left while
// A hung is neither taken for B's nor ended with it, and back on A it is
// resumed, every chunk once, its prompt's call answered when its turn ends.
using ChatOfOneNameOnTwoHosts = TwoHosts;

TEST_F(ChatOfOneNameOnTwoHosts, EachIsTheWorkOfItsOwnHost) {
  constexpr int kChunksOnA = 150;
  constexpr int kChunksOnB = 20;
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  const std::string key = start_chat(a, "chat", "A");
  std::string text_a;
  std::string text_b;
  ChatSeen seen{key, [&](const std::string& chunk) {
                  if (chunk.starts_with("[A")) text_a += chunk;
                  if (chunk.starts_with("[B")) text_b += chunk;
                }};
  const std::function<void(const base::DaemonEvent&)> see = std::ref(seen);
  std::future<VoidResult> on_a =
      asio::co_spawn(runtime.executor(),
                     send_prompt_remote(ws, sessions, {key, "count " + std::to_string(kChunksOnA)}),
                     asio::use_future);
  ASSERT_TRUE(watch(see, [&] { return text_a.find("[A5]") != std::string::npos; }))
      << text_a << a.daemon->output();

  // A hangs and is left; on B the window opens its own "chat" and runs a
  // whole turn there.
  a.signal(SIGSTOP);
  ASSERT_TRUE(watch(see, [&] { return seen.reconnecting > 0; }));
  ASSERT_NO_FATAL_FAILURE(leave());
  ASSERT_NO_FATAL_FAILURE(link_to(b));
  ASSERT_EQ(start_chat(b, "chat", "B"), key);
  const int ends_before_b = seen.ends;
  std::future<VoidResult> on_b =
      asio::co_spawn(runtime.executor(),
                     send_prompt_remote(ws, sessions, {key, "count " + std::to_string(kChunksOnB)}),
                     asio::use_future);
  ASSERT_EQ(on_b.wait_for(60s), std::future_status::ready);
  const VoidResult turn_b = on_b.get();
  EXPECT_TRUE(turn_b) << turn_b.error();
  ASSERT_TRUE(watch(see, [&] { return seen.ends > ends_before_b; }));
  EXPECT_EQ(text_b, streamed_chunks(1, kChunksOnB, "B"));
  EXPECT_EQ(on_a.wait_for(0s), std::future_status::timeout)
      << "A's turn was answered by B's chat: " << on_a.get().error();

  // B is left on purpose (its chat seen.ends there); A wakes up and the window
  // goes back to it.
  a.signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(leave());
  const int ends_before_a = seen.ends;
  ASSERT_NO_FATAL_FAILURE(link_to(a));
  EXPECT_TRUE(watch(see, [&] { return seen.ends > ends_before_a; }))
      << text_a << a.daemon->output();
  ASSERT_EQ(on_a.wait_for(60s), std::future_status::ready) << text_a;
  const VoidResult turn_a = on_a.get();
  EXPECT_TRUE(turn_a) << turn_a.error();
  EXPECT_EQ(seen.ends, ends_before_a + 1);
  if (seen.lost_notices == 0) {
    EXPECT_EQ(text_a, streamed_chunks(1, kChunksOnA, "A"));
  } else {
    EXPECT_EQ(seen.lost_notices, 1);
    EXPECT_TRUE(text_a.starts_with(streamed_chunks(1, 5, "A"))) << text_a;
    EXPECT_TRUE(text_a.ends_with(streamed_chunks(kChunksOnA - 5, kChunksOnA, "A"))) << text_a;
  }
  EXPECT_EQ(sessions->live(), std::vector<std::string>{key});
}

}  // namespace
}  // namespace velkor::remote
