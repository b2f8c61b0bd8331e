#include "remote/remote_agent_sessions.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"

namespace velkor::remote {
namespace {

const std::string kKey = "main:chat";

nlohmann::json numbered(std::uint64_t seq, nlohmann::json payload,
                        const std::string& stream = "s") {
  payload["sessionKey"] = kKey;
  payload["seq"] = seq;
  payload["stream"] = stream;
  return payload;
}

nlohmann::json chunk(std::uint64_t seq) {
  return numbered(seq, {{"text", "[" + std::to_string(seq) + "]"}, {"done", false}});
}

nlohmann::json question(std::uint64_t seq) {
  return numbered(seq, {{"toolCallId", "t" + std::to_string(seq)}});
}

base::NumberedEvent kept(std::uint64_t seq, std::string name, nlohmann::json payload) {
  return base::NumberedEvent{seq, std::move(name), std::move(payload)};
}

base::AgentResumeReply reply(std::vector<base::NumberedEvent> events, std::uint64_t next,
                             std::vector<nlohmann::json> questions = {}) {
  base::AgentResumeReply out;
  out.known = true;
  out.active = true;
  out.kept.stream = "s";
  out.kept.next = next;
  out.kept.events = std::move(events);
  out.questions = std::move(questions);
  return out;
}

class RemoteAgentSessionsTest : public ::testing::Test {
 protected:
  // What the page got since the last look: "name text-or-toolCallId".
  std::vector<std::string> page() {
    std::vector<std::string> out;
    std::vector<std::shared_ptr<const base::DaemonEvent>> got;
    listener.try_recv_many(got, 1024);
    for (const auto& event : got) {
      const auto& p = event->payload;
      EXPECT_FALSE(p.is_object() && (p.contains("seq") || p.contains("stream"))) << p.dump();
      std::string what = p.is_object() ? p.value("text", p.value("toolCallId", std::string()))
                                       : p.get<std::string>();
      out.push_back(event->name + " " + what);
    }
    return out;
  }

  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  base::EventSink sink = base::EventSink::daemon(events);
  RemoteAgentSessions sessions;
};

// Across a new link: the missed events once and in order, one notice for
// what the daemon no longer kept, the open question that went with it asked
// again, and what the new link brought meanwhile after all of it.
TEST_F(RemoteAgentSessionsTest, AResumeFillsWhatWasMissedOnceInOrderWithOneNoticeForAGap) {
  sessions.opened(kKey);
  sessions.begin_resume(sink);
  sessions.finish_resume(kKey, reply({}, 1));
  sessions.on_event("acp:message-chunk", chunk(1));
  sessions.on_event("acp:message-chunk", chunk(2));
  EXPECT_EQ(page(), (std::vector<std::string>{"acp:message-chunk [1]", "acp:message-chunk [2]"}));

  auto asked = sessions.begin_resume(sink);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint64_t>>{{kKey, 3}}));
  sessions.on_event("acp:message-chunk", chunk(7));  // the new link's first
  EXPECT_TRUE(page().empty());
  // 3 and 4 are no longer kept; 4 was a question still open.
  auto more = sessions.finish_resume(
      kKey, reply({kept(2, "acp:message-chunk", chunk(2)), kept(5, "acp:message-chunk", chunk(5)),
                   kept(6, "acp:permission-request", question(6))},
                  7, {question(4), question(6)}));
  EXPECT_EQ(more, std::nullopt);
  sessions.on_event("acp:message-chunk", chunk(7));
  sessions.on_event("acp:turn-complete", numbered(8, {{"status", "completed"}}));
  EXPECT_EQ(page(),
            (std::vector<std::string>{
                "acp:message-chunk \n\n[2 events of this session were lost while the link "
                "to the host was down]\n\n",
                "acp:message-chunk [5]", "acp:permission-request t6", "acp:permission-request t4",
                "acp:message-chunk [7]", "acp:turn-complete "}));
}

TEST_F(RemoteAgentSessionsTest, ASessionTheDaemonNoLongerHasEndsAfterWhatItHeldBack) {
  sessions.opened(kKey);
  sessions.begin_resume(sink);
  sessions.begin_resume(sink);
  sessions.on_event("acp:disconnected", nlohmann::json(kKey));
  EXPECT_TRUE(page().empty());
  sessions.finish_resume(kKey, base::AgentResumeReply{});
  EXPECT_EQ(page(), std::vector<std::string>{"acp:disconnected " + kKey});
  EXPECT_TRUE(sessions.live().empty());
}

// A prompt whose link dropped answers with its turn's end, even one that
// came before it asked; an earlier turn's end does not count.
TEST_F(RemoteAgentSessionsTest, APromptAnswersWithTheEndOfItsOwnTurn) {
  auto client = std::make_shared<WsClient>();
  client->set_call_handler(
      [](proto::WsRequest) -> boost::asio::awaitable<Result<proto::WsResponse>> {
        co_return proto::WsResponse::ok();
      });
  sessions.opened(kKey);
  sessions.begin_resume(sink);
  sessions.finish_resume(kKey, reply({}, 1));
  sessions.on_event("acp:turn-complete", numbered(1, {{"status", "completed"}}));
  const TurnMark mark = sessions.turn_mark(kKey);
  EXPECT_EQ(mark.after, 1u);
  sessions.on_event("acp:message-chunk", chunk(2));
  sessions.on_event("acp:turn-complete", numbered(3, {{"status", "error: the agent failed"}}));
  auto ended = test::run_awaitable(sessions.turn_end(client, kKey, mark));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "the agent failed");
}

}  // namespace
}  // namespace velkor::remote
