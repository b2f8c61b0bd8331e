#include "remote/local_session_hold.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/daemon_events.h"
#include "base/event_sink.h"

namespace velkor::remote {
namespace {

nlohmann::ordered_json held_chunk(const std::string& key, const std::string& text) {
  return {{"sessionKey", key}, {"text", text}, {"done", false}};
}

class LocalSessionHoldTest : public ::testing::Test {
 protected:
  // What the page got since the last look: "name key text".
  std::vector<std::string> page_seen() {
    std::vector<std::string> out;
    std::vector<std::shared_ptr<const base::DaemonEvent>> got;
    listener.try_recv_many(got, 1 << 16);
    for (const auto& event : got) {
      const auto& p = event->payload;
      out.push_back(
          event->name + " " +
          (p.is_object() ? p.value("sessionKey", "") + " " + p.value("text", "") : p.dump()));
    }
    return out;
  }

  base::DaemonEventBroadcast events{1 << 15};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  base::EventSink page = base::EventSink::daemon(events);
  std::shared_ptr<LocalSessionHold> hold = std::make_shared<LocalSessionHold>();
  base::EventSink gated = base::EventSink::gated(page, hold);
};

// While the window is on a host, the local sessions' events wait, each
// session's in order, and other events pass; back home they all arrive.
TEST_F(LocalSessionHoldTest, SessionEventsWaitForTheWindowsReturnOthersPass) {
  gated.emit_json("acp:message-chunk", held_chunk("main:a", "before"));
  hold->hold();
  gated.emit_json("acp:message-chunk", held_chunk("main:a", "a1"));
  gated.emit_json("acp:message-chunk", held_chunk("main:b", "b1"));
  gated.emit_json("workflow:PlanExecutionCompleted", {{"id", 1}});
  gated.emit_json("acp:turn-complete", {{"sessionKey", "main:a"}});
  gated.emit_json("acp:disconnected", "main:b");
  EXPECT_EQ(page_seen(), (std::vector<std::string>{"acp:message-chunk main:a before",
                                                   "workflow:PlanExecutionCompleted  "}));
  EXPECT_EQ(hold->held("main:a"), 2u);

  hold->release(page);
  gated.emit_json("acp:message-chunk", held_chunk("main:a", "after"));
  EXPECT_EQ(page_seen(),
            (std::vector<std::string>{"acp:message-chunk main:a a1", "acp:turn-complete main:a ",
                                      "acp:message-chunk main:b b1", "acp:disconnected \"main:b\"",
                                      "acp:message-chunk main:a after"}));
  EXPECT_FALSE(hold->holding());
}

// Past the bound a session keeps what settles its turn and its questions,
// and the page is told exactly how many events were dropped, and where.
TEST_F(LocalSessionHoldTest, PastTheBoundTheSettlingEventsAndOneNoticeAreKept) {
  constexpr std::size_t kBound = LocalSessionHold::kHeldPerSession;
  hold->hold();
  for (std::size_t i = 0; i < kBound + 10; ++i)
    gated.emit_json("acp:message-chunk", held_chunk("main:a", std::to_string(i)));
  gated.emit_json("acp:permission-request", {{"sessionKey", "main:a"}, {"text", "q"}});
  for (std::size_t i = 0; i < 5; ++i)
    gated.emit_json("acp:message-chunk", held_chunk("main:a", "late"));
  gated.emit_json("acp:turn-complete", {{"sessionKey", "main:a"}, {"text", "end"}});
  gated.emit_json("acp:message-chunk", held_chunk("main:a", "after end"));
  EXPECT_EQ(hold->held("main:a"), kBound + 2);

  hold->release(page);
  auto seen = page_seen();
  ASSERT_EQ(seen.size(), kBound + 5);
  EXPECT_EQ(seen[kBound - 1], "acp:message-chunk main:a " + std::to_string(kBound - 1));
  EXPECT_NE(seen[kBound].find("[10 events of this session were dropped"), std::string::npos)
      << seen[kBound];
  EXPECT_EQ(seen[kBound + 1], "acp:permission-request main:a q");
  EXPECT_NE(seen[kBound + 2].find("[5 events of this session were dropped"), std::string::npos);
  EXPECT_EQ(seen[kBound + 3], "acp:turn-complete main:a end");
  EXPECT_NE(seen[kBound + 4].find("[1 event of this session was dropped"), std::string::npos);
}

}  // namespace
}  // namespace velkor::remote
