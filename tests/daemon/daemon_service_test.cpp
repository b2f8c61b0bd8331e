// The daemon executable as a service, against raw WebSocket clients: no
// request holds the others, requests tell the truth, and what reaches its
// log is bounded.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "held_port.h"
#include "proto/messages.h"
#include "support/lock_holder.h"
#include "support/real_daemon.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "support/temp_git_repo.h"
#include "ws_test_client.h"

namespace {

namespace fs = std::filesystem;
using velkor::proto::ServerMsg;
using velkor::proto::WsResponse;
using velkor::test::DaemonProcess;
using velkor::test::WsTestClient;

std::unique_ptr<WsTestClient> client_of(const DaemonProcess& daemon) {
  auto c = std::make_unique<WsTestClient>();
  EXPECT_TRUE(c->connect(daemon.port(), {.token = daemon.token()}));
  return c;
}

// The reply to request `id`, events skipped; none when the connection ended.
std::optional<WsResponse> reply_to(WsTestClient& c, std::uint64_t id) {
  while (auto message = c.read_msg()) {
    if (const auto* response = std::get_if<ServerMsg::Response>(&message->value)) {
      if (response->request_id == id) return response->payload;
    }
  }
  return std::nullopt;
}

// The wire form of {"op": …, more members}: {"op": …, "args": {more members}}.
nlohmann::json wire(const nlohmann::json& request) {
  nlohmann::json out = {{"op", request["op"]}};
  nlohmann::json args = request;
  args.erase("op");
  if (!args.empty()) out["args"] = std::move(args);
  return out;
}

// "Ok", "Err(\"…\")" and the like, or "no reply".
std::string ask(WsTestClient& c, std::uint64_t id, const nlohmann::json& request) {
  if (!c.send_request(id, wire(request).dump())) return "not sent";
  auto reply = reply_to(c, id);
  return reply ? velkor::proto::diagnostic_text(*reply) : "no reply";
}

std::string err(const std::string& message) {
  return "Err(" + nlohmann::json(message).dump() + ")";
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Tree walks (each of /usr takes seconds here) run beside every other
// request: while more of them are under way than the daemon has async
// workers, another client's request is answered before any walk ends, and
// a stop signal ends the daemon's connections before any walk has
// answered.
TEST(DaemonService, TreeWalksHoldNeitherOtherClientsNorTheStopSignal) {
  DaemonProcess daemon;
  auto walker = client_of(daemon);
  auto other = client_of(daemon);
  const int walks = 2 * static_cast<int>(std::thread::hardware_concurrency()) + 2;
  for (int i = 1; i <= walks; ++i)
    ASSERT_TRUE(walker->send_request(i, R"({"op":"ReadDirTree","args":{"path":"/usr"}})"));
  EXPECT_TRUE(ask(*other, 1000, {{"op", "EnvGetAll"}}).starts_with("Json("));
  EXPECT_FALSE(readable_now(walker->native_handle())) << "a walk ended first";

  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  int answered = 0;
  while (auto message = walker->read_msg())
    if (std::holds_alternative<ServerMsg::Response>(message->value)) ++answered;
  EXPECT_EQ(answered, 0) << "walks answered before the stop signal was handled";
}

// Requests that wait for their work without a limit (a clone here, of a
// server that never answers) are not held back by the count of requests
// under way, yet one connection cannot start them without end: past the
// cap each further one is refused at once, and what follows is still read.
TEST(DaemonService, RequestsWithoutALimitAreCappedPerConnection) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::HeldPort silent(true);
  velkor::test::TempDir dir;
  const std::uint64_t cap = 64;
  for (std::uint64_t id = 1; id <= cap + 2; ++id) {
    const nlohmann::json clone = {{"op", "GitClone"},
                                  {"url", "http://" + silent.address() + "/r.git"},
                                  {"cwd", (dir / std::to_string(id)).string()}};
    ASSERT_TRUE(c->send_request(id, wire(clone).dump()));
  }
  ASSERT_TRUE(c->send_request(1000, R"({"op":"Ping"})"));
  std::vector<std::uint64_t> refused;
  std::vector<std::string> others;
  while (auto message = c->read_msg()) {
    const auto* response = std::get_if<ServerMsg::Response>(&message->value);
    if (!response) continue;
    if (response->request_id == 1000) break;
    const auto* error = std::get_if<WsResponse::Err>(&response->payload.value);
    if (error && error->message.find("requests that wait for their work are already under way") !=
                     std::string::npos) {
      refused.push_back(response->request_id);
    } else {
      others.push_back(velkor::proto::diagnostic_text(response->payload));
    }
  }
  EXPECT_EQ(refused, (std::vector<std::uint64_t>{cap + 1, cap + 2}));
  EXPECT_TRUE(others.empty()) << others.front();
}

// A request that cannot be read is answered with a short reason, never with
// the request's own bytes: a large wrong value would otherwise come back
// twice over (the Error and the reply), written on the thread that every
// connection shares.
TEST(DaemonService, AnUnreadableRequestIsAnsweredBriefly) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  const std::string wrong(40u << 20, 'w');
  ASSERT_TRUE(c->send_request(
      5, R"({"op":"PtyResize","args":{"id":"t","cols":")" + wrong + R"(","rows":1}})"));
  std::size_t error_bytes = 0;
  std::optional<WsResponse> reply;
  while (!reply) {
    auto text = c->read_text();
    ASSERT_TRUE(text);
    auto message = velkor::proto::read_server_msg(*text);
    ASSERT_TRUE(message);
    if (std::holds_alternative<ServerMsg::Error>(message->value)) error_bytes = text->size();
    if (const auto* response = std::get_if<ServerMsg::Response>(&message->value))
      if (response->request_id == 5) reply = response->payload;
  }
  const auto* refused = std::get_if<WsResponse::Err>(&reply->value);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->message.starts_with("parse error: invalid type: string \"www"))
      << refused->message.substr(0, 200);
  EXPECT_LE(refused->message.size(), 4096u);
  EXPECT_GT(error_bytes, 0u);
  EXPECT_LE(error_bytes, 4096u + 64u);
  EXPECT_EQ(ask(*c, 6, {{"op", "Ping"}}), "Pong");
}

