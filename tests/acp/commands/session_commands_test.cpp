// The session commands through the dispatcher, for a local window, against
// real agent programs (tests/support/agents/session_agent.mjs).
#include "acp/commands/session_commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acp/session_harness.h"
#include "acp/session_init.h"
#include "acp/transcript_location.h"
#include "acp/transcript_usage.h"
#include "support/sibling_processes.h"
#include "util/process.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using velkor::test::SessionHarness;
using Strings = std::vector<std::string>;

// A session with events on the harness's sink (the dispatcher's own
// sessions emit to a web view, which tests cannot watch), working in `cwd`,
// by default the harness's folder.
std::string create(SessionHarness& h, const std::string& window, const std::string& key,
                   const std::string& bin, const std::optional<std::string>& cwd = std::nullopt) {
  // This goes straight to the initializer, past the dispatcher, to be able to pass the harness's
  // sink. The fields are filled by position, so a field added to the request type has to be
  // matched here.
  auto task = initialize_acp_session(
      {window, key, {}, cwd.value_or(h.dir.path().string()), {}, bin, {}, {}, {}, {}, {}, {}},
      *h.acp, h.sink, std::make_shared<RealAcpRunner>());
  auto made = h.await(std::move(task));
  // The helper returns a string, where gtest's ASSERT macros cannot be used; the exception fails
  // the calling test instead.
  if (!made) throw std::runtime_error(made.error());
  return (*made)["sessionId"].get<std::string>();
}

// Waits for the next event named `name` for session `key`.
base::DaemonEvent wait_event(SessionHarness& h, const std::string& name, const std::string& key) {
  // Events read on the way are dropped. Wait for events in the order they are sent, and take a
  // later `drain` to hold just what came after the match.
  for (;;) {
    auto r = h.await(h.listener.recv());
    auto* e = std::get_if<base::DaemonEvent>(&r);
    if (e && e->name == name && e->payload.value("sessionKey", "") == key) return *e;
  }
}

// Every event received so far.
std::vector<base::DaemonEvent> drain(SessionHarness& h) {
  std::vector<base::DaemonEvent> out;
  while (auto r = h.listener.try_recv()) {
    if (auto* e = std::get_if<base::DaemonEvent>(&*r)) out.push_back(*e);
  }
  return out;
}

// Signal 0 delivers nothing and just asks whether the process can still be signalled; a refusal
// counts as gone.
bool gone(std::uint32_t pid) { return !kill_child(static_cast<pid_t>(pid), 0); }

