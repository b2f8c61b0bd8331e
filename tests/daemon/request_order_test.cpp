// Requests to one terminal, pipelined on one connection to the real daemon,
// reach it in the order they were sent: keystrokes sent one by one, each
// answered on its own and none awaited before the next (as a terminal view
// sends them), come out of `cat` in the order typed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "ws_test_client.h"

namespace velkor::daemon {
namespace {

using proto::ServerMsg;
using proto::WsResponse;
using test::WsTestClient;

constexpr int kKeystrokes = 1000;

// "0,1,2,…,<kKeystrokes - 1>,": what the writes carry, in order.
std::string typed_text() {
  std::string text;
  for (int i = 0; i < kKeystrokes; ++i) text += std::to_string(i) + ",";
  return text;
}

std::string request_text(const std::string& op, const nlohmann::json& args) {
  return nlohmann::json{{"op", op}, {"args", args}}.dump();
}

TEST(DaemonRequestOrder, KeystrokesPipelinedToOneTerminalReachItInTheOrderSent) {
  test::TempDir dir;
  // The terminal passes every byte on as it comes, without echo; READY says
  // that it does.
  const auto script = dir.path() / "cat.sh";
  test::write_shell_script(script, "stty raw -echo\nprintf READY\nexec cat\n");
  test::DaemonProcess daemon;
  WsTestClient client;
  ASSERT_TRUE(client.connect(daemon.port(), {daemon.token()}));

  ASSERT_TRUE(client.send_request(1, request_text("PtySpawn", {{"shell", script.string()},
                                                               {"cwd", dir.path().string()},
                                                               {"rows", 24},
                                                               {"cols", 80}})));
  std::optional<std::string> id;
  std::string output;
  const std::uint64_t first_write = 100;
  int answered = 0;
  int failed = 0;
  // Reads one message: a reply (the spawn's, or a write's) or the
  // terminal's output. False when the connection ended.
  auto read_one = [&] {
    auto message = client.read_msg();
    if (!message) return false;
    if (auto* reply = std::get_if<ServerMsg::Response>(&message->value)) {
      if (reply->request_id == 1) {
        if (auto* text = std::get_if<WsResponse::Text>(&reply->payload.value)) id = text->value;
      } else if (std::holds_alternative<WsResponse::Ok>(reply->payload.value)) {
        ++answered;
      } else {
        ++failed;
      }
      return true;
    }
    if (auto* event = std::get_if<proto::WsEvent>(&message->value);
        event && event->channel.ends_with(":data")) {
      if (auto bytes = base64_decode(event->payload["data"].get<std::string>())) output += *bytes;
    }
    return true;
  };
  while (!id || output.find("READY") == std::string::npos) {
    ASSERT_TRUE(read_one()) << "the connection ended before the terminal was ready: " << output;
  }

  // Every write sent before any answer is read.
  for (int i = 0; i < kKeystrokes; ++i) {
    const std::string data = base64_encode(std::to_string(i) + ",");
    ASSERT_TRUE(client.send_request(first_write + i,
                                    request_text("PtyWrite", {{"id", *id}, {"data", data}})));
  }
  const std::string typed = typed_text();
  output.clear();
  while (answered + failed < kKeystrokes || output.size() < typed.size()) {
    ASSERT_TRUE(read_one()) << "the connection ended; " << answered << " writes answered, "
                            << output.size() << " bytes came back";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(output, typed);

  ASSERT_TRUE(client.send_request(2, request_text("PtyKill", {{"id", *id}})));
}

}  // namespace
}  // namespace velkor::daemon