// Whether `pid` holds a folder under /usr open within the next minute.
bool walk_under_way(pid_t pid) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (int tries = 0; tries < 6000; ++tries) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(entry.path(), link_ec).string();
      if (target == "/usr" || target.starts_with("/usr/")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// `daemon stop` while far more tree walks are under way or queued than the
// blocking pool has threads, with tree removals queued behind them: the
// walks stop between entries and the queued removals end where they are,
// so the daemon ends cleanly within the stop's own wait (no SIGKILL), its
// pid file gone, and the tree whose removal came last is not gone.
TEST(DaemonService, AStopEndsTreeWalksUnderWayAndStartsNoQueuedOne) {
  constexpr int kTrees = 4;
  constexpr int kFilesPerTree = 1000;
  velkor::test::TempDir trees;
  for (int t = 0; t < kTrees; ++t) {
    for (int f = 0; f < kFilesPerTree; ++f) {
      const fs::path dir = trees / std::to_string(t) / std::to_string(f % 50);
      fs::create_directories(dir);
      std::ofstream(dir / std::to_string(f)) << "x";
    }
  }
  DaemonProcess daemon;
  constexpr int kClients = 4;
  constexpr std::uint64_t kRequests = 16;  // each client's most in flight
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    auto& client = clients.emplace_back(client_of(daemon));
    for (std::uint64_t i = 1; i <= kRequests; ++i) {
      nlohmann::json request = {{"op", "ReadDirTree"}, {"path", "/usr"}};
      const std::uint64_t tree = i - (kRequests - kTrees) - 1;
      if (c == kClients - 1 && i > kRequests - kTrees)
        request = {{"op", "DeleteDir"}, {"path", (trees / std::to_string(tree)).string()}};
      ASSERT_TRUE(client->send_request(i, wire(request).dump()));
    }
  }
  // A walk holds a folder of /usr open: walks are under way and the rest,
  // removals last, wait in the pool's queue. (Waiting for a first answer
  // instead lets a loaded machine drain the queue while the answer is read.)
  ASSERT_TRUE(walk_under_way(daemon.pid()));

  auto stopped =
      velkor::test::run_daemon_binary({"daemon", "stop"}, {{"HOME", daemon.home().string()}});
  EXPECT_EQ(stopped.out, "daemon stopped (PID " + std::to_string(daemon.pid()) + ")\n")
      << stopped.err;
  const int status = daemon.end_with(0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << daemon.output();
  EXPECT_FALSE(fs::exists(daemon.home() / ".velkor-drom" / "daemon.pid"));
  // The removals were queued last, behind the walks: whatever of them a
  // stop that came late let begin, the last one had not run its course.
  const fs::path last = trees / std::to_string(kTrees - 1);
  int left = 0;
  if (fs::exists(last)) {
    for (const auto& entry : fs::recursive_directory_iterator(last))
      left += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_GT(left, 0) << "the last removal ran to its end after the stop";
}

// env.json keeps every earlier key and stays readable: each value that
// would break it, or break the agents' start, is refused with the reason.
TEST(DaemonService, EnvSetRefusesWhatWouldBreakTheStoreOrTheAgents) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  ASSERT_EQ(ask(*c, 1, {{"op", "EnvSet"}, {"key", "KEPT"}, {"value", "yes"}}), "Ok");
  struct Case {
    std::string key;
    std::string value;
    std::string error;  // a part of it
  };
  const std::vector<Case> cases = {
      {"", "x", "Refusing environment variable: the name is empty"},
      {"A=B", "x", "Refusing environment variable 'A=B': the name contains '='"},
      {std::string("A\0B", 3), "x", "': the name contains a NUL byte"},
      {"NUL", std::string("a\0b", 3),
       "Refusing environment variable 'NUL': the value contains a NUL byte"},
      {"BIG", std::string(64 * 1024 + 1, 'v'),
       "Refusing environment variable 'BIG': the value is 65537 bytes; the most is 65536 bytes"},
      // One variable larger than a program's start takes: every agent
      // launch would fail with "Argument list too long".
      {std::string(200'000, 'K'), "v",
       "Refusing environment variable: the name is 200000 bytes; the most is 4096 bytes"},
  };
  std::uint64_t id = 10;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.error);
    auto got = ask(*c, ++id, {{"op", "EnvSet"}, {"key", one.key}, {"value", one.value}});
    EXPECT_TRUE(got.starts_with("Err(")) << got.substr(0, 200);
    EXPECT_NE(got.find(one.error), std::string::npos) << got.substr(0, 200);
  }
  // Values that each fit, until all of them together would not.
  const std::string part(60 * 1024, 'p');
  int stored = 0;
  std::string last;
  for (int i = 0; i < 20; ++i) {
    last = ask(*c, ++id, {{"op", "EnvSet"}, {"key", "PART" + std::to_string(i)}, {"value", part}});
    if (last != "Ok") break;
    ++stored;
  }
  EXPECT_EQ(stored, 8);
  EXPECT_NE(last.find("all variables together would take"), std::string::npos) << last;
  ASSERT_TRUE(c->send_request(++id, R"({"op":"EnvGetAll"})"));
  auto all = reply_to(*c, id);
  ASSERT_TRUE(all);
  const auto* env = std::get_if<WsResponse::Json>(&all->value);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->value.value("KEPT", ""), "yes");
  EXPECT_EQ(env->value.size(), 9u);
}