// Gives up after 6000 pauses of 10 ms, about a minute, and does so silently. A test that depends
// on the end of the process has to check `gone` afterwards.
void wait_gone(std::uint32_t pid) {
  for (int i = 0; i < 6000 && !gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Follows one key through its life and tells a reused agent from a new one by its process id. A
// call without `sessionKey` means `default`, which is stored with the window's label in front, as
// `main:default`.
TEST(SessionCommands, CreateReuseRecreateAndShutDown) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("session_agent.mjs");
  const std::string cwd = h.dir.path().string();
  auto first = h.run("acp_initialize", {{"binName", bin}, {"cwd", cwd}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["modes"]["currentModeId"], "default");
  const auto pid = h.handle("main:default").pid;

  // The same settings (and others that do not matter) reuse the session.
  auto again =
      h.run("acp_initialize",
            {{"sessionKey", "default"}, {"binName", bin}, {"cwd", nullptr}, {"model", "m"}});
  ASSERT_TRUE(again) << again.error();
  // The first call left the key out and this one names it, yet both mean the same session. The
  // null `cwd` does not count as a change of folder, and the other model is no reason for a
  // restart.
  EXPECT_EQ((*again)["sessionId"], (*first)["sessionId"]);
  EXPECT_EQ(h.handle("main:default").pid, pid);
  EXPECT_EQ(*h.run("acp_is_active", {}), json(true));
  EXPECT_EQ(*h.run("acp_send_prompt", {{"message", "hi"}}), json(nullptr));

  // Another working directory: a new agent; the old one is stopped.
  std::filesystem::create_directories(h.dir / "sub");
  auto moved = h.run("acp_initialize", {{"binName", bin}, {"cwd", (h.dir / "sub").string()}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_NE((*moved)["sessionId"], (*first)["sessionId"]);
  EXPECT_NE(h.handle("main:default").pid, pid);
  // The old agent may still be on its way out when the new session is returned, hence the wait
  // before the check.
  wait_gone(pid);
  EXPECT_TRUE(gone(pid));
  // Replacing the agent keeps the record of the earlier session, so both ids belong to the key; an
  // `acp_shutdown` would take the live one out.
  EXPECT_EQ(owned_ids(h.acp->ownership, "main:default"),
            (std::set<std::string>{(*first)["sessionId"], (*moved)["sessionId"]}));

  const auto pid2 = h.handle("main:default").pid;
  // A key that already carries the window's label is taken as it is and not prefixed a second
  // time.
  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "main:default"}}), json(nullptr));
  EXPECT_EQ(*h.run("acp_is_active", {}), json(false));
  auto after = h.run("acp_send_prompt", {{"message", "hi"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "ACP not initialized");
  // With no session left, shutting down and cancelling do nothing and still succeed, while a
  // prompt is an error because its message would be lost.
  EXPECT_EQ(*h.run("acp_shutdown", {}), json(nullptr));
  EXPECT_EQ(*h.run("acp_cancel", {}), json(nullptr));
  wait_gone(pid2);
  EXPECT_TRUE(gone(pid2));

  // A key of the wrong type is refused while the arguments are read, so the error names the field
  // and not the missing session.
  auto bad = h.run("acp_send_prompt", {{"sessionKey", 3}, {"message", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("invalid args `sessionKey` for command `acp_send_prompt`"));
}

TEST(SessionCommands, PromptEndsWithTheTurnAndCancelEndsIt) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  create(h, "main", "default", h.agent("session_agent.mjs"));
  // `call` returns at once with a future, where `run` would block until the turn ends and leave no
  // chance to cancel it.
  auto prompt = h.call("acp_send_prompt", {{"message", "hang"}});
  // The first chunk proves that the turn is under way; without this wait the cancel could arrive
  // before there is anything to end.
  wait_event(h, "acp:message-chunk", "main:default");
  EXPECT_EQ(prompt.reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", nullptr}}), json(true));
  // A blank key falls back to `default`, just as the null key in the line above does.
  EXPECT_EQ(*h.run("acp_cancel", {{"sessionKey", " "}}), json(nullptr));
  auto done = prompt.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, json(nullptr));
  // By the time the prompt returned, the turn's end had been announced, as
  // the agent's stopReason says: cancelled.
  bool completed = false;
  // `drain` does not wait, so a turn end announced after the prompt's reply could be missed here
  // and `completed` would stay false.
  for (auto& e : drain(h)) {
    if (e.name == "acp:turn-complete") {
      EXPECT_EQ(e.payload, json({{"sessionKey", "main:default"}, {"status", "cancelled"}}));
      completed = true;
    }
  }
  EXPECT_TRUE(completed);
}

// The agent reports the answer it received as the text of its turn, so the final check covers the
// whole way there and not just the command's return value.
TEST(SessionCommands, PermissionAnswersReachTheAgent) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  create(h, "main", "dev", h.agent("session_agent.mjs"));
  // Nothing is waiting: the answer is refused, not taken for given.
  auto unasked = h.run("acp_answer_permission", {{"sessionKey", "dev"}, {"optionId", "yes"}});
  ASSERT_FALSE(unasked);
  EXPECT_EQ(unasked.error(),
            "No permission question of session 'main:dev' is waiting for an answer");
  auto prompt = h.call("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "ask"}});
  auto asked = wait_event(h, "acp:permission-request", "main:dev");
  EXPECT_EQ(asked.payload["options"].size(), 2u);
  // An option that was not offered is refused; the question keeps waiting.
  auto foreign = h.run("acp_answer_permission", {{"sessionKey", "dev"}, {"optionId", "always"}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Permission answer 'always' is not one of the offered options");
  // The event's full key is accepted as it is.
  EXPECT_EQ(*h.run("acp_answer_permission", {{"sessionKey", "main:dev"}, {"optionId", "no"}}),
            json(nullptr));
  // The turn has to be over before its text is read, or the text might not be complete yet.
  ASSERT_TRUE(prompt.get());
  {
    auto turn = h.handle("main:dev").turn_data;
    // The turn data is shared with the running session, so it is read under its mutex; the block
    // frees the lock before the next command.
    std::lock_guard lock(turn->mutex);
    EXPECT_EQ(turn->value.assistant_text, "chose no");
  }
  // The question was used up by the first answer, so the same valid option is refused the second
  // time.
  EXPECT_FALSE(h.run("acp_answer_permission", {{"sessionKey", "dev"}, {"optionId", "no"}}));
}

TEST(SessionCommands, CancelAnswersTheOpenPermissionQuestion) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  create(h, "main", "dev", h.agent("session_agent.mjs"));
  auto prompt = h.call("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "ask"}});
  wait_event(h, "acp:permission-request", "main:dev");
  // The agent hears "cancelled" for its question and ends the turn; nobody
  // has to answer it, nor wait out its time limit.
  EXPECT_EQ(*h.run("acp_cancel", {{"sessionKey", "dev"}}), json(nullptr));
  auto done = prompt.get();
  // A cancelled turn is an ordinary end for the caller: the prompt returns without an error,
  // unlike a prompt whose session is shut down.
  ASSERT_TRUE(done) << done.error();
  {
    auto turn = h.handle("main:dev").turn_data;
    std::lock_guard lock(turn->mutex);
    EXPECT_EQ(turn->value.assistant_text, "cancelled");
  }
  std::lock_guard lock(h.acp->pending_permissions->mutex);
  // An entry left behind would let a later answer go to a question that no longer exists.
  EXPECT_FALSE(h.acp->pending_permissions->value.contains("main:dev"));
}

TEST(SessionCommands, AQuestionEndsWithItsSession) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("session_agent.mjs");
  create(h, "main", "dev", bin);
  auto first = h.call("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "ask"}});
  wait_event(h, "acp:permission-request", "main:dev");
  const auto pid = h.handle("main:dev").pid;
  // The shutdown comes while the question is open. The waiting prompt must then fail with an error
  // rather than hang for an answer nobody can give.
  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "dev"}}), json(nullptr));
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "ACP runner dropped response channel");
  // The old process is out of the way before the key is used again, so what follows comes from the
  // new agent.
  wait_gone(pid);

  // A new session under the same key: the answer reaches its question, not
  // the one its predecessor left open.
  create(h, "main", "dev", bin);
  auto second = h.call("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "ask"}});
  wait_event(h, "acp:permission-request", "main:dev");
  EXPECT_EQ(*h.run("acp_answer_permission", {{"sessionKey", "dev"}, {"optionId", "yes"}}),
            json(nullptr));
  auto done = second.get();
  ASSERT_TRUE(done) << done.error();
  auto turn = h.handle("main:dev").turn_data;
  std::lock_guard lock(turn->mutex);
  EXPECT_EQ(turn->value.assistant_text, "chose yes");
}

// Four sessions set the limits of `acp_set_mode_all`: two of the calling window, one with the same
// key in another window, and a workflow session, which is known by its bare key without a label.
TEST(SessionCommands, ModesAcrossWindows) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("session_agent.mjs");
  create(h, "main", "a", bin);
  create(h, "main", "b", bin);
  create(h, "main2", "a", bin);
  create(h, "main", "workflow-e1-t1-a", bin);

  EXPECT_EQ(*h.run("acp_set_mode_all", {{"modeId", "plan"}}), json(nullptr));
  // main2:a is then switched alone; its first announcement must be that one.
  EXPECT_EQ(*h.run("acp_set_mode", {{"sessionKey", "a"}, {"modeId", "default"}}, "main2"),
            json(nullptr));
  std::map<std::string, std::vector<std::string>> announced;
  // Indexing the map creates empty entries for the three awaited keys, so the loop runs until each
  // has announced something. The workflow key is not indexed, which keeps the later count of zero
  // meaningful.
  while (announced["main:a"].empty() || announced["main:b"].empty() ||
         announced["main2:a"].empty()) {
    auto r = h.await(h.listener.recv());
    auto* e = std::get_if<base::DaemonEvent>(&r);
    if (e && e->name == "acp:mode-update") {
      announced[e->payload["sessionKey"]].push_back(e->payload["currentModeId"]);
    }
  }
  EXPECT_EQ(announced["main:a"], Strings{"plan"});
  EXPECT_EQ(announced["main:b"], Strings{"plan"});
  // Had the call for all reached `main2`, its `plan` would stand in the list before `default`.
  EXPECT_EQ(announced["main2:a"], Strings{"default"});
  EXPECT_EQ(announced.count("workflow-e1-t1-a"), 0u);

  // A refused mode is an error for one session, a listed failure for all.
  auto refused = h.run("acp_set_mode", {{"sessionKey", "a"}, {"modeId", "bogus"}});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("no such mode"));
  ::testing::internal::CaptureStderr();
  // The command succeeds although both sessions refuse the mode; the failures appear on stderr
  // alone, which is why it is captured around the call.
  EXPECT_EQ(*h.run("acp_set_mode_all", {{"modeId", "bogus"}}), json(nullptr));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The order of the two sessions is left open: the start is checked up to the window's label and
  // each session is then looked for by itself.
  EXPECT_THAT(err, ::testing::StartsWith("[acp_set_mode_all] errors: [\"main:"));
  EXPECT_THAT(err, HasSubstr("\"main:a: "));
  EXPECT_THAT(err, HasSubstr("\"main:b: "));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("main2")));
  ::testing::internal::CaptureStderr();
  // A window without sessions has nothing to fail, so there must be no output, not even an empty
  // list of errors.
  EXPECT_EQ(*h.run("acp_set_mode_all", {{"modeId", "plan"}}, "empty"), json(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // The cached modes keep the mode of the launch.
  auto modes = h.run("acp_get_session_modes", {{"sessionKey", "a"}});
  ASSERT_TRUE(modes);
  EXPECT_EQ((*modes)["currentModeId"], "default");
  EXPECT_EQ((*modes)["availableModes"][1],
            json({{"id", "plan"}, {"name", "Plan"}, {"description", "Plan first"}}));
  // Whichever of the window's sessions is picked, the answer is the same, because they all run the
  // same agent and were launched in the same mode.
  EXPECT_EQ(*h.run("acp_get_any_session_modes", {}), *modes);
  EXPECT_EQ(*h.run("acp_get_any_session_modes", {}, "empty"), json(nullptr));
  // An unknown key is answered with null, but leaving the key out is an argument error; this
  // command has no default key.
  EXPECT_EQ(*h.run("acp_get_session_modes", {{"sessionKey", "nothing"}}), json(nullptr));
  auto missing = h.run("acp_get_session_modes", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("missing field `sessionKey`"));
}

TEST(SessionCommands, ConfigOptionsModelAndMetadata) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("session_agent.mjs");
  const std::string id = create(h, "main", "default", bin);
  create(h, "other", "default", bin);

  auto options = h.run("acp_set_config", {{"configId", "model"}, {"value", "m1"}});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ((*options)[0]["currentValue"], "m1");
  auto meta = h.run("acp_get_session_meta", {{"sessionKey", "main:default"}});
  ASSERT_TRUE(meta);
  // The list returned by a change also replaces the cached one, so the metadata must show `m1`
  // without asking the agent again.
  EXPECT_EQ((*meta)["configOptions"], *options);
  EXPECT_EQ((*meta)["sessionId"], id);
  // The id is kept apart from the stored initialization result and is added when metadata is asked
  // for, so loading another session cannot leave an outdated id in it.
  EXPECT_FALSE(h.handle("main:default").init_result.contains("sessionId"));

  auto rejected = h.run("acp_set_config", {{"configId", "bogus"}, {"value", "x"}});
  ASSERT_FALSE(rejected);
  EXPECT_THAT(rejected.error(), HasSubstr("no such option"));

  // Taken as a model: null, nothing cached changes.
  EXPECT_EQ(*h.run("acp_set_session_model", {{"configId", "model"}, {"value", "m2"}}),
            json(nullptr));
  EXPECT_EQ((*h.run("acp_get_session_meta", {{"sessionKey", "main:default"}}))["configOptions"],
            *options);
  // Refused as a model, set as an option: the option list is the answer and
  // the cached one.
  auto fallback = h.run("acp_set_session_model", {{"configId", "model"}, {"value", "bogus"}});
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ((*fallback)[0]["currentValue"], "bogus");
  EXPECT_EQ((*h.run("acp_get_session_meta", {{"sessionKey", "main:default"}}))["configOptions"],
            *fallback);
  // First refused as a model and then as an option; the error the caller sees is that of the
  // second attempt.
  auto both = h.run("acp_set_session_model", {{"configId", "bogus"}, {"value", "bogus"}});
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error(), HasSubstr("no such option"));

  // The key is used as given, and only within the caller's window.
  EXPECT_EQ(*h.run("acp_get_session_meta", {{"sessionKey", "default"}}), json(nullptr));
  EXPECT_EQ(*h.run("acp_get_session_meta", {{"sessionKey", "other:default"}}), json(nullptr));
  // Asked from its own window the session is found, which shows that the null above is due to the
  // window and not to a wrong key.
  EXPECT_NE(*h.run("acp_get_session_meta", {{"sessionKey", "other:default"}}, "other"),
            json(nullptr));
}

