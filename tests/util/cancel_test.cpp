/*
 * Checks that cancelling a source runs callbacks registered on its token once, and only while
 * their registrations live.
 */
#include "util/cancel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Cancel, CallbacksRunOnceAndNeverAfterTheirRegistrationIsGone) {
  CancelSource source;
  CancelToken token = source.token();
  int kept = 0;
  int dropped = 0;
  CancelRegistration keep = token.on_cancel([&] { ++kept; });
  {
    // The registration ends with this block, before the trigger, so dropped stays 0.
    CancelRegistration gone = token.on_cancel([&] { ++dropped; });
  }
  EXPECT_FALSE(token.cancelled());
  std::thread other([&] { source.cancel(); });
  // Joining first makes the plain int kept readable here; the second cancel must add nothing.
  other.join();
  source.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  // Registered after the trigger: runs at once.
  int late = 0;
  CancelRegistration after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);

  CancelToken never = CancelToken::never();
  int none = 0;
  CancelRegistration idle = never.on_cancel([&] { ++none; });
  EXPECT_FALSE(never.cancelled());
  EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace velkor
