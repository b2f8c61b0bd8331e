#include "base/event_backlog.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include "base/event_sink.h"
#include "proto/messages.h"

namespace velkor::base {
namespace {

nlohmann::json chunk(int i) {
  return nlohmann::json{{"sessionKey", "main:chat"}, {"text", "[" + std::to_string(i) + "]"}};
}

// Writes the event's frame, as the daemon's sink does.
EventBacklog::Frame write_frame(std::string_view name, nlohmann::json payload) {
  return std::make_shared<const std::string>(proto::write_server_msg(
      proto::ServerMsg{proto::WsEvent{std::string(name), std::move(payload)}}));
}

std::vector<std::uint64_t> numbers(const EventResume& kept) {
  std::vector<std::uint64_t> out;
  for (const auto& event : kept.events) out.push_back(event.seq);
  return out;
}

// The numbered sink keeps what it emits while no client listens, numbers
// it in the payload clients get, and lets the oldest go past its budget:
// what was let go shows as the distance from where a window asks.
TEST(EventBacklog, NumbersKeepsWithoutListenersAndLetsTheOldestGo) {
  DaemonEventBroadcast tx(kDaemonEventCapacity);
  // Room for none but the newest.
  auto backlog = std::make_shared<EventBacklog>(1);
  const EventSink sink = EventSink::daemon(tx).numbered(backlog);
  EXPECT_EQ(sink.emit_json("acp:message-chunk", nlohmann::ordered_json(chunk(1))), 1u);
  auto listening = tx.subscribe();
  for (int i = 2; i <= 6; ++i)
    sink.emit_json("acp:message-chunk", nlohmann::ordered_json(chunk(i)));
  // Not numbered, not kept.
  EXPECT_EQ(sink.emit_json("acp:disconnected", nlohmann::ordered_json("main:chat")), std::nullopt);

  auto got = listening.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<DaemonEvent>(*got));
  const auto& first = std::get<DaemonEvent>(*got);
  EXPECT_EQ(first.payload["seq"], 2);
  EXPECT_EQ(first.payload["stream"], backlog->stream());
  EXPECT_EQ(first.payload["text"], "[2]");

  const EventResume all = backlog->since(1);
  EXPECT_EQ(all.next, 7u);
  EXPECT_FALSE(all.more);
  EXPECT_EQ(numbers(all), std::vector<std::uint64_t>{6});  // a gap of five for one asking from 1
  EXPECT_EQ(all.events.front().payload["text"], "[6]");
  EXPECT_TRUE(backlog->since(7).events.empty());

  // A small budget answers in pieces, at least one event each.
  EventBacklog roomy;
  for (int i = 1; i <= 3; ++i) roomy.record("acp:message-chunk", chunk(i), write_frame);
  const EventResume piece = roomy.since(2, 150);  // room for one of about 100 bytes
  EXPECT_EQ(numbers(piece), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(piece.more);
  EXPECT_EQ(numbers(roomy.since(2)), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_NE(EventBacklog().stream(), backlog->stream());
}

// Many small updates cost about the bytes the backlog counts, not a parsed
// tree each; the session's end is noted, and a prompt's arrival is told
// as the number the next event had then.
TEST(EventBacklog, KeepsAboutItsBudgetAndNotesPromptsAndTheEnd) {
  const auto held = [] { return mallinfo2().uordblks; };
  const std::size_t before = held();
  auto backlog = std::make_shared<EventBacklog>();
  for (int i = 0; i < 60000; ++i) {
    backlog->record("acp:tool-call-update",
                    nlohmann::json{{"sessionKey", "main:chat"},
                                   {"toolCallId", "t-" + std::to_string(i)},
                                   {"status", "in_progress"},
                                   {"title", "Read"}},
                    write_frame);
  }
  const std::size_t grown = held() - before;
  EXPECT_LE(backlog->kept_bytes(), EventBacklog::kDefaultKeep);
  EXPECT_LT(grown, 2 * EventBacklog::kDefaultKeep) << grown << " bytes held";
  const EventResume last = backlog->since(60000);
  ASSERT_EQ(numbers(last), std::vector<std::uint64_t>{60000});
  EXPECT_EQ(last.events[0].name, "acp:tool-call-update");
  EXPECT_EQ(last.events[0].payload["toolCallId"], "t-59999");
  EXPECT_EQ(last.events[0].payload["seq"], 60000);

  EXPECT_EQ(last.prompted, 0u);
  backlog->prompted();
  EXPECT_EQ(backlog->since(1).prompted, 60001u);
  EXPECT_FALSE(backlog->ended_at());
  backlog->record("acp:disconnected", "main:chat", write_frame);
  EXPECT_TRUE(backlog->ended_at());
}

TEST(AgentResumeReply, JsonBothWays) {
  AgentResumeReply reply;
  reply.known = true;
  reply.active = true;
  reply.kept.stream = "s-1";
  reply.kept.next = 4;
  nlohmann::json payload = chunk(3);
  payload["seq"] = 3;
  reply.kept.events.push_back(NumberedEvent{3, "acp:message-chunk", payload});
  reply.questions.push_back(nlohmann::json{{"sessionKey", "main:chat"}, {"seq", 2}});
  reply.kept.prompted = 2;
  const auto written = agent_resume_reply_json(reply);
  EXPECT_EQ(written.dump(),
            R"({"known":true,"active":true,"stream":"s-1","next":4,"events":[{"event":)"
            R"("acp:message-chunk","payload":{"seq":3,"sessionKey":"main:chat","text":"[3]"}}],)"
            R"("more":false,"questions":[{"seq":2,"sessionKey":"main:chat"}],"prompted":2})");
  auto document = json_document_from(written);
  ASSERT_TRUE(document);
  auto read = read_agent_resume_reply(document->root());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(agent_resume_reply_json(*read), written);
  // From a daemon that does not tell of prompts.
  reply.kept.prompted.reset();
  auto older = json_document_from(agent_resume_reply_json(reply));
  ASSERT_TRUE(older);
  auto read_older = read_agent_resume_reply(older->root());
  ASSERT_TRUE(read_older) << read_older.error();
  EXPECT_FALSE(read_older->kept.prompted);

  auto unnumbered = json_document_from(nlohmann::json::parse(
      R"({"known":true,"active":true,"stream":"s","next":2,"more":false,"questions":[],)"
      R"("events":[{"event":"acp:x","payload":{}}]})"));
  ASSERT_TRUE(unnumbered);
  EXPECT_EQ(read_agent_resume_reply(unnumbered->root()).error(),
            "an event of a resume reply has no `seq`");
}

}  // namespace
}  // namespace velkor::base
