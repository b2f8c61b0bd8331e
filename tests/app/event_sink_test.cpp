/*
 * Checks what subscribers of a daemon event channel get from the sinks that emit into it, and that
 * a webview sink without an application can be used. The daemon tests share one path: emit on a
 * sink, then drain receivers with try_recv, which yields an event, Empty or Lagged. A receiver
 * gets nothing emitted before it subscribed, so the order of subscribe and emit matters.
 */
#include "app/event_sink.h"

#include <gtest/gtest.h>

namespace velkor::app {
namespace {

struct NoJson {};
// Found by argument-dependent lookup when a NoJson is converted, so the conversion throws and emit
// has to swallow it.
[[maybe_unused]] void to_json(nlohmann::json&, const NoJson&) {
  throw std::runtime_error("no JSON form");
}

using Broadcast = DaemonEventBroadcast;

TEST(DaemonEventSink, WithoutReceiversTheEventIsGone) {
  auto tx = std::make_shared<Broadcast>(kDaemonEventCapacity);
  auto sink = EventSink::daemon(tx);
  sink.emit("acp:disconnected", std::string("main:1"));
  auto late = tx->subscribe();
  EXPECT_TRUE(std::holds_alternative<Broadcast::Empty>(late.try_recv()));
}

TEST(DaemonEventSink, EveryCopyReachesEveryReceiverOnceInOrder) {
  auto tx = std::make_shared<Broadcast>(kDaemonEventCapacity);
  auto a = EventSink::daemon(tx);
  EventSink b = a;
  auto r1 = tx->subscribe();
  auto r2 = tx->subscribe();
  a.emit("pty:1:data", nlohmann::json{{"type", "Data"}, {"data", "aGk="}});
  b.emit("remote:reconnecting", 3u);
  for (auto* r : {&r1, &r2}) {
    auto first = std::get<DaemonEvent>(r->try_recv());
    EXPECT_EQ(first.name, "pty:1:data");
    EXPECT_EQ(first.payload, (nlohmann::json{{"type", "Data"}, {"data", "aGk="}}));
    auto second = std::get<DaemonEvent>(r->try_recv());
    EXPECT_EQ(second.name, "remote:reconnecting");
    EXPECT_EQ(second.payload, 3);
    EXPECT_TRUE(std::holds_alternative<Broadcast::Empty>(r->try_recv()));
  }
}

TEST(DaemonEventSink, PayloadWithoutJsonFormIsDropped) {
  auto tx = std::make_shared<Broadcast>(kDaemonEventCapacity);
  auto r = tx->subscribe();
  EventSink::daemon(tx).emit("x", NoJson{});
  EXPECT_TRUE(std::holds_alternative<Broadcast::Empty>(r.try_recv()));
}

TEST(DaemonEventSink, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  auto tx = std::make_shared<Broadcast>(kDaemonEventCapacity);
  auto r = tx->subscribe();
  auto sink = EventSink::daemon(tx);
  // The 1030 events overrun the channel by 6: payloads 0 to 5 are gone, so missed is 6 and the
  // next payload read is 6.
  for (int i = 0; i < 1030; ++i) sink.emit("n", i);
  EXPECT_EQ(std::get<Broadcast::Lagged>(r.try_recv()).missed, 6u);
  EXPECT_EQ(std::get<DaemonEvent>(r.try_recv()).payload, 6);
}

TEST(WebviewEventSink, WithoutARunningApplicationEmitIsSilent) {
  auto sink = EventSink::webview(shell::AppHandle());
  sink.emit("acp:disconnected", std::string("main:1"));
}

}  // namespace
}  // namespace velkor::app
