// A remote window's agent sessions after its link drops and comes back:
// the desktop names them again on the new link, so the daemon keeps them
// however long the window then stays idle, and a session that ended while
// the link was down reaches its chat as ended; a turn that streamed and
// asked a question while the link was silently down reaches the chat whole,
// its question is answered, and its prompt answers when it ends. A real
// sshd on loopback carries the link (killing its forward drops it with no
// close, stopping it drops it in silence), the real daemon executable runs
// real scripted agents.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

#include "acp/coordinator_session.h"
#include "acp/session_key.h"
#include "base/daemon_events.h"
#include "proto/messages.h"
#include "remote/remote_agent_sessions.h"
#include "remote/ssh.h"
#include "remote/ws_client.h"
#include "support/host_link.h"
#include "support/process_table.h"
#include "support/test_agents.h"
#include "util/process.h"
#include "util/runtime.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The live processes below `root` whose arguments name `needle`.
std::vector<pid_t> agents_below(pid_t root, const std::string& needle) {
  return test::processes_below(
      root, [&](const test::ProcessRow& row) { return test::argv_holds(row, needle); });
}

bool agent_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class ReconnectedAgentSessions : public test::HostLinkTest {
 protected:
  // Long enough for two new links (each reads the token over ssh and logs
  // in for its forward) and the naming of the sessions on a loaded machine.
  static constexpr int kGraceSecs = 10;
  int grace_secs() const override { return kGraceSecs; }

  void SetUp() override {
    test::HostLinkTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_NODE_AGENTS();
    attach_remote_agent_sessions(ws, sessions);
    // Links anew at once: the grace is for the logins, not the back-off.
    WsTimings t;
    t.reconnect_unit = std::chrono::milliseconds(20);
    ws->set_timings(t);
  }

  std::filesystem::path agent_wrapper(const std::string& script) {
    const auto wrapper = sshd->remote_home() / (script + ".sh");
    test::write_agent_program(wrapper, test::scripted_agent(script));
    return wrapper;
  }

  // Starts the request's session as the window's command does, and returns
  // the pid of its new agent (0 on failure).
  pid_t start(proto::WsRequest request, const std::string& key, const std::string& script) {
    const auto before = agents_below(daemon->pid(), script);
    auto made = run(ws->call(std::move(request)));
    EXPECT_TRUE(made) << made.error();
    if (!made || std::holds_alternative<proto::WsResponse::Err>(made->value)) {
      ADD_FAILURE() << (made ? proto::diagnostic_text(*made) : made.error()) << daemon->output();
      return 0;
    }
    sessions->opened(key);
    for (pid_t pid : agents_below(daemon->pid(), script)) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
    }
    ADD_FAILURE() << "no new agent for " << key;
    return 0;
  }

  void connect_window() { test::HostLinkTest::connect_window(base::EventSink::daemon(events)); }

  // A chat session of the window "main" on the scripted session agent.
  pid_t start_chat(const std::string& name) {
    proto::WsRequest request =
        proto::ops::AcpInitialize{.window_label = "main",
                                  .session_key = name,
                                  .cwd = sshd->remote_home().string(),
                                  .bin_name = agent_wrapper("session_agent.mjs").string()};
    return start(std::move(request), acp::resolve_key("main", name), "session_agent.mjs");
  }

  // Waits (a minute at most) for `name` with payload `key` on the window's
  // sink.
  bool heard(const std::string& name, const std::string& key) {
    for (int i = 0; i < 600; ++i) {
      std::vector<std::shared_ptr<const base::DaemonEvent>> got;
      listener.try_recv_many(got, 1024);
      for (const auto& event : got) {
        if (event->name == name && event->payload == key) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::shared_ptr<RemoteAgentSessions> sessions = std::make_shared<RemoteAgentSessions>();
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
};

TEST_F(ReconnectedAgentSessions, AnIdleWindowKeepsThemPastTheGraceAndHearsOfThoseThatEnded) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const std::string kept_key = acp::resolve_key("main", std::string("kept"));
  const std::string ended_key = acp::resolve_key("main", std::string("ended"));
  const std::string coordinator = acp::coordinator_key("main");
  const pid_t ended = start_chat("ended");
  const pid_t kept = start_chat("kept");
  proto::WsRequest coordinating = proto::ops::AcpInitCoordinator{
      .window_label = "main",
      .cwd = sshd->remote_home().string(),
      .bin_name = agent_wrapper("coordinator_agent.mjs").string(),
  };
  const pid_t coordinating_pid =
      start(std::move(coordinating), coordinator, "coordinator_agent.mjs");
  ASSERT_GT(ended, 0);
  ASSERT_GT(kept, 0);
  ASSERT_GT(coordinating_pid, 0);

  // The link drops; while it is down one agent ends, and the daemon's word
  // of it reaches no window.
  tunnel_blocked = true;
  ASSERT_TRUE(kill_child(forward(0)));
  ASSERT_EQ(::kill(ended, SIGKILL), 0);
  for (int i = 0; i < 600 && agent_alive(ended); ++i) std::this_thread::sleep_for(50ms);
  tunnel_blocked = false;

  // Back within the grace: the ended one is told to its chat once the new
  // link has named it, and the window then idles well past the grace.
  EXPECT_TRUE(heard("acp:disconnected", ended_key)) << daemon->output();
  EXPECT_GE(forward(1), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2 * kGraceSecs + 1));
  EXPECT_TRUE(agent_alive(kept)) << daemon->output();
  EXPECT_TRUE(agent_alive(coordinating_pid)) << daemon->output();
  auto live = sessions->live();
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::string>{coordinator, kept_key}));
}

