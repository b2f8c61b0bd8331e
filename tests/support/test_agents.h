// Helpers for tests that drive real agent programs: where node and the
// scripted agents are. Coroutines run through run_awaitable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/run_awaitable.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/which.h"

namespace velkor::test {

inline std::optional<std::string> node_path() { return find_executable("node"); }

inline std::filesystem::path agents_dir() { return VELKOR_TEST_AGENTS_DIR; }

inline std::filesystem::path example_agent() {
  return agents_dir() / "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
}

inline std::filesystem::path scripted_agent(const std::string& file) { return agents_dir() / file; }

// The bundled agent SDK that the scripted agents load (agents/sdk.mjs).
inline std::filesystem::path agent_sdk_bundle() {
  return agents_dir() / "node_modules/.bundle/acp.mjs";
}

// Writes `path`: a program that runs `script` under node with the arguments
// it is given. Returns `path` as text, the form an agent's command takes.
inline std::string write_agent_program(const std::filesystem::path& path,
                                       const std::filesystem::path& script) {
  write_shell_script(
      path, "exec '" + node_path().value_or("node") + "' '" + script.string() + "' \"$@\"\n");
  return path.string();
}

}  // namespace velkor::test

#define REQUIRE_NODE_AGENTS()                                                  \
  do {                                                                         \
    if (!::velkor::test::node_path()) GTEST_SKIP() << "node is not installed"; \
    ASSERT_TRUE(std::filesystem::exists(::velkor::test::example_agent()))      \
        << "run make agents-deps";                                             \
    ASSERT_TRUE(std::filesystem::exists(::velkor::test::agent_sdk_bundle()))   \
        << "run make agents-deps";                                             \
  } while (0)