TEST(SessionCommands, ListsKeepOwnedSessionsAndLatestComparesInstants) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  // Two pages of the agent's list. `10:00+02:00` is 08:00Z and so earlier than `09:30Z`, though it
  // sorts later as text. The foreign session has the latest date, so it would win if the ownership
  // filter failed. The last entry repeats an id beside a null `sessionId`.
  const json pages = {
      {{{"sessionId", "own-old"}, {"cwd", "/p"}, {"updatedAt", "2026-01-01T09:30:00Z"}},
       {{"sessionId", "foreign"}, {"cwd", "/p"}, {"updatedAt", "2027-01-01T00:00:00Z"}}},
      {{{"sessionId", "own-new"}, {"cwd", "/p"}, {"updatedAt", "2026-01-01T10:00:00+02:00"}},
       {{"session_id", "own-snake"}, {"cwd", "/p"}},
       {{"sessionId", nullptr}, {"session_id", "own-snake"}, {"cwd", "/p"}}},
  };
  // A process takes its environment when it starts, so the pages must be set before the agent is
  // created. They are removed right after, which keeps them from the `solo` agent started further
  // down.
  setenv("SESSION_AGENT_PAGES", pages.dump().c_str(), 1);
  const std::string live = create(h, "main", "dev", h.agent("session_agent.mjs"));
  unsetenv("SESSION_AGENT_PAGES");
  for (const char* id : {"own-old", "own-new", "own-snake"}) {
    record_ownership(h.acp->ownership, "main:dev", id);
  }
  record_ownership(h.acp->ownership, "other:dev", "foreign");
  // The foreign session belongs to another window and also to a second key of this one. It must
  // still be missing from the list, because listing goes by the exact key and not by the window.
  record_ownership(h.acp->ownership, "main:dev2", "foreign");

  auto listed = h.run("acp_list_sessions", {{"sessionKey", "dev"}, {"cwd", "/p"}});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<json> ids;
  for (auto& entry : *listed) {
    // `contains` is true for a null value as well, so the entry with the null `sessionId` would
    // appear here as null if it had not been dropped.
    ids.push_back(entry.contains("sessionId") ? entry["sessionId"] : entry["session_id"]);
  }
  EXPECT_EQ(ids, (std::vector<json>{json(live), "own-old", "own-new", "own-snake"}));

  // 09:30Z is later than 10:00+02:00; the live session, newest of all, is
  // never the answer.
  EXPECT_EQ(*h.run("acp_find_latest_session", {{"sessionKey", "dev"}, {"cwd", "/p"}}),
            json("own-old"));
  // A key that owns only its live session: listed, but no earlier one.
  const std::string solo = create(h, "main", "solo", h.agent("session_agent.mjs"));
  auto solo_list = h.run("acp_list_sessions", {{"sessionKey", "solo"}, {"cwd", "/p"}});
  ASSERT_TRUE(solo_list);
  ASSERT_EQ(solo_list->size(), 1u);
  EXPECT_EQ((*solo_list)[0]["sessionId"], solo);
  EXPECT_EQ(*h.run("acp_find_latest_session", {{"sessionKey", "solo"}, {"cwd", "/p"}}),
            json(nullptr));
  // The window `other` has an ownership record for this key but no running session, and a record
  // alone is not enough to list anything.
  auto none = h.run("acp_list_sessions", {{"sessionKey", "dev"}, {"cwd", "/p"}}, "other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "ACP not initialized");
}