// Two drops in quick succession, the second while the first new link is
// naming the sessions, and a session that ends between them.
TEST_F(ReconnectedAgentSessions, TwoQuickReconnectsWithASessionEndingBetweenThem) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const std::string kept_key = acp::resolve_key("main", std::string("kept"));
  const std::string ended_key = acp::resolve_key("main", std::string("ended"));
  const pid_t ended = start_chat("ended");
  const pid_t kept = start_chat("kept");
  ASSERT_GT(ended, 0);
  ASSERT_GT(kept, 0);

  ASSERT_TRUE(kill_child(forward(0)));
  pid_t second = -1;
  for (int i = 0; i < 1200 && second < 0; ++i) {
    second = forward(1);
    if (second < 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_GE(second, 0);
  ASSERT_EQ(::kill(ended, SIGKILL), 0);
  ASSERT_TRUE(kill_child(second));

  EXPECT_TRUE(heard("acp:disconnected", ended_key)) << daemon->output();
  std::this_thread::sleep_for(std::chrono::seconds(2 * kGraceSecs + 1));
  EXPECT_TRUE(agent_alive(kept)) << daemon->output();
  EXPECT_EQ(sessions->live(), std::vector<std::string>{kept_key});
  EXPECT_TRUE(run(ws->is_connected()));
}

// The window's chat as the page sees it: the message text of one session,
// and the events of it that arrived, in order.
class ChatPage {
 public:
  ChatPage(BroadcastReceiver<base::DaemonEvent>& listener, std::string key)
      : listener_(listener), key_(std::move(key)) {}

  // Reads what has arrived until `done` holds (a minute at most).
  bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1200; ++i) {
      take();
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  const std::string& text() const { return text_; }
  int heard(const std::string& name) const {
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
  }
  bool numbers_shown() const { return saw_numbers_; }

 private:
  void take() {
    std::vector<std::shared_ptr<const base::DaemonEvent>> got;
    listener_.try_recv_many(got, 1024);
    for (const auto& event : got) {
      if (!event->name.starts_with("acp:")) continue;
      const auto& payload = event->payload;
      if (!payload.is_object() || payload.value("sessionKey", "") != key_) continue;
      if (payload.contains("seq") || payload.contains("stream")) saw_numbers_ = true;
      names_.push_back(event->name);
      if (event->name == "acp:message-chunk") text_ += payload.value("text", "");
    }
  }

  BroadcastReceiver<base::DaemonEvent>& listener_;
  std::string key_;
  std::string text_;
  std::vector<std::string> names_;
  bool saw_numbers_ = false;
};

std::string numbered_text(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "[" + std::to_string(i) + "]";
  return out;
}

// The link stops in silence (its ssh is stopped, not ended) while the turn
// streams and asks its question; the window finds out by itself, links
// anew and gets the rest: every chunk once and in order, the question, and
// the prompt's answer when the turn ends.
// The same with a grace that no slow login on a loaded machine outlasts.
class SilentlyDroppedAgentSessions : public ReconnectedAgentSessions {
 protected:
  int grace_secs() const override { return 120; }
  void SetUp() override {
    ReconnectedAgentSessions::SetUp();
    if (IsSkipped()) return;
    WsTimings t;
    t.reconnect_unit = 20ms;
    t.keepalive_interval = 1s;
    ws->set_timings(t);
  }
  // A chat session of the window "main" on the numbered agent; its key.
  std::string numbered_chat() {
    const std::string key = acp::resolve_key("main", std::string("numbered"));
    proto::WsRequest request =
        proto::ops::AcpInitialize{.window_label = "main",
                                  .session_key = "numbered",
                                  .cwd = sshd->remote_home().string(),
                                  .bin_name = agent_wrapper("numbered_agent.mjs").string()};
    EXPECT_GT(start(std::move(request), key, "numbered_agent.mjs"), 0);
    return key;
  }
  // Stops the link's ssh (it stays stopped until `resume_stopped`), and
  // waits until the window has linked anew by itself and the link is up.
  void stop_link_and_wait_for_new_one() {
    const std::size_t before = forward_count();
    stopped = forward(before - 1);
    ASSERT_TRUE(kill_child(stopped, SIGSTOP));
    for (int i = 0; i < 600 && forward_count() == before; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(forward_count(), before) << "the window did not link anew";
    // The new ssh is up; its link may still be logging in.
    bool linked = false;
    for (int i = 0; i < 600 && !(linked = run(ws->is_connected())); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(linked) << "the window's new link never came up";
  }
  void resume_stopped() {
    if (stopped > 0) kill_child(stopped, SIGCONT);  // only if the client has not ended it
  }
  pid_t stopped = -1;
};

TEST_F(SilentlyDroppedAgentSessions, ATurnStreamingAndAskingThroughItReachesTheChatWhole) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const std::string key = numbered_chat();
  ChatPage page(listener, key);

  const auto gate = sshd->remote_home() / "gate";
  proto::ops::AcpSendPrompt prompt{key, "count 30 hold 7 ask 15 gate " + gate.string()};
  std::future<VoidResult> answered = asio::co_spawn(
      runtime.executor(), send_prompt_remote(ws, sessions, std::move(prompt)), asio::use_future);
  ASSERT_TRUE(page.wait_until([&] { return page.text().find("[7]") != std::string::npos; }))
      << page.text() << daemon->output();

  const std::size_t before = forward_count();
  stopped = forward(before - 1);
  ASSERT_TRUE(kill_child(stopped, SIGSTOP));
  std::ofstream(gate).put('\n');

  // Asked while the link was down; answered once the window has it.
  EXPECT_TRUE(page.wait_until([&] { return page.heard("acp:permission-request") > 0; }))
      << page.text() << daemon->output();
  proto::WsRequest answer = proto::ops::AcpAnswerPermission{key, "yes"};
  auto chose = run(ws->call(std::move(answer)));
  ASSERT_TRUE(chose) << chose.error();
  EXPECT_TRUE(std::holds_alternative<proto::WsResponse::Ok>(chose->value))
      << proto::diagnostic_text(*chose);

  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << page.text();
  const VoidResult turn = answered.get();
  EXPECT_TRUE(turn) << turn.error();
  EXPECT_TRUE(page.wait_until([&] { return page.heard("acp:turn-complete") > 0; }));
  EXPECT_EQ(page.text(), numbered_text(1, 15) + "(chose yes)" + numbered_text(16, 30));
  EXPECT_EQ(page.heard("acp:permission-request"), 1);
  EXPECT_EQ(page.heard("acp:turn-complete"), 1);
  EXPECT_FALSE(page.numbers_shown());
  EXPECT_GT(forward_count(), before);  // the window linked anew by itself
  kill_child(stopped, SIGCONT);        // only if the client has not ended it
}

// A question the page showed before the link stopped, still open when the
// window links anew, is not asked a second time.
TEST_F(SilentlyDroppedAgentSessions, AQuestionShownBeforeTheDropIsNotAskedAgain) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const std::string key = numbered_chat();
  ChatPage page(listener, key);
  const auto gate = sshd->remote_home() / "gate";
  std::ofstream(gate).put('\n');
  proto::ops::AcpSendPrompt prompt{key, "count 6 hold 2 ask 3 gate " + gate.string()};
  std::future<VoidResult> answered = asio::co_spawn(
      runtime.executor(), send_prompt_remote(ws, sessions, std::move(prompt)), asio::use_future);
  ASSERT_TRUE(page.wait_until([&] { return page.heard("acp:permission-request") == 1; }))
      << page.text() << daemon->output();

  ASSERT_NO_FATAL_FAILURE(stop_link_and_wait_for_new_one());
  // The new link's resume, with the question still open, has time to
  // answer before the question is.
  std::this_thread::sleep_for(3s);
  proto::WsRequest answer = proto::ops::AcpAnswerPermission{key, "yes"};
  auto chose = run(ws->call(std::move(answer)));
  ASSERT_TRUE(chose) << chose.error();

  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready) << page.text();
  const VoidResult turn = answered.get();
  EXPECT_TRUE(turn) << turn.error();
  EXPECT_TRUE(page.wait_until([&] { return page.heard("acp:turn-complete") > 0; }));
  EXPECT_EQ(page.heard("acp:permission-request"), 1);
  EXPECT_EQ(page.text(), numbered_text(1, 3) + "(chose yes)" + numbered_text(4, 6));
  resume_stopped();
}

