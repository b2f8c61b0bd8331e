// Session creation and the registry rules of the session bodies, against a
// stand-in launcher and stand-in session threads (channels the test reads),
// so that every launch input and every command sent can be inspected.
#include "acp/session_init.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/session_key.h"
#include "acp/session_ops.h"
#include "session_harness.h"
#include "support/lock_holder.h"
#include "support/run_awaitable.h"
#include "support/scoped_env.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ::testing::HasSubstr;
using velkor::test::SessionHarness;

using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;

// The three keys, all null, stand for an agent that offered nothing. The fake launcher and
// insert_fake both use it, and ReuseOrRecreate expects exactly these keys plus "sessionId" in the
// reply.
json empty_meta() { return {{"modes", nullptr}, {"models", nullptr}, {"configOptions", nullptr}}; }

// Every Shutdown (and other command) a stand-in session received so far.
struct Inbox {
  // The one receiving end of the session's command channel. Destroying the Inbox closes the
  // channel, which is how tests play a session whose thread is gone.
  AcpCmdReceiver rx;
  std::vector<AcpCmd> seen;
  // Takes whatever is queued without waiting, then searches all commands taken so far, so a
  // repeated call gives the same answer. It empties the channel: a test that wants to read a
  // command from rx itself must do so first, and a Shutdown still on its way is not waited for.
  bool got_shutdown() {
    while (auto cmd = rx.try_recv()) seen.push_back(std::move(*cmd));
    for (auto& c : seen) {
      if (std::holds_alternative<AcpCmdShutdown>(c)) return true;
    }
    return false;
  }
};

// Launches nothing: it keeps the inputs of each successful launch and hands back a channel whose
// receiving end the test holds. A test steers it through `during` and `fail`, set before the
// creation that should feel them.
class FakeRunner : public AcpRunner {
 public:
  struct Launch {
    AcpRunnerInputs inputs;
    std::shared_ptr<Inbox> inbox;
    std::string session_id;
  };

  // The hook runs first, then the failure check, then the recording. A failed launch therefore
  // leaves no entry in `launches`, does not raise count() and uses up no session id.
  asio::awaitable<Result<AcpSpawnResult>> spawn(AcpRunnerInputs inputs) override {
    // Awaited before the mutex is taken. A coroutine may resume on another thread, so it must not
    // be suspended while it holds a std::mutex.
    if (during) co_await during();
    if (fail) co_return Err(*fail);
    auto [tx, rx] = make_channel<AcpCmd>(kAcpCmdCapacity);
    std::lock_guard lock(mutex);
    // Built from the size before the push: the first success is "sess-1", the second "sess-2".
    // Each runner numbers from 1 again, so ids are unique only within one runner.
    std::string id = "sess-" + std::to_string(launches.size() + 1);
    launches.push_back(
        Launch{std::move(inputs), std::make_shared<Inbox>(Inbox{std::move(rx), {}}), id});
    co_return AcpSpawnResult{tx,
                             id,
                             empty_meta(),
                             make_shared_locked<TurnData>(),
                             static_cast<std::uint32_t>(1000 + launches.size()),
                             false};
  }

  std::size_t count() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
  // The reference outlives the lock and points into the vector, so a later launch may move the
  // entry away. Use it when no launch of this runner is running or still to come; an index past
  // the end throws.
  Launch& at(std::size_t i) {
    std::lock_guard lock(mutex);
    return launches.at(i);
  }

  std::mutex mutex;
  std::vector<Launch> launches;
  // When set, spawn returns this text as its error. Resetting it lets the next launch succeed.
  std::optional<std::string> fail;
  // Runs inside the launch, before its outcome is decided. Tests use it to stretch a launch or to
  // change the registry in the middle of one.
  std::function<asio::awaitable<void>()> during;
};

// Fields left out stay nullopt, which tests "not given" apart from "given but blank". Designated
// initializers must follow the order of declaration, so a new field's place decides where the rows
// may name it.
struct Args {
  OptText key = {}, model = {}, cwd = {}, system_prompt = {}, bin_name = {};
  std::optional<Strings> allowed = {}, auto_approve = {};
  OptText mode = {}, config_md = {}, provider = {}, web_search = {};
};

Result<json> init(SessionHarness& h, const std::shared_ptr<FakeRunner>& runner, Args a,
                  const std::string& window = "main") {
  // The request is filled by position and most neighbours have the same type, so two swapped
  // fields would still compile. Keep this order in step with the request's own fields.
  auto task =
      initialize_acp_session({window, a.key, a.model, a.cwd, a.system_prompt, a.bin_name, a.allowed,
                              a.auto_approve, a.mode, a.config_md, a.provider, a.web_search},
                             *h.acp, h.sink, runner);
  return h.await(std::move(task));
}

