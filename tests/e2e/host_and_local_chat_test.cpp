// A window with a chat on a host and a chat of the same name in its local
// project: each chat's output reaches the page only while the window shows
// its own project. What a chat says while the window is elsewhere waits
// (in the host's daemon, or in the app for the local one) and reaches the
// page, once and in order, when the window is back.
//
// The real app under Xvfb, a real sshd on loopback standing for the host
// with the real daemon there, and the numbered scripted agent on both
// sides.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/app_on_a_host.h"
#include "support/test_agents.h"

namespace velkor::test::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kHostChunks = 60;
constexpr int kLocalChunks = 40;

// Writes a program that runs the numbered agent with its chunks tagged.
std::string tagged_numbered_agent(const fs::path& path, const std::string& tag) {
  std::ofstream(path) << "#!/bin/sh\nNUMBERED_TAG=" << tag << " exec '"
                      << node_path().value_or("node") << "' '"
                      << scripted_agent("numbered_agent.mjs").string() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path.string();
}

std::string tagged_chunks(const std::string& tag, int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "[" + tag + std::to_string(i) + "]";
  return out;
}

// The app with its window on a host's project, and a local project beside.
struct ChatOnTwoSides : AppOnAHost {
  ChatOnTwoSides() : AppOnAHost({"remote:connected", "acp:message-chunk", "acp:turn-complete"}) {}

  UiDriver::Reply use_host() { return AppOnAHost::use_host(sshd.remote_home()); }
  UiDriver::Reply use_local() {
    return ui.invoke("remote_use_local", {{"localPath", project().string()}});
  }

  // Waits until the page has shown `needle` in a chunk.
  bool shown(const std::string& needle) {
    return ui.wait_for_event(
        [&](const UiDriver::Event& e) {
          return e.name == "acp:message-chunk" &&
                 e.payload.value("text", "").find(needle) != std::string::npos;
        },
        120s);
  }
};

// The page reads each switch's reply as the moment its window changed
// project: what a chat said while the window was elsewhere must come after
// that reply, never before it.
TEST(HostAndLocalChat, EachChatReachesThePageOnlyWhileTheWindowIsOnItsProject) {
  if (!Sshd::available()) GTEST_SKIP() << "sshd is not installed";
  REQUIRE_NODE_AGENTS();
  ChatOnTwoSides run;
  ASSERT_NO_FATAL_FAILURE(run.start());
  auto& ui = run.ui;

  // On the host: the chat "chat" streams its turn.
  auto used = run.use_host();
  ASSERT_TRUE(used.ok) << used.error << "\n" << run.app.output();
  const std::string host_agent = tagged_numbered_agent(run.sshd.remote_home() / "agent.sh", "A");
  auto opened =
      ui.invoke("acp_initialize",
                {{"sessionKey", "chat"}, {"binName", host_agent}, {"cwd", run.project().string()}});
  ASSERT_TRUE(opened.ok) << opened.error << "\n" << run.app.output();
  const auto host_turn =
      ui.send("acp_send_prompt",
              {{"sessionKey", "chat"}, {"message", "count " + std::to_string(kHostChunks)}});
  ASSERT_TRUE(run.shown("[A3]")) << run.app.output();

  // The window goes to its local project and starts its own "chat" there.
  // Each switch is marked by its reply's place among the page's events:
  // what arrives after it (even in the same report) belongs to the new side.
  auto switched = run.use_local();
  ASSERT_TRUE(switched.ok);
  const std::uint64_t went_local = switched.seq;
  const std::string local_agent = tagged_numbered_agent(run.app.dir() / "agent.sh", "L");
  opened = ui.invoke(
      "acp_initialize",
      {{"sessionKey", "chat"}, {"binName", local_agent}, {"cwd", run.project().string()}});
  ASSERT_TRUE(opened.ok) << opened.error << "\n" << run.app.output();
  const auto local_turn =
      ui.send("acp_send_prompt",
              {{"sessionKey", "chat"}, {"message", "count " + std::to_string(kLocalChunks)}});
  ASSERT_TRUE(run.shown("[L5]")) << run.app.output();

  // Back on the host while the local turn goes on; then back home.
  switched = run.use_host();
  ASSERT_TRUE(switched.ok);
  const std::uint64_t went_host = switched.seq;
  auto host_done = ui.reply(host_turn, 120s);
  ASSERT_TRUE(host_done && host_done->ok) << (host_done ? host_done->error : "no reply") << "\n"
                                          << run.app.output();
  ASSERT_TRUE(run.shown("[A" + std::to_string(kHostChunks) + "]"));
  switched = run.use_local();
  ASSERT_TRUE(switched.ok);
  const std::uint64_t back_local = switched.seq;
  auto local_done = ui.reply(local_turn, 120s);
  ASSERT_TRUE(local_done && local_done->ok) << (local_done ? local_done->error : "no reply");
  ASSERT_TRUE(run.shown("[L" + std::to_string(kLocalChunks) + "]"));
  std::this_thread::sleep_for(1s);  // anything that would come late

  std::string host_text;
  std::string local_text;
  int ends = 0;
  for (const auto& e : ui.events()) {
    if (e.name == "acp:turn-complete") ++ends;
    if (e.name != "acp:message-chunk") continue;
    EXPECT_EQ(e.payload.value("sessionKey", ""), "main:chat");
    const std::string text = e.payload.value("text", "");
    const bool on_host = e.seq <= went_local || (e.seq > went_host && e.seq <= back_local);
    if (text.starts_with("[A")) {
      EXPECT_TRUE(on_host) << text << " reached the page while the window was on its local project";
      host_text += text;
    } else if (text.starts_with("[L")) {
      EXPECT_FALSE(on_host) << text << " reached the page while the window was on the host";
      local_text += text;
    }
  }
  EXPECT_EQ(host_text, tagged_chunks("A", kHostChunks));
  EXPECT_EQ(local_text, tagged_chunks("L", kLocalChunks));
  EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace velkor::test::e2e