// A prompt sent into the stopped link never reaches the host: once the
// window has linked anew, its call says so instead of waiting for a turn
// that will not come, and the next prompt runs as usual.
TEST_F(SilentlyDroppedAgentSessions, APromptThatNeverReachedTheHostSaysSo) {
  ASSERT_NO_FATAL_FAILURE(connect_window());
  const std::string key = numbered_chat();
  ChatPage page(listener, key);
  const std::size_t before = forward_count();
  stopped = forward(before - 1);
  ASSERT_TRUE(kill_child(stopped, SIGSTOP));
  proto::ops::AcpSendPrompt prompt{key, "lost"};
  std::future<VoidResult> answered = asio::co_spawn(
      runtime.executor(), send_prompt_remote(ws, sessions, std::move(prompt)), asio::use_future);
  for (int i = 0; i < 600 && forward_count() == before; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GT(forward_count(), before) << "the window did not link anew";

  const bool ready = answered.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ready) << "the prompt's call still waits after the new link";
  if (ready) {
    const VoidResult lost = answered.get();
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(),
              "The prompt did not reach the host before the link dropped; send it again");
  }
  proto::ops::AcpSendPrompt again{key, "again"};
  const VoidResult next = run(send_prompt_remote(ws, sessions, std::move(again)));
  EXPECT_TRUE(next) << next.error();
  EXPECT_TRUE(page.wait_until([&] { return page.heard("acp:turn-complete") > 0; }));
  EXPECT_EQ(page.text(), "echo: again");
  if (!ready) answered.wait_for(30s);
  resume_stopped();
}

}  // namespace
}  // namespace velkor::remote
