/*
 * Checks delivery from event sinks to the receivers of a daemon broadcast channel, including the
 * wire frame that travels with an event, and a webview sink that has no application behind it.
 * Receivers subscribe before the emit whose event they should get. They are then drained with
 * try_recv, which gives no value when nothing is waiting, and otherwise an event or a note of how
 * many were skipped.
 */
#include "base/event_sink.h"

#include <gtest/gtest.h>

#include "proto/messages.h"

namespace velkor::base {
namespace {

struct NoJson {};
// Chosen by argument-dependent lookup, so converting a NoJson throws inside emit.
[[maybe_unused]] void to_json(nlohmann::json&, const NoJson&) {
  throw std::runtime_error("no JSON form");
}

// Returns an empty event when none is waiting or the receiver lagged, so the caller's comparisons
// fail instead of std::get throwing.
base::DaemonEvent next_event(BroadcastReceiver<base::DaemonEvent>& r) {
  auto got = r.try_recv();
  EXPECT_TRUE(got.has_value());
  if (!got || !std::holds_alternative<base::DaemonEvent>(*got)) return {};
  return std::get<base::DaemonEvent>(*got);
}

TEST(DaemonEventSink, WithoutReceiversTheEventIsGone) {
  base::DaemonEventBroadcast tx(base::kDaemonEventCapacity);
  auto sink = base::EventSink::daemon(tx);
  sink.emit("acp:disconnected", std::string("main:1"));
  auto late = tx.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
}

TEST(DaemonEventSink, EveryCopyReachesEveryReceiverOnceInOrder) {
  base::DaemonEventBroadcast tx(base::kDaemonEventCapacity);
  auto a = base::EventSink::daemon(tx);
  base::EventSink b = a;
  auto r1 = tx.subscribe();
  auto r2 = tx.subscribe();
  a.emit("pty:1:data", nlohmann::json{{"type", "Data"}, {"data", "aGk="}});
  b.emit("remote:reconnecting", 3u);
  std::shared_ptr<const std::string> frame;
  for (auto* r : {&r1, &r2}) {
    auto first = next_event(*r);
    EXPECT_EQ(first.name, "pty:1:data");
    EXPECT_EQ(first.payload, (nlohmann::json{{"type", "Data"}, {"data", "aGk="}}));
    // The wire frame is written once and shared by every receiver.
    ASSERT_TRUE(first.frame);
    // Skipped for the first receiver, which has nothing to compare with; the second must hold the
    // same pointer, not just equal text.
    if (frame) {
      EXPECT_EQ(first.frame.get(), frame.get());
    }
    frame = first.frame;
    // Reading the frame back shows that it carries the same name and payload as the event beside
    // it.
    EXPECT_EQ(proto::read_server_msg(*first.frame),
              (proto::ServerMsg{proto::WsEvent{first.name, first.payload}}));
    auto second = next_event(*r);
    EXPECT_EQ(second.name, "remote:reconnecting");
    EXPECT_EQ(second.payload, 3);
    EXPECT_FALSE(r->try_recv().has_value());
  }
}

TEST(DaemonEventSink, PayloadWithoutJsonFormIsDropped) {
  base::DaemonEventBroadcast tx(base::kDaemonEventCapacity);
  auto r = tx.subscribe();
  base::EventSink::daemon(tx).emit("x", NoJson{});
  EXPECT_FALSE(r.try_recv().has_value());
}

TEST(DaemonEventSink, SlowReceiverLosesTheOldestAndIsToldHowMany) {
  base::DaemonEventBroadcast tx(base::kDaemonEventCapacity);
  auto r = tx.subscribe();
  auto sink = base::EventSink::daemon(tx);
  for (int i = 0; i < 1030; ++i) sink.emit("n", i);
  auto got = r.try_recv();
  ASSERT_TRUE(got && std::holds_alternative<Lagged>(*got));
  // Events 0 to 5 were pushed out by the last six of the 1030, so the count is 6 and reading
  // resumes at payload 6.
  EXPECT_EQ(std::get<Lagged>(*got).skipped, 6u);
  EXPECT_EQ(next_event(r).payload, 6);
}

// Passes when emit returns without throwing.
TEST(WebviewEventSink, WithoutARunningApplicationEmitIsSilent) {
  auto sink = base::EventSink::webview(shell::AppHandle());
  sink.emit("acp:disconnected", std::string("main:1"));
}

}  // namespace
}  // namespace velkor::base
