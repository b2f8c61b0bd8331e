// The desktop side of the conflict-file commands in remote mode, against a
// stub daemon that records what it is asked: the working file is read and
// written on the host, under the translated root; replies of another kind
// are refused with the command's own message.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/active_project.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/stub_daemon.h"
#include "workflow/commands/repo_commands.h"
#include "workflow/test_names.h"
#include "workflow/window_fixture.h"

namespace velkor::workflow {
namespace {

using namespace test_support;
namespace ops = proto::ops;
using proto::WsResponse;

// Window main works on a remote project whose local root /local/p stands for /srv/p on the host. A
// worktree given as /local/p/wt must therefore reach the daemon as /srv/p/wt.
class ConflictCommandsRemote : public WindowCommandTest {
 protected:
  ConflictCommandsRemote() {
    h.manage_services();
    register_repo_commands(h.registry());
    daemon.record_and_answer();
    projects->set_remote("main", {"/local/p", "/srv/p"});
  }

  // The stub is built from the client and executor of the base fixture, so it is created after
  // them and destroyed before them.
  velkor::test::StubDaemon daemon{client, h.executor()};
  // The paths are local, as a caller in the window would give them. Tests copy this object and add
  // or replace fields.
  const json file = {{"worktreePath", "/local/p/wt"}, {"filePath", "src/a.txt"}};
};

// What `git ls-files --stage -z` lists for src/a.txt at `stages`.
std::string listing_of(std::initializer_list<int> stages) {
  std::string out;
  for (int stage : stages) {
    // Each entry is mode, object id and stage, then a tab and the path. Stages 1, 2 and 3 are the
    // base, ours and theirs of a conflict, while stage 0 is a path with nothing to resolve.
    out += "100644 " + std::string(40, 'a') + " " + std::to_string(stage) + "\tsrc/a.txt";
    // With -z each entry ends in a NUL. It is pushed as a character because appending it as a
    // string literal would add nothing.
    out.push_back('\0');
  }
  return out;
}

// Answers each request by its kind, as a daemon would, and records it.
class KindAnswers {
 public:
  // The test and the handler share this state, so every access to the requests or replies takes
  // the mutex. requests keeps the order of arrival.
  struct State {
    std::mutex mutex;
    std::vector<proto::WsRequest> requests;
    // All four fields have to be present, because a reply lacking one is refused as incomplete.
    // Empty texts are enough to pass the check.
    WsResponse check =
        WsResponse::json(json{{"ours", ""}, {"theirs", ""}, {"base", ""}, {"conflicted", ""}});
    WsResponse stage = WsResponse::ok();
    WsResponse listing = WsResponse::text(listing_of({1, 2, 3}));
  };

  explicit KindAnswers(velkor::test::StubDaemon& daemon) {
    // The handler captures the shared state and not this object, so a handler still held by the
    // daemon keeps its state alive.
    daemon.set_handler(
        [state = state_](proto::WsRequest request) { return answer(state, std::move(request)); });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();

 private:
  static boost::asio::awaitable<WsResponse> answer(std::shared_ptr<State> state,
                                                   proto::WsRequest request) {
    // The lock lasts until the reply is returned. The coroutine has no co_await in between, so it
    // is never suspended while holding the mutex.
    std::lock_guard lock(state->mutex);
    state->requests.push_back(request);
    if (std::holds_alternative<ops::GitGetConflictVersions>(request.op)) co_return state->check;
    if (std::holds_alternative<ops::ReadFileContent>(request.op)) {
      co_return WsResponse::text("on the host\n");
    }
    if (std::holds_alternative<ops::GitResolveConflict>(request.op)) co_return state->stage;
    if (std::holds_alternative<ops::RunGit>(request.op)) co_return state->listing;
    // Kinds without a case of their own, such as the file write, get a plain ok.
    co_return WsResponse::ok();
  }
};

TEST_F(ConflictCommandsRemote, TheWorkingFileIsCheckedThenReadAndWrittenOnTheHost) {
  KindAnswers answers(daemon);
  auto read = h.run("git_read_conflict_file", file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, "on the host\n");

  // Checked, found in conflict, written, then staged by the resolution that
  // takes the file.
  json write = file;
  write["content"] = "settled\n";
  auto written = h.run("git_write_resolved_file", write);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->is_null());