// A handle whose session thread is the test: `inbox` sees what is sent.
std::shared_ptr<Inbox> insert_fake(SessionHarness& h, const std::string& key,
                                   json meta = empty_meta()) {
  auto [tx, rx] = make_channel<AcpCmd>(kAcpCmdCapacity);
  // Creations on the runtime's threads may touch the registry at the same time, so the entry goes
  // in under the registry's own mutex.
  std::lock_guard lock(h.acp->sessions->mutex);
  // Replaces an entry already under the key without sending it a Shutdown. The fresh generation
  // sets the new handle apart from the old one even though both get the session id "id-" plus the
  // key.
  h.acp->sessions->value.insert_or_assign(key,
                                          AcpHandle{.cmd_tx = tx,
                                                    .session_id = "id-" + key,
                                                    .init_result = std::move(meta),
                                                    .turn_data = make_shared_locked<TurnData>(),
                                                    .cwd = "/w",
                                                    .provider = {},
                                                    .bin_name = {},
                                                    .generation = next_handle_generation()});
  // The handle keeps the sending end and the caller gets the sole pointer to the receiving end, so
  // resetting that pointer closes the channel while the entry stays registered.
  return std::make_shared<Inbox>(Inbox{std::move(rx), {}});
}

TEST(SessionKeys, ResolveKey) {
  struct Row {
    std::string window;
    OptText key;
    std::string expected;
  };
  // A missing or blank key becomes "default". A key that starts with the window's own prefix,
  // "workflow-" or "wt-resolve-" stays as it is, and others get the window in front. Prefixes
  // match exactly: "workflow" lacks the dash, "Workflow-" differs in case, and " workflow-exec-1"
  // starts with a space that is not trimmed. For window "main2" the prefix is "main2:", so
  // "main:dev" becomes "main2:main:dev".
  const std::vector<Row> rows = {
      {"main", std::nullopt, "main:default"},
      {"main", "", "main:default"},
      {"main", " \t\n", "main:default"},
      {"main", "dev", "main:dev"},
      {"main", "main:dev", "main:dev"},
      {"main", "main:", "main:"},
      {"main", "other:dev", "main:other:dev"},
      {"main", " dev", "main: dev"},
      {"main", "workflow-exec-1", "workflow-exec-1"},
      {"main", "workflow-", "workflow-"},
      {"main", "workflow", "main:workflow"},
      {"main", "Workflow-exec-1", "main:Workflow-exec-1"},
      {"main", " workflow-exec-1", "main: workflow-exec-1"},
      {"main", "wt-resolve-3", "wt-resolve-3"},
      {"main", "wt-resolve", "main:wt-resolve"},
      {"", "dev", ":dev"},
      {"main2", "main:dev", "main2:main:dev"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(resolve_key(row.window, row.key), row.expected)
        << "window '" << row.window << "' key '" << row.key.value_or("<none>") << "'";
  }
}

// Creates a session twice under one key and checks whether the second request gets the first
// session back or a new one.
TEST(SessionCreation, ReuseOrRecreate) {
  SessionHarness h;
  struct Row {
    std::string name;
    Args first, second;
    std::string changed;  // empty: reused
  };
  // A missing or blank cwd or bin name in the second request counts as "no change", while a
  // missing provider counts as a change if the first request had one. Model, prompt, tools, mode
  // and web search do not force a new session. When cwd and provider both differ, as in
  // "cwd-first", only cwd is reported.
  const std::vector<Row> rows = {
      {"same", {.cwd = "/a", .bin_name = "x"}, {.cwd = "/a", .bin_name = "x"}, ""},
      {"other-settings",
       {.cwd = "/a"},
       {.model = "m",
        .cwd = "/a",
        .system_prompt = "p",
        .allowed = Strings{"Read"},
        .mode = "replace",
        .web_search = "tavily"},
       ""},
      {"no-cwd", {.cwd = "/a"}, {}, ""},
      {"blank-cwd", {.cwd = "/a"}, {.cwd = " "}, ""},
      {"no-bin", {.cwd = "/a", .bin_name = "x"}, {.cwd = "/a"}, ""},
      {"blank-bin", {.cwd = "/a"}, {.cwd = "/a", .bin_name = "  "}, ""},
      {"cwd", {.cwd = "/a"}, {.cwd = "/b"}, "cwd"},
      {"provider-added", {.cwd = "/a"}, {.cwd = "/a", .provider = "anthropic"}, "provider"},
      {"provider-removed", {.cwd = "/a", .provider = "anthropic"}, {.cwd = "/a"}, "provider"},
      {"bin-named", {.cwd = "/a"}, {.cwd = "/a", .bin_name = "claude-agent-acp"}, "bin_name"},
      {"cwd-first", {.cwd = "/a"}, {.cwd = "/b", .provider = "p"}, "cwd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new runner for each row, so that its launches count from zero and its ids start at
    // "sess-1".
    auto runner = std::make_shared<FakeRunner>();
    Args first = row.first, second = row.second;
    // The rows share one harness and thus one registry; the row's name as key keeps them from
    // finding each other's sessions.
    first.key = second.key = row.name;
    auto created = init(h, runner, first);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, json({{"modes", nullptr},
                              {"models", nullptr},
                              {"configOptions", nullptr},
                              {"sessionId", "sess-1"}}));
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto again = init(h, runner, second);
    // Both captures are ended before the next ASSERT. A failing ASSERT leaves the test at once,
    // and a capture still open would break the next one that starts.
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << again.error();
    const std::string key = "main:" + row.name;
    if (row.changed.empty()) {
      EXPECT_EQ(runner->count(), 1u);
      EXPECT_EQ((*again)["sessionId"], "sess-1");
      EXPECT_EQ(err, "");
      // Only the first line: no agent file read, no launch.
      EXPECT_EQ(out, "initialize_acp_session received bin_name: " +
                         (second.bin_name ? "Some(\"" + *second.bin_name + "\")" : "None") + "\n");
    } else {
      EXPECT_EQ(runner->count(), 2u);
      EXPECT_EQ((*again)["sessionId"], "sess-2");
      EXPECT_EQ(err, "[ACP] " + row.changed + " changed for '" + key + "' — re-creating session\n");
      // The replaced session must be told to stop, and the Shutdown must not reach its successor.
      EXPECT_TRUE(runner->at(0).inbox->got_shutdown());
      EXPECT_FALSE(runner->at(1).inbox->got_shutdown());
    }
    // Ownership adds up: a re-created session's key owns both "sess-1" and "sess-2", a reused one
    // just "sess-1". The replaced id is not dropped from the record.
    EXPECT_EQ(owned_ids(h.acp->ownership, key).size(), runner->count());
    EXPECT_EQ(h.handle(key).session_id, (*again)["sessionId"]);
  }
  // A blank bin name is absent for the handle but reaches the launch as given.
  auto runner = std::make_shared<FakeRunner>();
  ASSERT_TRUE(init(h, runner, {.key = "blank", .bin_name = " "}));
  EXPECT_EQ(runner->at(0).inputs.bin_name, " ");
  EXPECT_EQ(h.handle("main:blank").bin_name, std::nullopt);
  // The ownership file holds what was recorded.
  auto file =
      json::parse(test::read_text_file(h.home.path() / ".velkor_drom/session_ownership.json"));
  EXPECT_EQ(file["main:cwd"], json({"sess-1", "sess-2"}));
  EXPECT_EQ(file["main:same"], json({"sess-1"}));
}

TEST(SessionCreation, AgentFilePromptAndToolPrecedence) {
  SessionHarness h;
  const auto project = h.dir / "project";
  // The front matter sets every value the table looks at, so a value missing from the launch
  // inputs cannot be blamed on the file.
  test::write_text_file(project / "system-prompt-and-tools.md",
                        "---\nallowed_tools:\n- Read\nauto_approve_tools:\n- Grep\n"
                        "provider: google\nweb_search: tavily\n---\nFrom the project.\n");
  test::write_text_file(h.dir / "other.md", "---\nallowed_tools:\n- Bash\n---\nFrom other.md");
  test::write_text_file(project / "blank.txt", "  \n");
  // The blanks around the text are there to show trimming: the expected prompt is "From a file".
  test::write_text_file(project / "prompt.txt", " From a file \n");
  // Outside the project and the agents directories: never read.
  test::write_text_file(h.dir / "outside.txt", "Secret\n");
  const std::string cwd = project.string();
  struct Row {
    std::string name;
    Args args;
    OptText prompt;
    Strings allowed, auto_approve;
    OptText provider, web_search;
  };
  // Each setting is chosen on its own: "explicit" names no auto-approve list, so "Grep" still
  // comes from the file. An empty tool list counts as not given. A blank prompt falls back to the
  // agent file, but a prompt file with blank content gives no prompt at all. The path outside the
  // project is passed on as plain prompt text. "config-md" replaces the project's file as a whole,
  // so the provider and "Grep" are gone too.
  const std::vector<Row> rows = {
      {"from-file", {.cwd = cwd}, "From the project.", {"Read"}, {"Grep"}, "google", "tavily"},
      {"explicit",
       {.cwd = cwd,
        .system_prompt = "Explicit",
        .allowed = Strings{"Edit"},
        .provider = "anthropic",
        .web_search = "brave"},
       "Explicit",
       {"Edit"},
       {"Grep"},
       "anthropic",
       "brave"},
      {"empty-list",
       {.cwd = cwd, .allowed = Strings{}},
       "From the project.",
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"prompt-file",
       {.cwd = cwd, .system_prompt = (project / "prompt.txt").string()},
       "From a file",
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"blank-prompt-file",
       {.cwd = cwd, .system_prompt = (project / "blank.txt").string()},
       std::nullopt,
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"prompt-file-outside",
       {.cwd = cwd, .system_prompt = (h.dir / "outside.txt").string()},
       (h.dir / "outside.txt").string(),
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"blank-prompt",
       {.cwd = cwd, .system_prompt = " "},
       "From the project.",
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"config-md",
       {.cwd = cwd, .config_md = (h.dir / "other.md").string()},
       "From other.md",
       {"Bash"},
       {},
       std::nullopt,
       std::nullopt},
      {"blank-config-md",
       {.cwd = cwd, .config_md = "  "},
       "From the project.",
       {"Read"},
       {"Grep"},
       "google",
       "tavily"},
      {"no-agent-file",
       {.cwd = h.dir.path().string()},
       std::nullopt,
       {},
       {},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto runner = std::make_shared<FakeRunner>();
    Args args = row.args;
    args.key = row.name;
    ::testing::internal::CaptureStdout();
    auto created = init(h, runner, args);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(runner->count(), 1u);
    const AcpRunnerInputs& in = runner->at(0).inputs;
    EXPECT_EQ(in.session_key, "main:" + row.name);
    // value() throws for a row without a cwd, so each row must name one.
    EXPECT_EQ(in.cwd, row.args.cwd.value());
    EXPECT_EQ(in.system_prompt, row.prompt);
    EXPECT_EQ(in.allowed_tools, row.allowed);
    EXPECT_EQ(in.auto_approve_tools, row.auto_approve);
    EXPECT_EQ(in.provider, row.provider);
    EXPECT_EQ(in.web_search, row.web_search);
    // Only an explicit provider is kept with the session.
    EXPECT_EQ(h.handle("main:" + row.name).provider, row.args.provider);
    // The log is compared in full for this row, as it shows both paths: the caller's "Edit" is
    // taken as it is, while the empty auto-approve list is logged first and then filled from the
    // agent file.
    if (row.name == "explicit") {
      EXPECT_EQ(out,
                "initialize_acp_session received bin_name: None\n"
                "[TOOLS-DEBUG] explicit allowed_tools from caller: [\"Edit\"]\n"
                "[TOOLS-DEBUG] explicit auto_approve_tools from caller: []\n"
                "[TOOLS-DEBUG] falling back to md_config auto_approve_tools: [\"Grep\"]\n"
                "[TOOLS-DEBUG] FINAL allowed_tools: [\"Edit\"]\n"
                "[TOOLS-DEBUG] FINAL auto_approve_tools: [\"Grep\"]\n");
    }
  }

  // A provider that only the agent file named is not the session's: naming
  // it re-creates the session.
  auto runner = std::make_shared<FakeRunner>();
  // Uses the "from-file" session the loop left in the registry. Its handle holds no provider
  // although the launch got "google" from the file. The new runner's count of 1 proves a
  // re-creation; a reused session would leave it at 0.
  ASSERT_TRUE(init(h, runner, {.key = "from-file", .cwd = cwd, .provider = "google"}));
  EXPECT_EQ(runner->count(), 1u);

  // An unreadable agent file: nothing is launched.
  auto failing = std::make_shared<FakeRunner>();
  const std::string missing = (h.dir / "missing.md").string();
  auto refused = init(h, failing, {.key = "missing", .cwd = cwd, .config_md = missing});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("Failed to read " + missing + ": "));
  // The agent file is read before the launch, so a read error leaves neither a started session nor
  // a registry entry.
  EXPECT_EQ(failing->count(), 0u);
  EXPECT_FALSE(h.has_session("main:missing"));
}

// A project's "system-prompt-and-tools.md" that is a link (to a key, in a
// cloned repository) is skipped, and the log says so: nothing it leads to
// reaches the agent.
TEST(SessionCreation, ALinkedProjectPromptFileIsSkipped) {
  SessionHarness h;
  const auto project = h.dir / "project";
  std::filesystem::create_directories(project);
  test::write_text_file(h.dir / "id_secret", "PRIVATE KEY\n");
  // The link's target exists and can be read, so the missing prompt below comes from refusing the
  // link and not from a failed read.
  std::filesystem::create_symlink(h.dir / "id_secret", project / "system-prompt-and-tools.md");
  auto runner = std::make_shared<FakeRunner>();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto created = init(h, runner, {.key = "linked", .cwd = project.string()});
  ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A skipped file is no error: the session is created without a prompt, unlike the unreadable
  // config file in the test above, which refuses the creation.
  ASSERT_TRUE(created) << created.error();
  ASSERT_EQ(runner->count(), 1u);
  EXPECT_EQ(runner->at(0).inputs.system_prompt, std::nullopt);
  EXPECT_NE(err.find("[ACP] not reading " + (project / "system-prompt-and-tools.md").string() +
                     ": the path leads through a symbolic link"),
            std::string::npos)
      << err;
}

// With no cwd in the request, HOME is used, then USERPROFILE, then "/tmp".
TEST(SessionCreation, WorkingDirectoryFallbacks) {
  SessionHarness h;
  auto runner = std::make_shared<FakeRunner>();
  ASSERT_TRUE(init(h, runner, {.key = "home"}));
  EXPECT_EQ(runner->at(0).inputs.cwd, h.home.path().string());
  // The handle keeps the directory that was worked out, not the missing value of the request.
  EXPECT_EQ(h.handle("main:home").cwd, h.home.path().string());
  {
    // Without HOME the ownership file lands in the current directory: keep
    // it inside the test's own folder.
    const auto saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(h.home.path());
    // Stays in force to the end of the outer block, so HOME is unset for both creations, while
    // USERPROFILE is first set and then unset.
    velkor::test::ScopedEnv no_home("HOME", std::nullopt);
    {
      velkor::test::ScopedEnv profile("USERPROFILE", "/profile");
      // EXPECT and not ASSERT here: an early return would skip the line that restores the current
      // directory and leave later tests in this test's folder.
      EXPECT_TRUE(init(h, runner, {.key = "profile"}));
    }
    velkor::test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
    EXPECT_TRUE(init(h, runner, {.key = "tmp"}));
    std::filesystem::current_path(saved_cwd);
  }
  ASSERT_EQ(runner->count(), 3u);
  EXPECT_EQ(runner->at(1).inputs.cwd, "/profile");
  EXPECT_EQ(runner->at(2).inputs.cwd, "/tmp");
}

// Waits on a timer, so a slow launch is imitated without blocking a runtime thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(SessionCreation, ConcurrentCreationsOfOneKeyLaunchOnce) {
  SessionHarness h;
  auto runner = std::make_shared<FakeRunner>();
  // Keeps the first launch unfinished long enough for the second request of the same key to arrive
  // while it runs.
  runner->during = [] { return pause(std::chrono::milliseconds(200)); };
  // Starts the creation on the runtime and returns its future at once, unlike init, which waits
  // for the result. That lets the three requests overlap.
  auto start = [&](const std::string& window, OptText key) {
    return asio::co_spawn(
        h.executor(),
        initialize_acp_session({window, key, {}, "/a", {}, {}, {}, {}, {}, {}, {}, {}}, *h.acp,
                               h.sink, runner),
        asio::use_future);
  };
  auto a = start("main", "dev");
  // "dev" and "main:dev" both resolve to "main:dev", so the lock must go by the resolved key and
  // not by the text of the request.
  auto b = start("main", "main:dev");
  auto c = start("main", "other");  // another key is not held up
  auto ra = a.get(), rb = b.get(), rc = c.get();
  ASSERT_TRUE(ra && rb && rc);
  // One launch for "main:dev" and one for "main:other". The request that came second gets the
  // session id of the first.
  EXPECT_EQ(runner->count(), 2u);
  EXPECT_EQ((*ra)["sessionId"], (*rb)["sessionId"]);
  EXPECT_NE((*ra)["sessionId"], (*rc)["sessionId"]);
  EXPECT_EQ(owned_ids(h.acp->ownership, "main:dev").size(), 1u);
  std::lock_guard lock(h.acp->creation_locks->mutex);
  // The lock of a key is dropped once its last creation is done; otherwise the map would grow with
  // every key ever used.
  EXPECT_TRUE(h.acp->creation_locks->value.empty());
}