// While another process holds env.json's lock, changes sent at once on one
// connection (three times as many as it runs at once) hold nothing of it
// while they wait: a query sent after them is answered before any of them
// fails. Each fails one wait after it was asked, not after the waits of the
// changes before it: a change asked on another connection once the first
// of them have failed fails after every one of them.
TEST(DaemonService, ChangesWaitingForAnotherProcesssLockHoldNothingAndCountFromWhenAsked) {
  DaemonProcess daemon;
  velkor::test::TempGitRepo repo;
  repo.commit_file("README.md", "first\n", "first");
  repo.write_file("README.md", "changed\n");
  const fs::path config = daemon.home() / ".velkor_drom";
  fs::create_directories(config);
  velkor::test::OtherLockHolder holder(config / ".env.json.lock");
  ASSERT_TRUE(holder.holds());
  auto c = client_of(daemon);
  auto other = client_of(daemon);
  const auto env_set = [](const std::string& key) {
    return wire({{"op", "EnvSet"}, {"key", key}, {"value", "v"}}).dump();
  };
  constexpr std::uint64_t kChanges = 48;
  for (std::uint64_t id = 1; id <= kChanges; ++id)
    ASSERT_TRUE(c->send_request(id, env_set("K" + std::to_string(id))));
  constexpr std::uint64_t kQuery = 100;
  ASSERT_TRUE(c->send_request(
      kQuery, wire({{"op", "GitGetDirtyFiles"}, {"cwd", repo.path().string()}}).dump()));

  // Replies numbered in the order they arrive, over both connections.
  std::atomic<int> arrived{0};
  std::vector<std::pair<std::uint64_t, std::string>> replies;  // in arrival order
  int late_arrived = -1;
  std::string late_reply;
  std::jthread late_reader;
  std::uint64_t failed = 0;
  while (replies.size() < kChanges + 1) {
    auto message = c->read_msg();
    ASSERT_TRUE(message) << replies.size() << " replies came";
    const auto* response = std::get_if<ServerMsg::Response>(&message->value);
    if (!response) continue;
    ++arrived;
    replies.emplace_back(response->request_id, velkor::proto::diagnostic_text(response->payload));
    if (response->request_id != kQuery) ++failed;
    if (failed == 16 && !late_reader.joinable()) {
      ASSERT_TRUE(other->send_request(1, env_set("LATE")));
      late_reader = std::jthread([&] {
        auto reply = reply_to(*other, 1);
        late_arrived = ++arrived;
        late_reply = reply ? velkor::proto::diagnostic_text(*reply) : "no reply";
      });
    }
  }
  ASSERT_TRUE(late_reader.joinable());
  late_reader.join();

  EXPECT_EQ(replies.front().first, kQuery) << "a change failed before the query was answered";
  EXPECT_NE(replies.front().second.find("README.md"), std::string::npos) << replies.front().second;
  const std::string held = "process " + std::to_string(holder.pid()) + " holds its lock ";
  for (const auto& [id, text] : replies) {
    if (id == kQuery) continue;
    EXPECT_TRUE(text.starts_with("Err(") && text.find(held) != std::string::npos &&
                text.find(".env.json.lock and has not let go; nothing was written") !=
                    std::string::npos)
        << id << ": " << text;
  }
  EXPECT_EQ(late_arrived, static_cast<int>(kChanges) + 2)
      << "a change asked later failed before one asked earlier";
  EXPECT_NE(late_reply.find(held), std::string::npos) << late_reply;
  EXPECT_FALSE(fs::exists(config / "env.json"));
}

