// The scripted-agent set-up works: the ACP SDK's example agent, run with
// node, answers an `initialize` request over newline-delimited JSON-RPC on
// its standard input and output.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "test_build_paths.h"

namespace {

// Finds a program in the PATH directories, then runs the agent script with it, sends one request
// line and reads output up to the first JSON line, which must carry the request's id and protocol
// version 1. A missing program skips the test; a missing script fails it.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

TEST(ExampleAgent, AnswersInitializeWithProtocolVersion1) {
  auto node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::filesystem::path agent =
      std::filesystem::path(VELKOR_TEST_AGENTS_DIR) /
      "node_modules/@agentclientprotocol/sdk/dist/examples/agent.js";
  ASSERT_TRUE(std::filesystem::exists(agent))
      << agent << " missing: run npm ci in tests/support/agents";

  velkor::test::ChildProcess child({node->string(), agent.string()});
  nlohmann::json request = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"protocolVersion", 1},
        {"clientCapabilities",
         {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
        {"clientInfo", {{"name", "velkor-drom"}, {"version", "0.1.0"}}}}},
  };
  // dump() without an indent escapes newlines inside strings, so the one added here is the
  // message's only line end.
  child.write(request.dump() + "\n");

  // Only lines that begin with "{" are protocol messages.
  std::optional<nlohmann::json> answer;
  // If the output ends before a JSON line comes, `answer` stays empty and the assertion below
  // fails.
  while (auto line = child.read_stdout_line()) {
    if (line->empty() || line->front() != '{') continue;
    answer = nlohmann::json::parse(*line);
    break;
  }
  ASSERT_TRUE(answer) << "no answer from the agent";
  EXPECT_EQ(answer->value("id", -1), 1) << answer->dump();
  // Fatal, because on an error reply the lookup below would insert a null "result", and value()
  // throws on null.
  ASSERT_TRUE(answer->contains("result")) << answer->dump();
  EXPECT_EQ((*answer)["result"].value("protocolVersion", -1), 1) << answer->dump();

  child.signal(SIGKILL);
  // Death by signal is expected as 128 plus its number, here 128 + 9 = 137, so an agent that had
  // already exited by itself with 0 fails this.
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
}

}  // namespace
