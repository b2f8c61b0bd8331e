// The desktop side of the conflict-file commands in remote mode, against a
// stub daemon that records what it is asked: the working file is read and
// written on the host, under the translated root; replies of another kind
// are refused with the command's own message.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/stub_daemon.h"
#include "workflow/repo_commands.h"

namespace velkor::workflow {
namespace {

using nlohmann::json;
namespace ops = proto::ops;
using proto::WsResponse;

// Each test runs a registered command through the harness and then inspects what the stub was
// sent. The project "main" pairs the local root /local/p with the host root /srv/p, and the
// expected request paths follow from that pair.
class ConflictCommandsRemote : public ::testing::Test {
 protected:
  ConflictCommandsRemote() {
    h.manage_services();
    h.manage(projects);
    h.manage(client);
    register_repo_commands(h.registry());
    daemon.record_and_answer();
    projects->set_remote("main", {"/local/p", "/srv/p"});
  }

  velkor::test::CommandHarness h;
  std::shared_ptr<remote::ActiveProjectState> projects =
      std::make_shared<remote::ActiveProjectState>();
  std::shared_ptr<remote::WsClient> client = std::make_shared<remote::WsClient>();
  // Declared after h and client because members are initialised in declaration order and the stub
  // is built from both.
  velkor::test::StubDaemon daemon{client, h.executor()};
  // The worktree path /local/p/wt translates to /srv/p/wt, and joining the relative file path to
  // it gives /srv/p/wt/src/a.txt.
  const json file = {{"worktreePath", "/local/p/wt"}, {"filePath", "src/a.txt"}};
};

TEST_F(ConflictCommandsRemote, TheWorkingFileIsReadAndWrittenOnTheHost) {
  daemon.set_reply(WsResponse::text("on the host\n"));
  auto read = h.run("git_read_conflict_file", file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "on the host\n");

  // Written, then staged by the same git arguments as locally.
  daemon.set_reply(WsResponse::ok());
  json write = file;
  write["content"] = "settled\n";
  auto written = h.run("git_write_resolved_file", write);
  // The fixed Ok answers both requests of this command. The write accepts it, but the staging step
  // expects a git result, so the command fails there, after the file was written.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "unexpected git_write_resolved_file response: Ok");

  auto requests = daemon.requests();
  // One request comes from the read and two from the write command, its file write followed by its
  // staging.
  ASSERT_EQ(requests.size(), 3u);
  auto& reading = std::get<ops::ReadFileContent>(requests[0].op);
  EXPECT_EQ(reading.path, "/srv/p/wt/src/a.txt");
  // The allowed base is the translated worktree, which is narrower than the project root /srv/p.
  EXPECT_EQ(reading.allowed_base, "/srv/p/wt");
  auto& writing = std::get<ops::WriteFileContent>(requests[1].op);
  EXPECT_EQ(writing.path, "/srv/p/wt/src/a.txt");
  EXPECT_EQ(writing.content, "settled\n");
  EXPECT_EQ(writing.allowed_base, "/srv/p/wt");
  auto& staging = std::get<ops::RunGit>(requests[2].op);
  // The "--" ends git's options, so a file name that starts with a dash is still taken as a path.
  // The path stays relative because the working directory is the worktree.
  EXPECT_EQ(staging.args, (std::vector<std::string>{"add", "--", "src/a.txt"}));
  EXPECT_EQ(staging.cwd, "/srv/p/wt");

  // A failed staging on the host is the command's failure.
  daemon.clear_requests();
  // Answers by kind of request, so the file write succeeds and only git fails. The host's error
  // text must then come through unchanged.
  daemon.set_handler([](proto::WsRequest request) -> boost::asio::awaitable<WsResponse> {
    if (std::holds_alternative<ops::RunGit>(request.op)) {
      co_return WsResponse::error("Git command failed: fatal: Unable to create index.lock");
    }
    co_return WsResponse::ok();
  });
  auto refused = h.run("git_write_resolved_file", write);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Git command failed: fatal: Unable to create index.lock");
}

TEST_F(ConflictCommandsRemote, PathsThatLeaveTheRootAreRefusedBeforeAnythingIsSent) {
  // A parent step, an absolute path, a path that enters "a" and then climbs two levels to end
  // above the root, and an empty path.
  for (const std::string path : {"../x", "/etc/passwd", "a/../../b", ""}) {
    json args = file;
    args["filePath"] = path;
    auto read = h.run("git_read_conflict_file", args);
    ASSERT_FALSE(read) << path;
    args["content"] = "x";
    auto written = h.run("git_write_resolved_file", args);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(read.error(), written.error());
  }
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(ConflictCommandsRemote, RepliesOfAnotherKindAreRefused) {
  daemon.set_reply(WsResponse::text("x"));
  // The message names the command and shows the reply, so one expected string built from the
  // command name serves the whole table.
  const std::pair<std::string, json> calls[] = {
      {"git_get_conflict_versions", file},
      {"list_git_branches", {{"cwd", "/local/p"}}},
      {"git_merge_base", {{"cwd", "/local/p"}, {"a", "main"}, {"b", "dev"}}},
      {"git_repo_state", {{"cwd", "/local/p"}}},
  };
  for (const auto& [command, args] : calls) {
    auto reply = h.run(command, args);
    ASSERT_FALSE(reply) << command;
    EXPECT_EQ(reply.error(), "unexpected " + command + " response: Text(\"x\")");
  }
  // A JSON reply is of the right kind, but its fields are still checked: "ours" is there and
  // "theirs" is not.
  daemon.set_reply(WsResponse::json(json{{"ours", "o"}}));
  auto partial = h.run("git_get_conflict_versions", file);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "missing field `theirs`");
  daemon.set_reply(WsResponse::json(json(3)));
  auto bad_id = h.run("git_merge_base", {{"cwd", "/local/p"}, {"a", "main"}, {"b", "dev"}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "invalid type: integer `3`, expected a string");
  // Null is a valid answer, unlike the number above, and is handed on as a null result.
  daemon.set_reply(WsResponse::json(nullptr));
  auto none = h.run("git_merge_base", {{"cwd", "/local/p"}, {"a", "main"}, {"b", "dev"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace velkor::workflow