// Loading is wider than listing: sessions recorded under any key of the window or under a workflow
// may be opened, while those of another window may not. The records below provide one id of each
// kind.
TEST(SessionCommands, LoadOnlySessionsOfTheWindow) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string cwd = h.dir.path().string();
  const std::string live = create(h, "main", "dev", h.agent("session_agent.mjs"), cwd);
  record_ownership(h.acp->ownership, "main:dev", "own-old");
  record_ownership(h.acp->ownership, "main:other-agent", "sibling");
  record_ownership(h.acp->ownership, "workflow-e1-t1-dev", "from-workflow");
  record_ownership(h.acp->ownership, "other:dev", "foreign");
  record_ownership(h.acp->ownership, "main:dev", "gone-1");

  EXPECT_EQ(*h.run("acp_can_resume", {{"sessionKey", "dev"}}), json(true));
  EXPECT_EQ(*h.run("acp_can_resume", {{"sessionKey", "nothing"}}), json(false));
  ASSERT_FALSE(h.run("acp_can_resume", {}));

  // A session of another window and one that was never recorded get the same message, so the reply
  // does not tell which of the two it was.
  for (const char* target : {"foreign", "never-recorded"}) {
    auto refused = h.run("acp_load_session",
                         {{"sessionKey", "dev"}, {"targetSessionId", target}, {"cwd", cwd}});
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), "Session not owned by this window");
  }
  auto failed = h.run("acp_load_session",
                      {{"sessionKey", "dev"}, {"targetSessionId", "gone-1"}, {"cwd", cwd}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), HasSubstr("Session not found"));
  // A failed load leaves the session that was running in place, with its id unchanged.
  EXPECT_EQ(h.handle("main:dev").session_id, live);
  // An agent that says it has no such session: the record goes, on disk too.
  record_ownership(h.acp->ownership, "main:dev", "missing-1");
  auto unknown = h.run("acp_load_session",
                       {{"sessionKey", "dev"}, {"targetSessionId", "missing-1"}, {"cwd", cwd}});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error(), HasSubstr("Resource not found"));
  EXPECT_FALSE(owned_ids(h.acp->ownership, "main:dev").contains("missing-1"));
  EXPECT_FALSE(load_ownership_from_disk()["main:dev"].contains("missing-1"));

  for (const char* target : {"sibling", "from-workflow", "own-old"}) {
    auto loaded = h.run("acp_load_session",
                        {{"sessionKey", "dev"}, {"targetSessionId", target}, {"cwd", cwd}});
    ASSERT_TRUE(loaded) << loaded.error();
    // New sessions of this agent start in `default`, so `plan` can only come from the reply to the
    // load.
    EXPECT_EQ((*loaded)["modes"]["currentModeId"], "plan");
    EXPECT_FALSE(loaded->contains("sessionId"));
    auto meta = h.run("acp_get_session_meta", {{"sessionKey", "main:dev"}});
    EXPECT_EQ((*meta)["sessionId"], target);
  }
  // Each loaded session is now recorded under this key too, including the two that came from
  // elsewhere. `gone-1` is still there: its failure was another error than the one that removes a
  // record.
  EXPECT_EQ(owned_ids(h.acp->ownership, "main:dev"),
            (std::set<std::string>{live, "own-old", "gone-1", "sibling", "from-workflow"}));
}

