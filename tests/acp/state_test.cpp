/*
 * Checks three pieces of shared state: the ids recorded per session key and mirrored to a file,
 * the permission questions queued under a session key, and the cancelling or forgetting of those
 * questions by owner. Each question holds the sending half of a oneshot channel while the test
 * keeps the receiving half. An answer, a cancel and a dropped question can therefore be told apart
 * by what `try_recv` yields.
 */
#include "acp/state.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "support/temp_dir.h"
#include "support/test_agents.h"
#include "util/atomic_file.h"
#include "util/process.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;

TEST(AcpOwnership, RecordsPersistAndBadFilesCountAsEmpty) {
  test::TempHome home;
  const auto path = home.path() / ".velkor_drom" / "session_ownership.json";
  {
    AcpState state;
    EXPECT_TRUE(owned_ids(state.ownership, "main:default").empty());
    record_ownership(state.ownership, "main:default", "a1");
    record_ownership(state.ownership, "main:default", "a1");
    record_ownership(state.ownership, "main:default", "b2");
    EXPECT_EQ(owned_ids(state.ownership, "main:default"), (std::set<std::string>{"a1", "b2"}));
  }
  // The repeated `a1` is stored once, the ids come out sorted, and the text ends without a
  // newline.
  EXPECT_EQ(read_file(path).value(), "{\n  \"main:default\": [\n    \"a1\",\n    \"b2\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_ownership_from_disk().at("main:default").size(), 2u);

  // Four ways to be unusable: a root that is no object, text that is no JSON, a list item that is
  // no string, and a value that is no list. Each write truncates the file, so no case sees the one
  // before.
  for (const char* bad : {"[]", "plain text", "{\"k\": [1]}", "{\"k\": \"x\"}"}) {
    std::ofstream(path) << bad;
    EXPECT_TRUE(load_ownership_from_disk().empty()) << bad;
  }
}

TEST(AcpPermissions, AnswersGoToTheQuestionThatOfferedTheOption) {
  test::TempHome home;
  AcpState state;
  // No question waits: the answer reaches nobody and says so.
  auto unasked = answer_permission(state.pending_permissions, "k", "allow");
  ASSERT_FALSE(unasked.has_value());
  EXPECT_EQ(unasked.error(), "No permission question of session 'k' is waiting for an answer");

  auto [tx1, rx1] = make_oneshot<PermissionAnswer>();
  auto [tx2, rx2] = make_oneshot<PermissionAnswer>();
  state.pending_permissions->value["k"].push_back(
      {1, {"allow", "reject"}, std::make_shared<OneshotSender<PermissionAnswer>>(std::move(tx1))});
  state.pending_permissions->value["k"].push_back(
      {2, {"yes", "no"}, std::make_shared<OneshotSender<PermissionAnswer>>(std::move(tx2))});

  // Neither question offers `always`, so the answer is refused and both stay queued.
  auto refused = answer_permission(state.pending_permissions, "k", "always");
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(state.pending_permissions->value["k"].size(), 2u);

  // Only question 2 offers `no`, so it is answered first although question 1 is older.
  EXPECT_TRUE(answer_permission(state.pending_permissions, "k", "no").has_value());
  EXPECT_EQ(rx2.try_recv().value().value(), "no");
  EXPECT_FALSE(rx1.try_recv().has_value());  // still waiting
  EXPECT_TRUE(answer_permission(state.pending_permissions, "k", "allow").has_value());
  EXPECT_EQ(rx1.try_recv().value().value(), "allow");
  // Taking the last question also removes the key `k`, not just the contents of its list.
  EXPECT_TRUE(state.pending_permissions->value.empty());
  // Answered already: a second answer is an error too.
  EXPECT_FALSE(answer_permission(state.pending_permissions, "k", "allow").has_value());
}

TEST(AcpPermissions, OnlyQuestionsStillWaitingTakeAnswersAndCancelsGoByOwner) {
  test::TempHome home;
  AcpState state;
  // The sender stays in the queue and the receiver goes to the caller, so dropping the returned
  // value makes the asker look gone.
  auto ask = [&](std::uint64_t id, std::uint64_t owner) {
    auto [tx, rx] = make_oneshot<PermissionAnswer>();
    state.pending_permissions->value["k"].push_back(
        {id,
         {"yes", "no"},
         std::make_shared<OneshotSender<PermissionAnswer>>(std::move(tx)),
         owner});
    return std::move(rx);
  };
  // The asker of the oldest question has gone: the answer skips it.
  { auto gone = ask(1, 7); }
  auto live = ask(2, 8);
  EXPECT_TRUE(answer_permission(state.pending_permissions, "k", "yes").has_value());
  EXPECT_EQ(live.try_recv().value().value(), PermissionAnswer("yes"));
  EXPECT_TRUE(state.pending_permissions->value.empty());

  // A cancel answers only the questions of its own session, with none.
  auto mine = ask(3, 8);
  auto other = ask(4, 9);
  cancel_permissions(state.pending_permissions, "k", 8);
  EXPECT_EQ(mine.try_recv().value().value(), PermissionAnswer());
  EXPECT_FALSE(other.try_recv().has_value());
  // An ended session's questions are forgotten unanswered.
  forget_permissions(state.pending_permissions, "k", 9);
  // The outer value says the channel is finished, the missing inner one that no answer was sent. A
  // cancel differs: it delivers an empty answer.
  auto dropped = other.try_recv();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->has_value());
  EXPECT_TRUE(state.pending_permissions->value.empty());
}

}  // namespace
}  // namespace velkor::acp
