#include "terminal/pty_backlog.h"

#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"
#include "util/json/strict_reader.h"

namespace velkor::terminal {
namespace {

PtyEvent chunk(const std::string& text) { return PtyEvent::output(base64_encode(text)); }

std::string texts(const PtyResumeReply& reply) {
  std::string out;
  for (const PtyEvent& event : reply.events) {
    if (event.type == PtyEvent::Type::Exit) {
      out += "|exit " + std::to_string(event.code) + "@" + std::to_string(*event.seq);
    } else {
      out += "|" + base64_decode(event.data).value_or("?") + "@" + std::to_string(*event.seq);
    }
  }
  return out;
}

TEST(PtyBacklog, NumbersByByteAndKeepsTheNewestWithinItsSize) {
  PtyBacklog backlog(6);
  EXPECT_EQ(backlog.record(chunk("abc")).seq, 0u);
  EXPECT_EQ(backlog.record(chunk("de")).seq, 3u);
  EXPECT_EQ(backlog.record(chunk("fgh")).seq, 5u);  // "abc" is let go
  EXPECT_EQ(backlog.record(PtyEvent::exit(129)).seq, 8u);
  struct Case {
    std::uint64_t from;
    std::size_t budget;
    std::string want;
    bool more;
  };
  const Case cases[] = {
      // Bytes 0-2 are gone: the window sees the gap. The Exit keeps the
      // program's status.
      {0, 100, "|de@3|fgh@5|exit 129@8", false},
      {5, 100, "|fgh@5|exit 129@8", false},
      {8, 100, "|exit 129@8", false},
      {3, 2, "|de@3", true},  // within the budget; the next piece from 5
      {3, 1, "|de@3", true},  // one message at least
  };
  for (const Case& c : cases) {
    PtyResumeReply reply = backlog.since(c.from, c.budget);
    EXPECT_TRUE(reply.known);
    EXPECT_EQ(texts(reply), c.want) << c.from;
    EXPECT_EQ(reply.more, c.more) << c.from;
  }
}

// A program that writes a byte at a time sends a message per byte: what is
// kept, and a reply, stay near their sizes in memory and on the wire, and
// hold every byte in order.
TEST(PtyBacklog, MessagesOfAByteStayWithinTheSizesKeptAndReplied) {
  constexpr std::size_t kKeep = 64 * 1024;
  constexpr std::size_t kBudget = 16 * 1024;
  PtyBacklog backlog(kKeep);
  std::string written;
  for (int i = 0; i < 200000; ++i) {
    const std::string byte(1, static_cast<char>('a' + i % 26));
    backlog.record(chunk(byte));
    written += byte;
  }
  const PtyResumeReply all = backlog.since(0, std::size_t{1} << 40);
  ASSERT_FALSE(all.events.empty());
  EXPECT_LE(all.events.size() * sizeof(PtyEvent), kKeep / 4) << all.events.size();
  std::string kept;
  for (const PtyEvent& event : all.events) kept += base64_decode(event.data).value_or("?");
  EXPECT_EQ(*all.events.front().seq + kept.size(), written.size());
  EXPECT_GE(kept.size(), kKeep * 7 / 8);
  EXPECT_TRUE(written.ends_with(kept));
  const PtyResumeReply piece = backlog.since(0, kBudget);
  EXPECT_TRUE(piece.more);
  EXPECT_LE(resume_reply_json(piece).dump().size(), 2 * kBudget) << piece.events.size();
}

TEST(PtyBacklog, ReplyRoundTrips) {
  PtyBacklog backlog;
  backlog.record(chunk("hi"));
  PtyResumeReply reply = backlog.since(0);
  const auto written = resume_reply_json(reply);
  EXPECT_EQ(written.dump(), R"({"known":true,"events":[{"type":"Data","data":"aGk=","seq":0}],)"
                            R"("more":false})");
  auto document = parse_json(written.dump());
  ASSERT_TRUE(document);
  auto read = read_resume_reply(document->root());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->events, reply.events);
  EXPECT_TRUE(read->known);
  for (const char* bad : {R"({"known":true,"events":[{"type":"Data","data":""}],"more":false})",
                          R"({"known":1,"events":[],"more":false})", R"([])"}) {
    auto refused = parse_json(bad);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(read_resume_reply(refused->root())) << bad;
  }
}

}  // namespace
}  // namespace velkor::terminal