// Two instances of the app open chats at once in windows of one label: the
// records of both are in the file, and after a restart either instance's
// chat reopens.
constexpr int kRecordsPerProcess = 60;

TEST(SessionCommands, ChatsOfTwoProcessesReopenAfterARestart) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  // The filter has to match the name of the test below, which ordinary runs skip because of its
  // DISABLED_ prefix.
  auto runs = test::run_sibling_processes("OwnershipSibling.DISABLED_RecordsItsChats", 2);
  for (const auto& run : runs) ASSERT_EQ(run.status, 0) << test::sibling_report(run);
  const OwnershipMap on_disk = load_ownership_from_disk();
  ASSERT_TRUE(on_disk.contains("main:dev"));
  // The ids of the two processes differ, so 2 times 60 gives 120 records. A process that wrote the
  // file from its own view alone would wipe out entries of the other and lower the count.
  EXPECT_EQ(on_disk.at("main:dev").size(), 2u * kRecordsPerProcess);

  // The next start of the app reads the record as AcpState's construction does.
  h.acp->ownership->value = load_ownership_from_disk();
  const std::string cwd = h.dir.path().string();
  create(h, "main", "dev", h.agent("session_agent.mjs"), cwd);
  // The first and last chat of each process, numbers 0 and 59, stand for the whole range.
  for (const std::string target : {"p0-0", "p0-59", "p1-0", "p1-59"}) {
    auto loaded = h.run("acp_load_session",
                        {{"sessionKey", "dev"}, {"targetSessionId", target}, {"cwd", cwd}});
    EXPECT_TRUE(loaded) << target << ": " << loaded.error();
  }
}