// Working-change queries of a folder that holds no work tree fail, naming
// it; only a real work tree answers (here: one changed file).
TEST(DaemonService, WorkingChangeQueriesFailWhereThereIsNoWorkTree) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempGitRepo repo;
  velkor::test::TempDir plain;
  const fs::path broken = plain / "broken";
  fs::create_directories(broken);
  velkor::test::write_text_file(broken / ".git", "gitdir: " + (plain / "nowhere").string() + "\n");
  repo.commit_file("README.md", "first\n", "first");
  repo.write_file("README.md", "changed\n");
  const fs::path missing = plain / "missing";
  std::uint64_t id = 0;
  for (const char* op : {"GitGetDirtyFiles", "GitGetDiffStats"}) {
    SCOPED_TRACE(op);
    const std::string field = std::string(op) == "GitGetDirtyFiles" ? "cwd" : "worktree_path";
    auto query = [&](const fs::path& path) {
      return ask(*c, ++id, {{"op", op}, {field, path.string()}});
    };
    EXPECT_EQ(query(missing), err("Folder not found: " + missing.string()));
    EXPECT_TRUE(
        query(plain.path()).starts_with("Err(\"Not a git repository: " + plain.path().string()));
    EXPECT_TRUE(query(broken).starts_with("Err(\"Not a git repository: " + broken.string()));
    EXPECT_NE(query(repo.path()).find("README.md"), std::string::npos);
  }
}