  std::vector<proto::WsRequest> requests;
  {
    // The requests are copied under the lock and checked afterwards without it.
    std::lock_guard lock(answers.state_->mutex);
    requests = answers.state_->requests;
  }
  // The read sends a check and a read, requests 0 and 1. The write sends a check, an index
  // listing, the write and the staging, requests 2 to 5.
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i : {0u, 2u}) {
    auto& check = std::get<ops::GitGetConflictVersions>(requests[i].op);
    EXPECT_EQ(check.worktree_path, "/srv/p/wt");
    EXPECT_EQ(check.file_path, "src/a.txt");
  }
  auto& reading = std::get<ops::ReadFileContent>(requests[1].op);
  EXPECT_EQ(reading.path, "/srv/p/wt/src/a.txt");
  EXPECT_EQ(reading.allowed_base, "/srv/p/wt");
  // The :(literal) prefix makes git take the path as it stands, so a file name with * or [ in it
  // cannot match other files.
  auto& listing = std::get<ops::RunGit>(requests[3].op);
  EXPECT_EQ(listing.cwd, "/srv/p/wt");
  EXPECT_EQ(listing.args,
            (std::vector<std::string>{"ls-files", "--stage", "-z", "--", ":(literal)src/a.txt"}));
  auto& writing = std::get<ops::WriteFileContent>(requests[4].op);
  EXPECT_EQ(writing.path, "/srv/p/wt/src/a.txt");
  EXPECT_EQ(writing.content, "settled\n");
  EXPECT_EQ(writing.allowed_base, "/srv/p/wt");
  auto& staging = std::get<ops::GitResolveConflict>(requests[5].op);
  EXPECT_EQ(staging.worktree_path, "/srv/p/wt");
  EXPECT_EQ(staging.file_path, "src/a.txt");
  EXPECT_EQ(staging.resolution, "resolved");

  // A refusal by the host's check: nothing is read or written.
  {
    std::lock_guard lock(answers.state_->mutex);
    answers.state_->requests.clear();
    answers.state_->check =
        WsResponse::error("File path cannot reach into the git directory: src/a.txt");
  }
  auto refused_read = h.run("git_read_conflict_file", file);
  ASSERT_FALSE(refused_read);
  EXPECT_EQ(refused_read.error(), "File path cannot reach into the git directory: src/a.txt");
  auto refused_write = h.run("git_write_resolved_file", write);
  ASSERT_FALSE(refused_write);
  EXPECT_EQ(refused_write.error(), refused_read.error());
  {
    std::lock_guard lock(answers.state_->mutex);
    // One check came from each command and nothing followed it, so a refused check ends both of
    // them.
    ASSERT_EQ(answers.state_->requests.size(), 2u);
    for (const auto& request : answers.state_->requests) {
      EXPECT_TRUE(std::holds_alternative<ops::GitGetConflictVersions>(request.op));
    }
    answers.state_->check =
        WsResponse::json(json{{"ours", ""}, {"theirs", ""}, {"base", ""}, {"conflicted", ""}});
    // The check passes again and the listing still shows a conflict, so the next write gets as far
    // as its last step.
    answers.state_->stage = WsResponse::error("the index is locked; try again");
  }
  // A failed staging on the host is the command's failure.
  auto unstaged = h.run("git_write_resolved_file", write);
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error(), "the index is locked; try again");

  // The host's index holds the path in no conflict: nothing is written.
  {
    std::lock_guard lock(answers.state_->mutex);
    answers.state_->requests.clear();
    // A lone stage 0 entry means the path is already merged in the index.
    answers.state_->listing = WsResponse::text(listing_of({0}));
  }
  auto settled = h.run("git_write_resolved_file", write);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(), "No conflict to resolve for src/a.txt");
  // The lock is held to the end of the test, so no further command may be run below it: the
  // handler would wait for the same mutex.
  std::lock_guard lock(answers.state_->mutex);
  ASSERT_EQ(answers.state_->requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ops::GitGetConflictVersions>(answers.state_->requests[0].op));
  EXPECT_TRUE(std::holds_alternative<ops::RunGit>(answers.state_->requests[1].op));
}

TEST_F(ConflictCommandsRemote, PathsThatLeaveTheRootAreRefusedBeforeAnythingIsSent) {
  // a/../../b goes down one folder and up two, so it ends outside the root. .git/config stays
  // inside the worktree but reaches into the git directory.
  for (const std::string path : {"../x", "/etc/passwd", "a/../../b", "", ".git/config"}) {
    json args = file;
    args["filePath"] = path;
    auto read = h.run("git_read_conflict_file", args);
    ASSERT_FALSE(read) << path;
    args["content"] = "x";
    auto written = h.run("git_write_resolved_file", args);
    ASSERT_FALSE(written) << path;
    // Both commands must give the same message for the same path.
    EXPECT_EQ(read.error(), written.error());
  }
  // The fixture's recording handler is still in place here, so an empty list means that not even
  // the check was sent.
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(ConflictCommandsRemote, RepliesOfAnotherKindAreRefused) {
  // Each command below expects a JSON reply, so a text one is the wrong kind for all of them.
  daemon.set_reply(WsResponse::text("x"));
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
  // The reply is now JSON but holds only ours, and the error names theirs as the missing field.
  daemon.set_reply(WsResponse::json(json{{"ours", "o"}}));
  auto partial = h.run("git_get_conflict_versions", file);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "missing field `theirs`");
  daemon.set_reply(WsResponse::json(json(3)));
  auto bad_id = h.run("git_merge_base", {{"cwd", "/local/p"}, {"a", "main"}, {"b", "dev"}});
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), "invalid type: integer `3`, expected a string");
  // A null is a valid reply here and means there is no merge base, unlike the number before it.
  daemon.set_reply(WsResponse::json(nullptr));
  auto none = h.run("git_merge_base", {{"cwd", "/local/p"}, {"a", "main"}, {"b", "dev"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
}

}  // namespace
}  // namespace velkor::workflow
