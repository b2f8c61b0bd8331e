/*
 * Runs the remote commands through a dispatcher and checks both their replies and the state they
 * leave behind. A command connects the shared client to a daemon and then marks the calling window
 * remote; later calls from that window have their paths translated and go through the client,
 * while other windows stay local. The fixture uses a real in-process daemon, whereas the ping and
 * forwarding tests put a stub server or a call handler in its place to choose the reply. The last
 * tests call the routing and forwarding helpers directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_test_env.h"
#include "remote/forward.h"
#include "support/real_daemon.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/ws_stub_server.h"

namespace velkor::remote {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using proto::WsRequest;
using proto::WsResponse;
using test::WsStubServer;

// The connection commands against the real daemon's server, in this
// process so that its connections can be counted.
class RemoteCommandsTest : public ::testing::Test {
 protected:
  // The destructor body runs before the members are destroyed, so the client disconnects while the
  // dispatcher and the server still exist.
  ~RemoteCommandsTest() override { d.await(d.client->disconnect()); }

  // The remote root ends in a slash on purpose: the bare project root must translate to
  // "/srv/proj/" as given, while a file below it must not get a double slash.
  Json use_remote_args(const std::string& url, const std::string& host = "box") {
    return {{"localPath", "/home/me/proj"},
            {"wsUrl", url},
            {"host", host},
            {"user", "me"},
            {"port", 22},
            {"remoteProjectPath", "/srv/proj/"},
            {"githubUrl", "https://example.test/me/proj"}};
  }

  // Declaration order matters: the home is in place before the daemon starts, and the token
  // variable is initialised from the server, so it has to come after it. Destruction runs in
  // reverse.
  test::TempHome home;
  test::InProcessDaemon server;
  test::ScopedEnv token{"VELKOR_DROM_DAEMON_TOKEN", server.token()};
  test::Dispatch d;
};

// The mode belongs to a window but the connection is shared, so each step checks both: marking or
// unmarking one window must not change another, nor open or close the link.
TEST_F(RemoteCommandsTest, UseRemoteConnectsAndMarksOnlyTheCallingWindow) {
  auto done = d.run("remote_use_remote", use_remote_args(server.url()), "main");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, Json(nullptr));
  EXPECT_EQ(d.run("remote_is_connected"), Json(true));
  EXPECT_EQ(d.projects->mode("main"), Mode::Remote);
  EXPECT_EQ(d.projects->mode("other"), Mode::Local);
  EXPECT_EQ(d.projects->translate_path("main", "/home/me/proj/src/a.c"), "/srv/proj/src/a.c");
  EXPECT_EQ(d.projects->translate_path("main", "/home/me/proj"), "/srv/proj/");

  // A second window on the same daemon shares the connection.
  auto second = d.run("remote_use_remote", use_remote_args(server.url(), "box2"), "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(d.projects->mode("second"), Mode::Remote);
  // The second call named host "box2" but the same URL, and the count stays at 1: the URL decides
  // whether the existing connection can be reused, not the host.
  EXPECT_EQ(server.connection_count(), 1u);

  // Going local touches neither the connection nor the other window.
  ASSERT_TRUE(d.run("remote_use_local", {{"localPath", "/home/me/proj"}}, "main"));
  EXPECT_EQ(d.projects->mode("main"), Mode::Local);
  EXPECT_EQ(d.projects->translate_path("main", "/home/me/proj/a"), "/home/me/proj/a");
  EXPECT_EQ(d.projects->mode("second"), Mode::Remote);
  EXPECT_EQ(d.run("remote_is_connected"), Json(true));
}

// One client holds one connection, so a different URL is refused instead of silently moving the
// first window to another daemon. The zero count on the second server shows that the refusal comes
// before any dialling.
TEST_F(RemoteCommandsTest, UseRemoteNamingAnotherDaemonWhileConnectedFails) {
  ASSERT_TRUE(d.run("remote_use_remote", use_remote_args(server.url()), "main"));
  test::InProcessDaemon other;
  auto refused = d.run("remote_use_remote", use_remote_args(other.url()), "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "already connected to " + server.url() +
                                 "; disconnect before connecting to " + other.url());
  EXPECT_EQ(d.projects->mode("second"), Mode::Local);
  EXPECT_EQ(other.connection_count(), 0u);
}

TEST_F(RemoteCommandsTest, FailedConnectLeavesTheWindowAlone) {
  // Overrides the fixture's token for this test. The client picks up the value at connect time, so
  // the server rejects it although the URL is right.
  test::ScopedEnv wrong("VELKOR_DROM_DAEMON_TOKEN", "another-token");
  auto failed = d.run("remote_use_remote", use_remote_args(server.url()), "main");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("connect failed: ")) << failed.error();
  // The window must become remote only after the connection succeeds; otherwise its later commands
  // would be routed to a client that has no link.
  EXPECT_EQ(d.projects->mode("main"), Mode::Local);
  EXPECT_EQ(d.run("remote_is_connected"), Json(false));
}

TEST_F(RemoteCommandsTest, ArgumentsAreCheckedBeforeAnythingHappens) {
  struct Case {
    const char* key;
    Json value;
    const char* error;
  };
  // The rows sit at the edges of u16: 65536 is one above its maximum of 65535 and -1 is one below
  // zero. The string "22" and the integer 1 show that values are not converted to the expected
  // type.
  const std::vector<Case> cases = {
      {"port", 65536,
       "invalid args `port` for command `remote_use_remote`: invalid value: integer `65536`, "
       "expected u16"},
      {"port", "22",
       "invalid args `port` for command `remote_use_remote`: invalid type: string \"22\", "
       "expected u16"},
      {"tunnel", 1,
       "invalid args `tunnel` for command `remote_use_remote`: invalid type: integer `1`, "
       "expected a boolean"},
      {"remoteWsPort", -1,
       "invalid args `remoteWsPort` for command `remote_use_remote`: invalid value: integer "
       "`-1`, expected u16"},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so exactly one argument is wrong and the error can only be about
    // that one.
    Json args = use_remote_args(server.url());
    args[c.key] = c.value;
    auto refused = d.run("remote_use_remote", args);
    ASSERT_FALSE(refused) << c.key;
    EXPECT_EQ(refused.error(), c.error);
  }
  Json missing = use_remote_args(server.url());
  missing.erase("githubUrl");
  EXPECT_EQ(d.run("remote_use_remote", missing).error(),
            "invalid args `githubUrl` for command `remote_use_remote`: missing field `githubUrl`");
  // Checked once after all the refused calls: a single one that had connected or marked the window
  // would show up here.
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_FALSE(d.await(d.client->is_connected()));
  EXPECT_EQ(d.projects->mode("main"), Mode::Local);
}

// The daemon sends a tree as the text it wrote; the window in remote mode
// shows what a local one shows.
TEST_F(RemoteCommandsTest, ATreeReadThroughTheDaemonIsTheLocalOne) {
  test::TempDir dir;
  // Non-ASCII names and a quote mark exercise the encoding and escaping of the text that the
  // daemon sends.
  std::filesystem::create_directories(dir / "s\u00fcd" / "node_modules" / "x");
  std::ofstream(dir / "s\u00fcd" / "\u65e5\u672c.txt") << "x";
  std::ofstream(dir / "quote\".md") << "x";
  Json args = use_remote_args(server.url());
  args["localPath"] = dir.path().string();
  // Both roots are the same directory, so translation leaves the path unchanged and the two
  // windows read the same files, one through the daemon and one directly.
  args["remoteProjectPath"] = dir.path().string();
  ASSERT_TRUE(d.run("remote_use_remote", args, "main"));
  auto local = d.run("read_dir_tree", {{"path", dir.path().string()}}, "other");
  auto remote = d.run("read_dir_tree", {{"path", dir.path().string()}}, "main");
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->dump(), local->dump());
  // By bytes "quote" sorts ahead of "s", so finding this name at index 0 shows that directories
  // are listed before files.
  EXPECT_EQ((*local)[0]["name"], "s\u00fcd");
  EXPECT_EQ((*local)[0]["children"][0]["name"], "node_modules");

  auto missing = d.run("read_dir_tree", {{"path", (dir / "gone").string()}}, "main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Cannot read " + (dir / "gone").string() + ": No such file or directory");
}

// Without a connection the reply is null and not an error, both before the first connect and after
// a disconnect; with one it is an unsigned number.
TEST_F(RemoteCommandsTest, PingMeasuresTheRoundTrip) {
  EXPECT_EQ(d.run("remote_ping"), Json(nullptr));  // no connection: no request
  ASSERT_TRUE(d.run("remote_use_remote", use_remote_args(server.url())));
  auto ms = d.run("remote_ping");
  ASSERT_TRUE(ms) << ms.error();
  EXPECT_TRUE(ms->is_number_unsigned()) << ms->dump();
  ASSERT_TRUE(d.run("remote_disconnect"));
  EXPECT_EQ(d.run("remote_is_connected"), Json(false));
  EXPECT_EQ(d.run("remote_ping"), Json(nullptr));
}

// Any reply counts, not only Pong: a stand-in answers pings with a Bool.
TEST(RemotePing, AnyReplyCounts) {
  test::Dispatch d;
  WsStubServer server;
  server.set_handler(
      [](WsRequest) -> asio::awaitable<WsResponse> { co_return WsResponse::boolean(false); });
  test::DaemonLink link(d.client, d.executor(), server.url(), test::kStubToken);
  auto ms = d.run("remote_ping");
  ASSERT_TRUE(ms) << ms.error();
  EXPECT_TRUE(ms->is_number_unsigned()) << ms->dump();
}

TEST(RemotePing, FailedCallIsReported) {
  test::Dispatch d;
  // The handler stands in for the connection, so the ping is really attempted. A failed call is an
  // error with a prefix, unlike the null given when there is no connection.
  d.client->set_call_handler(
      [](WsRequest) -> asio::awaitable<Result<WsResponse>> { co_return Err("writer closed"); });
  EXPECT_EQ(d.run("remote_ping").error(), "ping failed: writer closed");
}

// The forwarding helper: the expected kind gives the value, Err its message,
// any other kind the command's "unexpected" text with the reply shown.
TEST(Forward, TurnsTheReplyKindIntoTheResult) {
  struct Case {
    Result<WsResponse> reply;
    Result<std::string> result;
  };
  const std::vector<Case> cases = {
      {WsResponse::text("content"), std::string("content")},
      {WsResponse::error("no such file"), Err("no such file")},
      {WsResponse::boolean(true), Err("unexpected read_file_content response: Bool(true)")},
      {WsResponse::json(nullptr), Err("unexpected read_file_content response: Json(Null)")},
      {Err("not connected"), Err("not connected")},
  };
  for (const auto& c : cases) {
    auto got = expect_kind<WsResponse::Text>(c.reply, "unexpected read_file_content response: ");
    if (c.result) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->value, *c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.result.error());
    }
  }
  // With false as the last argument the text is the whole message, and the reply that came instead
  // is not appended.
  auto fixed =
      expect_kind<WsResponse::Ok>(WsResponse::pong(), "Unexpected response from daemon", false);
  EXPECT_EQ(fixed.error(), "Unexpected response from daemon");
}

TEST(Forward, RouteFollowsTheWindowsMode) {
  test::Dispatch d;
  std::vector<WsRequest> sent;
  d.client->set_call_handler([&sent](WsRequest request) -> asio::awaitable<Result<WsResponse>> {
    sent.push_back(request);
    co_return WsResponse::text("remote text");
  });
  d.projects->set_remote("main", {"/home/me/p", "/srv/p"});
  base::CommandCall call;
  call.window = "main";
  // The route is worked out from the call alone: the window label picks the mode, and the project
  // state and the client are looked up in this manager, so both must be registered first.
  call.state = std::make_shared<shell::StateManager>();
  call.state->manage(d.projects);
  call.state->manage(d.client);
  auto route = route_for(call);
  ASSERT_TRUE(route && route->remote());
  // The path is translated while the request is built, since forwarding sends the request as it
  // stands: "/home/me/p/a.txt" leaves here as "/srv/p/a.txt".
  WsRequest request =
      proto::ops::ReadFileContent{route->translate(call, "/home/me/p/a.txt"), std::nullopt};
  auto reply = d.await(forward<WsResponse::Text>(route->client, std::move(request),
                                                 "unexpected read_file_content response: "));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->value, "remote text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<proto::ops::ReadFileContent>(sent[0].op).path, "/srv/p/a.txt");
  call.window = "other";
  auto local = route_for(call);
  // A local window still yields a valid route, so callers must test remote() and not just whether
  // a route came back.
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->remote());
}

}  // namespace
}  // namespace velkor::remote