// Controls of a task or an execution that does not exist say so.
TEST(DaemonService, ControlsOfUnknownIdsNameThem) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  std::uint64_t id = 0;
  for (const char* op : {"PauseTask", "ResumeTask", "RetryTask", "StopTask"}) {
    EXPECT_EQ(ask(*c, ++id, {{"op", op}, {"execution_id", "exec-gone"}, {"task_id", "t1"}}),
              err("Execution not found: exec-gone"))
        << op;
  }
  for (const char* op :
       {"PauseAllTasks", "ResumeAllTasks", "PauseWorkflowExecution", "ResumeWorkflowExecution"}) {
    EXPECT_EQ(ask(*c, ++id, {{"op", op}, {"execution_id", "exec-gone"}}),
              err("Execution not found: exec-gone"))
        << op;
  }
}

// A project path that is not there (or relative, or cut by a NUL) is
// refused; no folder chain is made for it.
TEST(DaemonService, ProjectPathsMustExist) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempDir dir;
  const fs::path absent = dir / "no" / "such" / "project";
  const std::string nul = (dir.path() / "x").string() + std::string("\0tail", 5);
  const nlohmann::json agent = {{"op", "AgentCreate"}, {"name", "helper"}, {"model", "m"}};
  struct Case {
    std::string what;
    nlohmann::json request;
    std::string error;
  };
  auto with = [](nlohmann::json request, const std::string& key, const std::string& value) {
    request[key] = value;
    return request;
  };
  const std::vector<Case> cases = {
      {"agent, absent", with(agent, "project_path", absent.string()),
       "Project path does not exist: " + absent.string()},
      {"agent, relative", with(agent, "project_path", "rel/project"),
       "invalid args `projectPath` for command `agent_create`: must be an absolute path: "
       "rel/project"},
      {"agent, NUL", with(agent, "project_path", nul), "Project path contains a NUL byte"},
      {"plan status",
       {{"op", "PersistPlanStatusCmd"},
        {"plan_folder_path", absent.string()},
        {"status", "running"}},
       "Plan folder does not exist: " + absent.string()},
      {"config",
       {{"op", "EnsureVelkordromConfig"}, {"cwd", absent.string()}},
       "Project path does not exist: " + absent.string()},
      {"config, relative",
       {{"op", "EnsureVelkordromConfig"}, {"cwd", "rel"}},
       "invalid args `cwd` for command `ensure_velkordrom_config`: must be an absolute path: rel"},
  };
  std::uint64_t id = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    EXPECT_EQ(ask(*c, ++id, one.request), err(one.error));
  }
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_FALSE(fs::exists(daemon.home() / "rel"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  // An existing project still gets its agent.
  auto made = ask(*c, ++id, with(agent, "project_path", dir.path().string()));
  EXPECT_TRUE(made.starts_with("Json(")) << made;
}

// A tree deeper than the reply may nest is cut, and the cut is marked; a
// frame whose payload cannot be read still gets its Response.
TEST(DaemonService, RepliesStayReadable) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempDir dir;
  fs::path deep = dir.path();
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  ASSERT_TRUE(
      c->send_request(1, wire({{"op", "ReadDirTree"}, {"path", dir.path().string()}}).dump()));
  auto tree = reply_to(*c, 1);
  ASSERT_TRUE(tree) << "the reply did not read";
  const auto* json = std::get_if<WsResponse::Json>(&tree->value);
  ASSERT_TRUE(json) << velkor::proto::diagnostic_text(*tree);
  const nlohmann::json* level = &json->value;
  int depth = 0;
  while (!level->empty() && (*level)[0].contains("children")) {
    const auto& entry = (*level)[0];
    if (entry.value("truncated", false)) break;
    level = &entry["children"];
    ++depth;
  }
  EXPECT_EQ(depth, 48);
  EXPECT_TRUE((*level)[0].value("truncated", false));

  ASSERT_TRUE(c->send_text(
      R"({"type":"Request","request_id":7,"payload":{"op":"PtyResize","args":{"id":"x","cols":1e400,"rows":1}}})"));
  auto resized = reply_to(*c, 7);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(velkor::proto::diagnostic_text(*resized).starts_with("Err(\"parse error: "));
}

