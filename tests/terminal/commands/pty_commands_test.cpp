// The daemon's terminals ended for a window that was gone: what they
// printed stays for the window's return, within a budget for all of them,
// and what the budget lets go is freed then. A real shell in a PTY.
#include "terminal/commands/pty_commands.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../pty_fixture.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace velkor::terminal {
namespace {

using namespace std::chrono_literals;

TEST(PtyEndedForWindow, OutputTheBudgetLetsGoIsFreedAtOnce) {
  velkor::test::TempDir dir;
  Runtime runtime{RuntimeOptions{2, 0, 2}};
  auto terminals = std::make_shared<PtyState>();
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  const auto sink = base::EventSink::daemon(events);
  const auto script = test::write_script(dir / "busy.sh", "echo started; exec sleep 1000");
  auto spawn = [&] {
    auto id = velkor::test::run_awaitable(
        runtime.executor(),
        pty_spawn_daemon_impl(sink, *terminals, dir.path().string(), 24, 80, script.string()));
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  auto end_for_window = [&](const std::string& id) {
    // A budget that one terminal's output passes: each end lets the one
    // before go, though its hour is far from over.
    velkor::test::run_awaitable(
        runtime.executor(),
        pty_end_for_window(terminals, id, "its window was gone", kEndedKeep, /*ended_bytes=*/1));
  };
  auto known = [&](const std::string& id) {
    return velkor::test::run_awaitable(runtime.executor(), pty_resume_impl(*terminals, id, 0))
        .known;
  };

  const std::string first = spawn();
  const std::string second = spawn();
  ASSERT_FALSE(first.empty() || second.empty());
  std::weak_ptr<PtyBacklog> first_output = terminals->backlogs.at(first);

  end_for_window(first);
  EXPECT_TRUE(known(first));  // kept for its window
  end_for_window(second);
  EXPECT_FALSE(known(first));  // past the budget
  EXPECT_TRUE(known(second));

  // No longer offered, so no longer held: the terminal's own reader lets
  // go of it as it finishes, nothing else keeps it.
  for (int i = 0; i < 600 && !first_output.expired(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(first_output.expired()) << "the output of a terminal let go is still held";
}

}  // namespace
}  // namespace velkor::terminal
