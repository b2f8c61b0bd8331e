// `daemon run` in the foreground: token, listener, stop signal, the errors
// it reports itself, and connections that never authenticate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_port.h"
#include "proto/messages.h"
#include "raw_upgrade.h"
#include "remote/ws_client.h"
#include "support/child_process.h"
#include "support/real_daemon.h"
#include "support/run_awaitable.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/runtime.h"
#include "ws_test_client.h"

namespace {

using velkor::test::ChildProcess;
using velkor::test::run_daemon_binary;
using velkor::test::TempHome;

using velkor::test::HeldPort;

// Sends a ping numbered `id` and reads the answer: the number of the
// response it got, or nothing when it got none or something else.
std::optional<std::uint64_t> ping_answer(velkor::test::WsTestClient& client, std::uint64_t id) {
  if (!client.send_request(id, R"({"op":"Ping"})")) return std::nullopt;
  auto reply = client.read_msg();
  if (!reply) return std::nullopt;
  const auto* response = std::get_if<velkor::proto::ServerMsg::Response>(&reply->value);
  if (response == nullptr) return std::nullopt;
  return response->request_id;
}

TEST(DaemonRun, ServesOnTheBindAddressUntilSigterm) {
  TempHome home;
  HeldPort free_port(false);
  free_port.release();
  const std::string bind = free_port.address();

  ChildProcess daemon({VELKOR_DAEMON_BINARY, "daemon", "run"}, {{"VELKOR_DROM_BIND", bind}});
  EXPECT_EQ(daemon.read_stderr_line(), "daemon listening on ws://" + bind);

  // The token exists before the listener does, private to the user.
  auto token_path = home.path() / ".velkor-drom" / "daemon.token";
  auto token = velkor::test::read_text_file(token_path);
  EXPECT_EQ(token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(token_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // It serves WebSocket upgrades that carry that token, and only those.
  {
    velkor::test::RawUpgrade served;
    EXPECT_EQ(served.open(static_cast<std::uint16_t>(free_port.port), token), 101);
    velkor::test::RawUpgrade refused;
    EXPECT_EQ(refused.open(static_cast<std::uint16_t>(free_port.port), std::string(64, '0')), 401);
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);

  // A restart keeps the token.
  ChildProcess second({VELKOR_DAEMON_BINARY, "daemon", "run"},
                      {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  EXPECT_EQ(second.read_stderr_line(), "daemon listening on ws://127.0.0.1:0");
  EXPECT_EQ(velkor::test::read_text_file(token_path), token);
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(), 0);
}

// The daemon serves its user on a Unix socket in the private state
// directory: the user's WebSocket client is answered there, another user can
// neither connect to it nor put a socket of its own in its place.
TEST(DaemonRun, ServesItsUserAloneOnAPrivateUnixSocket) {
  TempHome home;
  ChildProcess daemon({VELKOR_DAEMON_BINARY, "daemon", "run"},
                      {{"VELKOR_DROM_BIND", "127.0.0.1:0"}});
  const auto state = home.path() / ".velkor-drom";
  const auto socket_path = state / "daemon.sock";
  ASSERT_EQ(daemon.read_stderr_line(), "daemon listening on ws://127.0.0.1:0");
  ASSERT_EQ(daemon.read_stderr_line(), "daemon listening on unix:" + socket_path.string());
  struct stat st {};
  ASSERT_EQ(lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto token = velkor::test::read_text_file(state / "daemon.token");
  {
    velkor::test::WsTestClient client;
    ASSERT_TRUE(client.connect_unix(socket_path.string(), {.token = token}))
        << client.last_error.message();
    ASSERT_EQ(ping_answer(client, 7), std::optional<std::uint64_t>(7));
    // The token is still required there.
    velkor::test::WsTestClient wrong;
    int status = 0;
    EXPECT_FALSE(
        wrong.connect_unix(socket_path.string(), {.token = std::string(64, '0')}, &status));
    EXPECT_EQ(status, 401);
  }

  // Another user (nobody) is kept out by the directory alone.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) _exit(11);
    if (errno != EACCES) _exit(12);
    const auto squat = state / "squat.sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", squat.c_str());
    int fd2 = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd2, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) _exit(13);
    _exit(0);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(other, &wstatus, 0), other);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "10: no setuid, 11: connected, 12: other error, 13: bound";

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// Another local user who holds the default address first keeps no one
// out: the daemon serves its own user on the Unix socket and says why the
// address is not served.
TEST(DaemonRun, ADefaultAddressHeldByAnotherUserLeavesTheUnixSocket) {
  TempHome home;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t squatter = fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    close(ready[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(9000);
    // Held already (by anyone) serves the test as well.
    if ((bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EADDRINUSE) ||
        (errno != EADDRINUSE && listen(fd, 8) != 0))
      _exit(11);
    if (write(ready[1], "y", 1) != 1) _exit(12);
    pause();
    _exit(0);
  }
  close(ready[1]);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaped{squatter};
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the address could not be held";
  close(ready[0]);

  velkor::test::ScopedEnv default_address("VELKOR_DROM_BIND", std::nullopt);
  ChildProcess daemon({VELKOR_DAEMON_BINARY, "daemon", "run"});
  const auto state = home.path() / ".velkor-drom";
  const auto socket_path = state / "daemon.sock";
  std::string said;
  while (auto line = daemon.read_stderr_line()) {
    said += *line + "\n";
    if (line->starts_with("daemon listening on unix:")) break;
  }
  EXPECT_NE(said.find("127.0.0.1:9000"), std::string::npos) << said;
  EXPECT_NE(said.find("daemon listening on unix:" + socket_path.string()), std::string::npos)
      << said;
  {
    velkor::test::WsTestClient client;
    ASSERT_TRUE(client.connect_unix(
        socket_path.string(), {.token = velkor::test::read_text_file(state / "daemon.token")}))
        << client.last_error.message() << "\n"
        << said;
    ASSERT_EQ(ping_answer(client, 3), std::optional<std::uint64_t>(3));
  }
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

TEST(DaemonRun, RunningOutOfDescriptorsPausesAcceptingButNotTheDaemon) {
  TempHome home;
  HeldPort free_port(false);
  free_port.release();
  const std::string bind = free_port.address();
  // Few descriptors, so that a handful of connections use them up.
  ChildProcess daemon(
      {"/bin/sh", "-c", "ulimit -n 32; exec \"$0\" daemon run", VELKOR_DAEMON_BINARY},
      {{"VELKOR_DROM_BIND", bind}});
  ASSERT_EQ(daemon.read_stderr_line(), "daemon listening on ws://" + bind);

  std::vector<int> clients;
  auto connect_one = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(free_port.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
  };
  for (int i = 0; i < 40; ++i) connect_one();
  bool exhausted = false;
  while (auto line = daemon.read_stderr_line()) {
    if (line->find("accept failed: Too many open files; retrying") != std::string::npos) {
      exhausted = true;
      break;
    }
  }
  ASSERT_TRUE(exhausted);
  for (int fd : clients) close(fd);

  // Served again once descriptors are free.
  velkor::test::RawUpgrade served;
  const auto token = velkor::test::read_text_file(home.path() / ".velkor-drom" / "daemon.token");
  EXPECT_EQ(served.open(static_cast<std::uint16_t>(free_port.port), token), 101);
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
}

TEST(DaemonRun, ReportsBindFailuresItself) {
  TempHome home;
  HeldPort taken(true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {taken.address(), "daemon error: Address already in use\n"},
      {"127.0.0.1", "daemon error: invalid socket address\n"},
  };
  for (const auto& [bind, err] : cases) {
    auto r = run_daemon_binary({"daemon", "run"}, {{"VELKOR_DROM_BIND", bind}});
    EXPECT_EQ(r.status, 1) << bind;
    EXPECT_EQ(r.out, "") << bind;
    EXPECT_EQ(r.err, err) << bind;
  }
}

// A TCP connection to 127.0.0.1:`port` that sends nothing; -1 on failure.
int connect_idle(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Any local process can open sockets that never send an upgrade: however
// many, the desktop's client with the token still gets in and is served.
TEST(DaemonRun, IdleSocketsThatNeverAuthenticateNeverKeepOutTheClient) {
  velkor::test::DaemonProcess daemon;
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_idle(daemon.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  velkor::Runtime runtime;
  auto client = std::make_shared<velkor::remote::WsClient>();
  {
    // Throws when the connection fails.
    velkor::test::DaemonLink link(client, runtime.executor(), daemon.url(), daemon.token());
    velkor::proto::WsRequest ping = velkor::proto::ops::Ping{};
    auto pong = velkor::test::run_awaitable(runtime.executor(), client->call(ping),
                                            std::chrono::seconds(60));
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_EQ(*pong, velkor::proto::WsResponse::pong());
  }
  for (int fd : idle) close(fd);
  runtime.shutdown();
}

// Connections that open and close without a word, as fast as they can: the
// log says so in a few lines, not one line each.
TEST(DaemonRun, ConnectionsClosedBeforeAuthenticatingAreLoggedInBoundedForm) {
  velkor::test::DaemonProcess daemon;
  const std::size_t before = daemon.output().size();
  for (int i = 0; i < 20'000; ++i) {
    int fd = connect_idle(daemon.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    close(fd);
  }
  // Accepted after all of them: once it is served, they were all handled.
  velkor::test::RawUpgrade served;
  EXPECT_EQ(served.open(daemon.port(), daemon.token()), 101);
  const std::string log = daemon.output();
  EXPECT_LT(log.size() - before, 100u * 1024u)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.find("before authenticating"), std::string::npos) << log.substr(before);
}

}  // namespace