// `config` through RunGit only reads: writes that would make later git
// runs start programs are refused and leave the configuration as it was.
TEST(DaemonService, RunGitConfigOnlyReads) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempGitRepo repo;
  repo.commit_file("README.md", "first\n", "first");
  const std::string cwd = repo.path().string();
  auto run = [&](std::uint64_t id, std::vector<std::string> args) {
    return ask(*c, id, {{"op", "RunGit"}, {"cwd", cwd}, {"args", args}});
  };
  const std::string refused =
      err("Refusing git config: configuration can only be read through this command");
  const std::vector<std::vector<std::string>> writes = {
      {"config", "alias.x", "!touch M"},
      {"config", "core.fsmonitor", "touch M"},
      {"config", "--add", "core.pager", "touch M"},
      {"config", "--replace-all", "core.pager", "x"},
      {"config", "set", "core.pager", "x"},
      {"config", "--unset", "user.name"},
      {"config", "--file", ".git/config", "core.editor", "x"},
      {"--no-pager", "config", "--global", "alias.y", "!touch M"},
  };
  std::uint64_t id = 0;
  for (const auto& args : writes) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(run(++id, args), refused);
  }
  EXPECT_FALSE(fs::exists(repo.path() / "M"));
  EXPECT_EQ(run(++id, {"config", "--get", "core.fsmonitor"}), err("Git command failed: "));
  EXPECT_TRUE(run(++id, {"config", "--list"}).starts_with("Text("));
  EXPECT_TRUE(run(++id, {"config", "core.bare"}).starts_with("Text(\"false"));
}

// RunGit starts no program a client names, and copies no hooks or
// configuration in from a folder the client names: grep's pager, the
// filters of filter-branch, the template of a new repository.
TEST(DaemonService, RunGitStartsNoProgramTheClientNames) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempGitRepo repo;
  repo.commit_file("README.md", "first\n", "first");
  velkor::test::TempDir dir;
  const std::string marker = (dir / "ran").string();
  velkor::test::write_shell_script(dir / "template" / "hooks" / "post-checkout",
                                   "touch '" + marker + "'\n");
  const fs::path made = dir / "made";
  const std::vector<std::vector<std::string>> runs = {
      {"grep", "-Otouch " + marker, "first"},
      {"grep", "--open-files-in-pager=touch " + marker, "first"},
      {"filter-branch", "-f", "--tree-filter", "touch " + marker, "HEAD"},
      {"init", "--template=" + (dir / "template").string(), made.string()},
  };
  std::uint64_t id = 0;
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1]);
    const auto got =
        ask(*c, ++id, {{"op", "RunGit"}, {"cwd", repo.path().string()}, {"args", args}});
    EXPECT_TRUE(got.starts_with(R"(Err("Dangerous git argument not allowed: )")) << got;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(made / ".git" / "hooks" / "post-checkout"));
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "first\n");
}