// One instance of the test above.
TEST(OwnershipSibling, DISABLED_RecordsItsChats) {
  AcpState state;
  // The number goes into each id, as in `p0-59` or `p1-0`, and keeps the chats of the two
  // processes apart under their common key.
  const std::string me = std::to_string(test::sibling_start());
  for (int i = 0; i < kRecordsPerProcess; ++i) {
    record_ownership(state.ownership, "main:dev", "p" + me + "-" + std::to_string(i));
  }
}

// A chat the window shut down leaves no record; one that ended with its
// window (a daemon's client that left) stays, to be reopened.
TEST(SessionCommands, AShutDownChatLeavesNoRecord) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("session_agent.mjs");
  const std::string closed = create(h, "main", "dev", bin);
  const std::string left = create(h, "main", "other", bin);
  // A record under the same key that is not the running session. The shutdown must take out the
  // running one's id and leave this one.
  record_ownership(h.acp->ownership, "main:dev", "loaded-earlier");

  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "dev"}}), json(nullptr));
  EXPECT_EQ(owned_ids(h.acp->ownership, "main:dev"), (std::set<std::string>{"loaded-earlier"}));
  // Ends the session without the shutdown command, which is the case in which its record has to
  // stay.
  auto ending = end_session(*h.acp, "main:other");
  h.await(std::move(ending));
  EXPECT_FALSE(h.has_session("main:other"));

  const OwnershipMap on_disk = load_ownership_from_disk();
  EXPECT_EQ(on_disk, (OwnershipMap{{"main:dev", {"loaded-earlier"}}, {"main:other", {left}}}));
  EXPECT_FALSE(on_disk.at("main:dev").contains(closed));
}