TEST(SessionCreation, ReplacedEntriesAreShutDown) {
  SessionHarness h;
  // A closed entry is replaced silently; a failed launch leaves it.
  {
    auto closed = insert_fake(h, "main:closed");
    // Closes the channel while the registry still holds the entry, so the next creation finds a
    // handle that can take no commands.
    closed.reset();  // its session thread is gone
    auto runner = std::make_shared<FakeRunner>();
    runner->fail = "ACP runner thread exited before init";
    ::testing::internal::CaptureStderr();
    auto failed = init(h, runner, {.key = "closed"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "ACP runner thread exited before init");
    EXPECT_EQ(h.handle("main:closed").session_id, "id-main:closed");
    runner->fail.reset();
    ASSERT_TRUE(init(h, runner, {.key = "closed"}));
    // Still "sess-1", because the failed launch was not counted.
    EXPECT_EQ(h.handle("main:closed").session_id, "sess-1");
  }
  // An entry that appeared while the launch ran is stopped, not leaked.
  {
    std::shared_ptr<Inbox> intruder;
    auto runner = std::make_shared<FakeRunner>();
    // The entry appears after the creation looked at the registry and before it stores its own
    // handle. The lambda's captures live in the closure and not in the coroutine's frame; `during`
    // keeps the closure alive for as long as the launch runs.
    runner->during = [&]() -> asio::awaitable<void> {
      intruder = insert_fake(h, "main:race");
      co_return;
    };
    ASSERT_TRUE(init(h, runner, {.key = "race"}));
    EXPECT_EQ(h.handle("main:race").session_id, "sess-1");
    ASSERT_TRUE(intruder);
    EXPECT_TRUE(intruder->got_shutdown());
  }
}

// A window session's backlog stays while the session lives and for a while
// after it ended, however it ended, then goes; a prompt that reached the
// session is told to the window's resume.
TEST(SessionCreation, AnEndedSessionsBacklogGoesAfterAWhile) {
  SessionHarness h;
  h.acp->keeps_backlogs = true;
  // Short, so the test need not wait long for the backlog of the ended session to go.
  h.acp->ended_backlog_keep = std::chrono::milliseconds(100);
  auto runner = std::make_shared<FakeRunner>();
  ASSERT_TRUE(init(h, runner, {.key = "ends"}));
  ASSERT_TRUE(init(h, runner, {.key = "lives"}));
  auto kept = [&](const std::string& key) {
    std::lock_guard lock(h.acp->backlogs->mutex);
    return h.acp->backlogs->value.contains(key);
  };
  ASSERT_TRUE(kept("main:ends") && kept("main:lives"));

  // No prompt has been sent yet, so the resume reports 0; the same call after the answered prompt
  // reports 1.
  EXPECT_EQ(h.await(acp_resume_impl(*h.acp, "main:lives", 1))->kept.prompted, 0u);
  // Must run on its own: the prompt finishes only when the test, acting as the session thread,
  // answers the command below.
  auto prompting = asio::co_spawn(h.executor(), acp_send_prompt_impl(*h.acp, {"main:lives", "hi"}),
                                  asio::use_future);
  // "lives" was launched second, so its commands arrive in the inbox at index 1.
  auto cmd = h.await(runner->at(1).inbox->rx.async_recv());
  ASSERT_TRUE(cmd && std::holds_alternative<AcpCmdPrompt>(*cmd));
  std::move(std::get<AcpCmdPrompt>(*cmd).reply).send(VoidResult{});
  ASSERT_TRUE(prompting.get());
  EXPECT_EQ(h.await(acp_resume_impl(*h.acp, "main:lives", 1))->kept.prompted, 1u);

  // The agent of "ends" ends on its own: no shutdown names it.
  const base::EventSink& ends = runner->at(0).inputs.sink;
  ends.emit_json("acp:message-chunk",
                 nlohmann::ordered_json{{"sessionKey", "main:ends"}, {"text", "bye"}});
  ends.emit_json("acp:disconnected", nlohmann::ordered_json("main:ends"));
  // Polls for up to 6000 times 10 ms, one minute, so a slow machine does not fail the test.
  // Usually it ends soon after the 100 ms set above.
  for (int i = 0; i < 6000 && kept("main:ends"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(kept("main:ends"));
  EXPECT_TRUE(kept("main:lives"));
}

// ---- registry rules of the other bodies, on stand-in sessions ----

// The "acp:agent-error" events sent so far, by session key.
std::map<std::string, std::string> agent_errors(SessionHarness& h) {
  std::map<std::string, std::string> errors;
  // Takes every waiting event off the listener, also those of other names, so a second call sees
  // only what came later. Two errors for one key leave just the last message.
  while (auto event = h.listener.try_recv()) {
    auto* e = std::get_if<base::DaemonEvent>(&*event);
    if (e && e->name == "acp:agent-error")
      errors[e->payload.value("sessionKey", "")] = e->payload.value("message", "");
  }
  return errors;
}

constexpr std::string_view kNotSaved =
    "This chat was not saved as this window's and cannot be reopened after a restart: ";

// The record of a new chat cannot be saved (a folder stands where its lock
// file goes): the chat runs, and the page is told that it was not saved.
TEST(SessionCreation, AChatWhoseOwnershipWasNotSavedIsReportedAsSuch) {
  SessionHarness h;
  const std::filesystem::path config = h.home.path() / ".velkor_drom";
  // A directory at the lock file's path makes opening it for writing fail with "Is a directory",
  // also for a user whom file permissions would not stop.
  std::filesystem::create_directories(config / ".session_ownership.json.lock");
  auto runner = std::make_shared<FakeRunner>();
  auto created = init(h, runner, {.key = "dev", .cwd = "/a"});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["sessionId"], "sess-1");
  // The whole map is compared, so an extra error for another key would fail the test as well.
  EXPECT_EQ(
      agent_errors(h),
      (std::map<std::string, std::string>{
          {"main:dev",
           std::string(kNotSaved) + "Could not write " +
               (config / "session_ownership.json").string() + ": could not open its lock file " +
               (config / ".session_ownership.json.lock").string() + ": Is a directory"}}));
  // Without its lock the record is not written at all, not even in part.
  EXPECT_FALSE(std::filesystem::exists(config / "session_ownership.json"));
}

// While another process holds the record's lock, chats started at once (more
// than the runtime has threads) wait for it on timers: other work on the
// runtime goes on. Past the wait each chat is told it was not saved.
TEST(SessionCreation, ARecordWaitingForAnotherProcessHoldsNoThread) {
  SessionHarness h;  // two runtime threads
  const std::filesystem::path config = h.home.path() / ".velkor_drom";
  std::filesystem::create_directories(config);
  // Takes the lock before a chat starts and keeps it to the end of the test, so none of the four
  // records can be written.
  test::OtherLockHolder holder(config / ".session_ownership.json.lock");
  ASSERT_TRUE(holder.holds());
  auto runner = std::make_shared<FakeRunner>();
  std::vector<std::future<Result<json>>> chats;
  // Four chats against two threads: if waiting for the lock blocked a thread, two of them would be
  // enough to stop the runtime. The keys differ, so the chats do not wait for each other's
  // creation.
  for (int i = 0; i < 4; ++i) {
    auto task = initialize_acp_session(
        {"main", "chat" + std::to_string(i), {}, "/a", {}, {}, {}, {}, {}, {}, {}, {}}, *h.acp,
        h.sink, runner);
    chats.push_back(asio::co_spawn(h.executor(), std::move(task), asio::use_future));
  }
  while (runner->count() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // on to their records
  // A coroutine with nothing to wait for: it can return 7 only if a runtime thread is free to run
  // it. The 30 seconds bound the wait if none is.
  auto other = test::run_awaitable(
      h.executor(), []() -> asio::awaitable<int> { co_return 7; }(), std::chrono::seconds(30));
  EXPECT_EQ(other, 7);

  // Each future is ready once its chat has given up on the lock. The creation still succeeds; only
  // the record is lost.
  for (auto& chat : chats) {
    auto started = chat.get();
    ASSERT_TRUE(started) << started.error();
  }
  const std::string lock_kept = "Could not write " + (config / "session_ownership.json").string() +
                                ": process " + std::to_string(holder.pid()) + " holds its lock " +
                                (config / ".session_ownership.json.lock").string() +
                                " and has not let go; nothing was written";
  auto errors = agent_errors(h);
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& [key, message] : errors) EXPECT_EQ(message, std::string(kNotSaved) + lock_kept);
}

TEST(SessionBodies, AgentUpdateRemovesMatchingKeysOfEveryWindow) {
  // "main:dev::2" is compared as "dev::2" and goes, since "::" after the agent's name still counts
  // as that agent. "main:dev:2" is compared as "dev:2" and stays.
  SessionHarness h;
  // The part after the first ":" (the whole key without one) is compared.
  const Strings removed = {"main:dev", "main:dev::2", "other:dev", "dev"};
  // "dev::x" stays because its first ":" ends the window part, which leaves ":x" to compare.
  const Strings kept = {"main:dev:2",         "main:developer", "main:interactive-dev",
                        "workflow-e1-t1-dev", "devx",           "dev::x"};
  std::map<std::string, std::shared_ptr<Inbox>> inboxes;
  for (const auto& key : removed) inboxes[key] = insert_fake(h, key);
  for (const auto& key : kept) inboxes[key] = insert_fake(h, key);
  h.await(acp_on_agent_updated_impl(*h.acp, "dev"));
  for (const auto& key : removed) {
    EXPECT_FALSE(h.has_session(key)) << key;
    EXPECT_TRUE(inboxes[key]->got_shutdown()) << key;
  }
  for (const auto& key : kept) {
    EXPECT_TRUE(h.has_session(key)) << key;
    EXPECT_FALSE(inboxes[key]->got_shutdown()) << key;
  }
}

TEST(SessionBodies, ShutdownWaitsForRoomWithoutHoldingTheRegistry) {
  SessionHarness h;
  auto full = insert_fake(h, "main:full");
  auto other = insert_fake(h, "main:other");
  {
    // The sender is copied out while the entry exists, as the shutdown below removes it.
    auto tx = h.handle("main:full").cmd_tx;
    // Fills the channel to its last place, so that the Shutdown has to wait.
    for (std::size_t i = 0; i < kAcpCmdCapacity; ++i) {
      AcpCmd cancel = AcpCmdCancel{"x"};
      ASSERT_EQ(tx.try_send(std::move(cancel)), SendStatus::Sent);
    }
  }
  // Run on its own, because it cannot finish until the test makes room.
  auto shutting =
      asio::co_spawn(h.executor(), acp_shutdown_impl(*h.acp, "main:full"), asio::use_future);
  // The entry is gone at once and the registry stays usable meanwhile.
  while (h.has_session("main:full")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This call needs the registry too. It would hang if the shutdown held the registry's mutex
  // while waiting for room.
  EXPECT_TRUE(h.await(acp_is_active_impl(*h.acp, "main:other")).value());
  EXPECT_EQ(shutting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(full->rx.try_recv());  // room for one
  shutting.get();
  // Draining the inbox passes over the cancels still queued and finds the Shutdown behind them.
  EXPECT_TRUE(full->got_shutdown());
}

// The session thread's replies are given by the test.
TEST(SessionBodies, RepliesUpdateOnlyTheHandleTheyCameFrom) {
  SessionHarness h;
  json meta = empty_meta();
  meta["configOptions"] = json::array({"old"});
  auto first = insert_fake(h, "main:dev", meta);
  auto setting = asio::co_spawn(
      h.executor(), acp_set_config_impl(*h.acp, {"main:dev", "model", "m1"}), asio::use_future);
  // Once the command has arrived, the call has already picked the first handle. Replacing the
  // entry earlier could let it pick the second.
  auto cmd = h.await(first->rx.async_recv());
  ASSERT_TRUE(cmd && std::holds_alternative<AcpCmdSetConfigOption>(*cmd));
  // Meanwhile the key's session is re-created.
  auto second = insert_fake(h, "main:dev", meta);
  std::move(std::get<AcpCmdSetConfigOption>(*cmd).reply).send(json::array({"new"}));
  auto reply = setting.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json::array({"new"}));
  // The caller gets the answer "new", but the entry now under the key belongs to another session,
  // so its cached list stays "old".
  EXPECT_EQ(h.handle("main:dev").init_result["configOptions"], json::array({"old"}));

  // On the same handle the list is cached.
  auto again = asio::co_spawn(
      h.executor(), acp_set_config_impl(*h.acp, {"main:dev", "model", "m2"}), asio::use_future);
  auto cmd2 = h.await(second->rx.async_recv());
  ASSERT_TRUE(cmd2);
  std::move(std::get<AcpCmdSetConfigOption>(*cmd2).reply).send(json::array({"m2"}));
  ASSERT_TRUE(again.get());
  // Here the handle is unchanged between command and reply, so the answer replaces the cached
  // list.
  EXPECT_EQ(h.handle("main:dev").init_result["configOptions"], json::array({"m2"}));
}

TEST(SessionBodies, CommonErrors) {
  SessionHarness h;
  auto gone = insert_fake(h, "main:gone");
  gone.reset();
  auto dropping = insert_fake(h, "main:drops");
  // A stand-in thread that drops every reply unanswered.
  auto drain = asio::co_spawn(
      h.executor(),
      [](std::shared_ptr<Inbox> inbox) -> asio::awaitable<void> {
        // Each command is destroyed at the end of its round with its reply unsent, and the waiting
        // caller sees a dropped response. The Shutdown ends the loop. The inbox is a parameter and
        // not a capture, so it lives in the coroutine's frame after the temporary lambda is gone.
        while (auto cmd = co_await inbox->rx.async_recv()) {
          if (std::holds_alternative<AcpCmdShutdown>(*cmd)) break;
        }
      }(dropping),
      asio::use_future);
  struct Row {
    std::string key;
    // Prompt, mode, list and model calls share the first text. Load and find-latest word a dropped
    // reply without "channel", hence their own columns.
    std::string send_prompt, load, find_latest;
  };
  // "t" is the id the load calls below ask for, recorded as owned by the two keys that have a
  // handle.
  record_ownership(h.acp->ownership, "main:drops", "t");
  record_ownership(h.acp->ownership, "main:gone", "t");
  const std::vector<Row> rows = {
      {"main:none", "ACP not initialized", "ACP not initialized", "ACP not initialized"},
      {"main:gone", "ACP runner channel closed", "ACP runner channel closed",
       "ACP runner channel closed"},
      {"main:drops", "ACP runner dropped response channel", "ACP runner dropped response",
       "ACP runner dropped response"},
  };
  for (const auto& row : rows) {
    auto prompt = h.await(acp_send_prompt_impl(*h.acp, {row.key, "hi"}));
    // An unexpected success turns into an empty text, which matches no row, so the check fails
    // without reading an error that is not there.
    EXPECT_EQ(prompt ? "" : prompt.error(), row.send_prompt) << row.key;
    auto mode = h.await(acp_set_mode_impl(*h.acp, {row.key, "plan"}));
    EXPECT_EQ(mode ? "" : mode.error(), row.send_prompt) << row.key;
    auto list = h.await(acp_list_sessions_impl(*h.acp, {row.key, "/w"}));
    EXPECT_EQ(list ? "" : list.error(), row.send_prompt) << row.key;
    auto model = h.await(acp_set_session_model_impl(*h.acp, {row.key, "model", "m"}));
    EXPECT_EQ(model ? "" : model.error(), row.send_prompt) << row.key;
    auto load = h.await(acp_load_session_impl(*h.acp, h.sink, {row.key, "t", "/w"}));
    EXPECT_EQ(load ? "" : load.error(), row.load) << row.key;
    auto latest = h.await(acp_find_latest_session_impl(*h.acp, {row.key, "/w"}));
    EXPECT_EQ(latest ? "" : latest.error(), row.find_latest) << row.key;
    // Never an error, whatever the state.
    h.await(acp_cancel_impl(*h.acp, row.key));
    // "main:drops" is left out because its channel is open. For the other two keys, no entry and a
    // closed one both read as null.
    if (row.key != "main:drops") {
      EXPECT_EQ(h.await(acp_get_session_meta_impl(*h.acp, row.key)).value(), json(nullptr));
      EXPECT_EQ(h.await(acp_get_session_modes_impl(*h.acp, row.key)).value(), json(nullptr));
    }
  }
  EXPECT_FALSE(h.await(acp_is_active_impl(*h.acp, "main:gone")).value());
  EXPECT_TRUE(h.has_session("main:gone"));  // failures leave the registry alone
  // Ends the drain loop. Waiting for it afterwards makes sure the coroutine is done before the
  // harness it runs on is destroyed.
  h.await(acp_shutdown_impl(*h.acp, "main:drops"));
  drain.get();
}

}  // namespace
}  // namespace velkor::acp