// What a client sends reaches the log escaped and capped: one line stays one
// line, and a huge value does not fill the disk.
// The token file is the truth while the daemon runs: a replaced one is read
// again, a deleted one is made afresh, and one that is short or open to
// other users lets no one in.
TEST(DaemonService, TheTokenFileIsReadAgainAndAWeakOneRefused) {
  DaemonProcess daemon;
  const fs::path file = daemon.home() / ".velkor-drom" / "daemon.token";
  auto status_with = [&](const std::string& token) {
    WsTestClient c;
    int status = 0;
    c.connect(daemon.port(), {.token = token}, &status);
    return status;
  };
  auto replace = [&](const std::string& text, mode_t mode) {
    const fs::path temp = file.string() + ".new";
    velkor::test::write_text_file(temp, text);
    ASSERT_EQ(::chmod(temp.c_str(), mode), 0);
    fs::rename(temp, file);
  };
  const std::string first = daemon.token();
  EXPECT_EQ(status_with(first), 101);

  const std::string second(64, 'b');
  replace(second + "\n", 0600);
  EXPECT_EQ(status_with(first), 401);
  EXPECT_EQ(status_with(second), 101);

  fs::remove(file);
  EXPECT_EQ(status_with(second), 401);
  const std::string fresh = velkor::test::read_text_file(file);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(status_with(fresh), 101);

  // A FIFO there is refused at once, not read (which would wait for a
  // writer, holding every connection).
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(status_with(fresh), 401);
  replace(second, 0600);
  EXPECT_EQ(status_with(second), 101);

  replace("abc", 0600);
  EXPECT_EQ(status_with("abc"), 401);
  replace(second, 0644);
  EXPECT_EQ(status_with(second), 401);
  EXPECT_NE(daemon.output().find("may be read by other users (mode 0644)"), std::string::npos)
      << daemon.output();
}

TEST(DaemonService, LoggedValuesAreEscapedAndCapped) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  const std::string huge(1 << 20, 'h');
  // A plan's new status is logged.
  velkor::test::TempDir plan;
  velkor::test::write_text_file(plan / "tasks.json", "{}");
  EXPECT_EQ(ask(*c, 1,
                {{"op", "PersistPlanStatusCmd"},
                 {"plan_folder_path", plan.path().string()},
                 {"status", "a\nFAKE LINE\x1b[31m" + huge}}),
            "Ok");
  const std::string log = daemon.output();
  EXPECT_EQ(log.find("\nFAKE LINE"), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_NE(log.find("a\\nFAKE LINE\\x1b[31m"), std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(log.size(), std::size_t{256} * 1024);
}

// The most memory process `pid` has held, in bytes, from /proc; 0 when
// unreadable.
std::int64_t peak_memory_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// The user's post-checkout hook prints 300 MB while the daemon switches
// branches: the switch succeeds, the daemon's memory never holds the flood,
// and its log says once how much of it was dropped.
TEST(DaemonService, AHooksFloodIsDroppedWithOneNotice) {
  DaemonProcess daemon;
  auto c = client_of(daemon);
  velkor::test::TempGitRepo repo;
  repo.commit_file("README.md", "first\n", "first");
  repo.branch("other");
  const fs::path hook = repo.path() / ".git" / "hooks" / "post-checkout";
  velkor::test::write_text_file(hook, "#!/bin/sh\nyes | head -c 300000000\n");
  fs::permissions(hook, fs::perms::owner_all);
  EXPECT_EQ(
      ask(*c, 1, {{"op", "SelectGitBranch"}, {"cwd", repo.path().string()}, {"branch", "other"}}),
      "Text(\"other\")");
  EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "other\n");
  const std::int64_t peak = peak_memory_of(daemon.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, std::int64_t{150} << 20);
  const std::string log = daemon.output();
  const std::string notice =
      " bytes past its budget of 65536 bytes on standard error; they were dropped";
  const std::size_t at = log.find("git checkout printed ");
  ASSERT_NE(at, std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find(notice, at), std::string::npos);
  EXPECT_EQ(log.find("git checkout printed ", at + 1), std::string::npos);
}

}  // namespace