// A start whose agent never answers holds nothing: acp_shutdown ends it and
// its agent at once, and the key starts a fresh session right away.
TEST(SessionCommands, ShutdownEndsAStartInProgressAndFreesTheKey) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const auto pids = h.dir.path() / "pids";
  const auto hanging = h.dir.path() / "hanging-agent.sh";
  // The script passes settings to the agent through its environment, and `exec` makes the agent
  // take over the shell's process. The stream is a temporary, so the file is written and closed
  // before it is made executable and started.
  std::ofstream(hanging) << "#!/bin/sh\nSTUBBORN_INIT=hang STUBBORN_PIDS='" << pids.string()
                         << "' exec '" << *test::node_path() << "' '"
                         << test::scripted_agent("stubborn_agent.mjs").string() << "'\n";
  ::chmod(hanging.c_str(), 0755);
  const std::string cwd = h.dir.path().string();
  auto start = h.call("acp_initialize",
                      {{"sessionKey", "dev"}, {"binName", hanging.string()}, {"cwd", cwd}});
  pid_t pid = 0;
  // The pid stays 0 while the file is missing or empty. The loop waits for up to a minute, so that
  // the shutdown meets an agent that is really running.
  for (int i = 0; i < 6000 && pid == 0; ++i) {
    std::ifstream(pids) >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(pid, 0) << "the agent never started";
  EXPECT_EQ(*h.run("acp_shutdown", {{"sessionKey", "dev"}}), json(nullptr));
  auto stopped = start.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "The agent's start was stopped");
  // There is no wait here on purpose: the process must be gone once the shutdown and the start
  // have returned. ESRCH means that no such process exists, while another error could come from
  // one that does.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the agent outlived its start";
  EXPECT_FALSE(*h.run("acp_is_active", {{"sessionKey", "dev"}}) == json(true));

  auto again =
      h.run("acp_initialize",
            {{"sessionKey", "dev"}, {"binName", h.agent("session_agent.mjs")}, {"cwd", cwd}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", "dev"}}), json(true));
}

// When the agent ends (here in the middle of a turn), its session is gone:
// not active, and the next acp_initialize starts a fresh one.
TEST(SessionCommands, ASessionWhoseAgentEndedIsGone) {
  REQUIRE_NODE_AGENTS();
  SessionHarness h;
  const std::string bin = h.agent("stubborn_agent.mjs");
  const std::string first = create(h, "main", "dev", bin);
  auto turn = h.call("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "exit"}});
  // Its payload is the bare key.
  for (bool seen = false; !seen;) {
    auto r = h.await(h.listener.recv());
    auto* e = std::get_if<base::DaemonEvent>(&r);
    // The payload is a bare string, on which `wait_event` would throw when it looks up
    // `sessionKey`; hence this loop of its own.
    seen = e && e->name == "acp:disconnected" && e->payload == json("main:dev");
  }
  // The prompt that was open when the agent exited is answered with an error and does not hang.
  EXPECT_FALSE(turn.get());
  // Checked without a wait, so the session must already be removed when the disconnection is
  // announced.
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", "dev"}}), json(false));
  const std::string second = create(h, "main", "dev", bin);
  EXPECT_NE(second, first);
  EXPECT_EQ(*h.run("acp_is_active", {{"sessionKey", "dev"}}), json(true));
  auto answered = h.run("acp_send_prompt", {{"sessionKey", "dev"}, {"message", "hello"}});
  EXPECT_TRUE(answered) << answered.error();
}

TEST(TranscriptUsage, OnlyPlainSessionIdsAreLookedUp) {
  test::TempHome home;
  const std::string cwd = "/p";
  const auto folder = home.path() / ".claude/projects" / transcript_folder_name(cwd);
  const std::string line = R"({"message":{"usage":{"input_tokens":5}}})";
  test::write_text_file(folder / "ok.jsonl", line + "\n");
  // This file lies exactly where `../outside` would lead and holds valid usage. The lookup below
  // can therefore fail only because of the id, not because there is nothing to read.
  test::write_text_file(folder.parent_path() / "outside.jsonl", line + "\n");
  EXPECT_TRUE(read_last_usage_from_jsonl(cwd, "ok"));
  EXPECT_FALSE(read_last_usage_from_jsonl(cwd, "../outside"));
  EXPECT_FALSE(read_last_usage_from_jsonl(cwd, ".."));
}

}  // namespace
}  // namespace velkor::acp
