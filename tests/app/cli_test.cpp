#include <gtest/gtest.h>

#include "support/run_binary.h"

namespace {

using velkor::test::run_binary;

TEST(CommandLine, WorkerStubAnnouncesItself) {
  auto r = run_binary({"worker", "--id", "7"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "worker 7 started (stub)\nworker 7 exiting\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
