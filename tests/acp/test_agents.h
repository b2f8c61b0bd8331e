// Helpers for tests that drive real agent programs: where node and the
// scripted agents are, and a runner for one coroutine on a private context.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "test_build_paths.h"
#include "util/which.h"

namespace velkor::test {

inline std::optional<std::string> node_path() { return find_executable("node"); }

inline std::filesystem::path agents_dir() { return VELKOR_TEST_AGENTS_DIR; }

inline std::filesystem::path example_agent() {
  return agents_dir() / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
}

inline std::filesystem::path scripted_agent(const std::string& file) { return agents_dir() / file; }

// Runs `make()`'s coroutine on a fresh io_context until it ends; fails the
// test when it threw or did not end within `limit` (a generous guard only).
template <typename F>
void run_coro(F make, std::chrono::seconds limit = std::chrono::seconds(120)) {
  boost::asio::io_context io(1);
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(done) << "the test coroutine did not finish";
  if (error) std::rethrow_exception(error);
}

}  // namespace velkor::test

#define REQUIRE_NODE_AGENTS()                                                  \
  do {                                                                         \
    if (!::velkor::test::node_path()) GTEST_SKIP() << "node is not installed"; \
    ASSERT_TRUE(std::filesystem::exists(::velkor::test::example_agent()))      \
        << "run npm ci in tests/agents";                                       \
  } while (0)
