// Two desktops linked to one host's daemon at once, each with its own
// identity: a chat of one is never the other's. The same chat name on both
// is two sessions in their own folders; neither hears the other's answers
// or questions, neither can answer the other's question, and an answer
// that reaches no open question is an error. A real sshd on loopback
// carries both links, the real daemon executable runs real scripted
// agents.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acp/session_key.h"
#include "base/daemon_events.h"
#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/host_link.h"
#include "support/process_table.h"
#include "support/test_agents.h"

namespace velkor::remote {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgent = "session_agent.mjs";

// One desktop: its link to the host and the events it heard, in order.
struct Desktop {
  // The events heard so far, then those that come while `done` is false of
  // them (a minute at most). True once `done` held.
  template <typename Done>
  bool hear_until(Done done) {
    for (int i = 0; i < 600; ++i) {
      std::vector<std::shared_ptr<const base::DaemonEvent>> got;
      listener.try_recv_many(got, 1024);
      for (const auto& event : got) heard.push_back(*event);
      if (std::any_of(heard.begin(), heard.end(), done)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // What it heard of session `key`'s messages, joined.
  std::string text_of(const std::string& key) {
    std::string text;
    for (const auto& event : heard) {
      if (event.name == "acp:message-chunk" && event.payload.value("sessionKey", "") == key)
        text += event.payload.value("text", "");
    }
    return text;
  }
  // Whether any event it heard names session `key`.
  bool heard_of(const std::string& key) {
    return std::any_of(heard.begin(), heard.end(), [&](const base::DaemonEvent& event) {
      if (event.payload.is_string()) return event.payload.get<std::string>() == key;
      return event.payload.is_object() && event.payload.value("sessionKey", "") == key;
    });
  }

  std::shared_ptr<WsClient> ws = std::make_shared<WsClient>();
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  std::vector<base::DaemonEvent> heard;
};

class TwoDesktops : public test::HostLinkTest {
 protected:
  void SetUp() override {
    test::HostLinkTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_NODE_AGENTS();
    // The fixture's link is the first desktop's.
    a.ws = ws;
    a.ws->set_desktop_id("desktop-a-0000000000000001");
    b.ws->set_desktop_id("desktop-b-0000000000000002");
    wrapper = sshd->remote_home() / "session_agent.sh";
    test::write_agent_program(wrapper, test::scripted_agent(kAgent));
    for (const char* folder : {"proj1", "proj2"})
      std::filesystem::create_directories(sshd->remote_home() / folder);
    ASSERT_NO_FATAL_FAILURE(connect_window(base::EventSink::daemon(a.events)));
    VoidResult linked = run(b.ws->connect_tunneled(base::EventSink::daemon(b.events), sshd->host(),
                                                   sshd->user(), sshd->port(), daemon->port()));
    ASSERT_TRUE(linked) << linked.error();
  }
  void TearDown() override {
    if (daemon) run(b.ws->disconnect());
    test::HostLinkTest::TearDown();
  }

  // Opens chat `name` of window "main" on `desktop` in `folder` and returns
  // the pid of its new agent (0 on failure).
  pid_t open_chat(Desktop& desktop, const std::string& name, const std::string& folder) {
    const auto before = agents();
    proto::WsRequest request =
        proto::ops::AcpInitialize{.window_label = "main",
                                  .session_key = name,
                                  .cwd = (sshd->remote_home() / folder).string(),
                                  .bin_name = wrapper.string()};
    auto made = run(desktop.ws->call(std::move(request)));
    if (!made || std::holds_alternative<proto::WsResponse::Err>(made->value)) {
      ADD_FAILURE() << (made ? proto::diagnostic_text(*made) : made.error()) << daemon->output();
      return 0;
    }
    for (pid_t pid : agents()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) return pid;
    }
    ADD_FAILURE() << "no new agent for " << name;
    return 0;
  }
  std::vector<pid_t> agents() {
    return test::processes_below(
        daemon->pid(), [](const test::ProcessRow& row) { return test::argv_holds(row, kAgent); });
  }

  Result<proto::WsResponse> prompt(Desktop& desktop, const std::string& key, std::string text) {
    return run(desktop.ws->call(proto::ops::AcpSendPrompt{key, std::move(text)}));
  }
  Result<proto::WsResponse> answer(Desktop& desktop, const std::string& key, std::string option) {
    return run(desktop.ws->call(proto::ops::AcpAnswerPermission{key, std::move(option)}));
  }

  Desktop a;
  Desktop b;
  std::filesystem::path wrapper;
};

bool is_ok(const Result<proto::WsResponse>& reply) {
  return reply && std::holds_alternative<proto::WsResponse::Ok>(reply->value);
}
std::string error_of(const Result<proto::WsResponse>& reply) {
  if (!reply) return reply.error();
  const auto* error = std::get_if<proto::WsResponse::Err>(&reply->value);
  return error ? error->message : std::string();
}

TEST_F(TwoDesktops, TheSameChatNameOnBothIsTwoSessionsInTheirOwnFolders) {
  const std::string key = acp::resolve_key("main", std::string("chat"));
  const pid_t first = open_chat(a, "chat", "proj1");
  const pid_t second = open_chat(b, "chat", "proj2");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(::kill(first, 0), 0) << "the other desktop's start ended this one's agent";

  ASSERT_TRUE(is_ok(prompt(a, key, "where")));
  ASSERT_TRUE(is_ok(prompt(b, key, "where")));
  const std::string in = "in: " + sshd->remote_home().string();
  EXPECT_TRUE(a.hear_until([&](const auto&) { return a.text_of(key) == in + "/proj1"; }))
      << a.text_of(key);
  EXPECT_TRUE(b.hear_until([&](const auto&) { return b.text_of(key) == in + "/proj2"; }))
      << b.text_of(key);
  // Each heard its own turn alone, and no end of its session.
  EXPECT_EQ(a.text_of(key), in + "/proj1");
  for (const auto& event : a.heard) EXPECT_NE(event.name, "acp:disconnected");
}

TEST_F(TwoDesktops, NeitherHearsNorAnswersTheOthersChat) {
  const std::string mine = acp::resolve_key("main", std::string("chatA"));
  const std::string theirs = acp::resolve_key("main", std::string("chatB"));
  const pid_t agent = open_chat(a, "chatA", "proj1");
  ASSERT_GT(open_chat(b, "chatB", "proj1"), 0);
  ASSERT_GT(agent, 0);

  auto asking = std::async(std::launch::async, [&] { return prompt(a, mine, "ask"); });
  ASSERT_TRUE(a.hear_until(
      [&](const base::DaemonEvent& event) { return event.name == "acp:permission-request"; }));
  // The other desktop may not answer it, and the question stays open.
  EXPECT_FALSE(error_of(answer(b, mine, "yes")).empty());
  ASSERT_TRUE(is_ok(answer(a, mine, "no")));
  ASSERT_TRUE(is_ok(asking.get()));
  EXPECT_TRUE(a.hear_until([&](const auto&) { return a.text_of(mine) == "chose no"; }))
      << a.text_of(mine);
  // Answered already: a second answer reaches nobody, and says so.
  EXPECT_EQ(error_of(answer(a, mine, "no")),
            "No permission question of session 'main:chatA' is waiting for an answer");

  ASSERT_TRUE(is_ok(prompt(b, theirs, "hello")));
  EXPECT_TRUE(b.hear_until([&](const auto&) { return b.text_of(theirs) == "echo: hello"; }));
  EXPECT_FALSE(a.heard_of(theirs));
  EXPECT_FALSE(b.heard_of(mine));

  // The other desktop's tries held nothing of this one's: its leave on
  // purpose ends its agent at once.
  run(a.ws->disconnect());
  for (int i = 0; i < 600 && !test::process_ended(agent); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(test::process_ended(agent)) << daemon->output();
}

}  // namespace
}  // namespace velkor::remote
