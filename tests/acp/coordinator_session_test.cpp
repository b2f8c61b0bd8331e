// The coordinator against real agent programs: a scripted agent replays the
// coordinator's canned answers and logs what it is sent, so the tests see
// the packets, the hand-offs and the cancels that really reached an agent.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../app/app_test_env.h"
#include "acp/coordinator_session.h"
#include "acp/routing.h"
#include "acp/runner.h"
#include "base/daemon_events.h"
#include "model/usage.h"
#include "support/temp_dir.h"
#include "support/test_agents.h"

namespace velkor::acp {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// ASSERT_* for a coroutine body: records the failure and ends the body.
#define CO_ASSERT(condition, message)                                  \
  do {                                                                 \
    if (!(condition)) {                                                \
      ADD_FAILURE() << "assertion failed: " #condition " " << message; \
      co_return;                                                       \
    }                                                                  \
  } while (0)

// Suspends for 20 ms on the calling coroutine's own executor. The polling loops below await this
// between checks, so the sessions they wait for can run; a loop that never suspended would keep
// its thread busy.
asio::awaitable<void> pause_briefly() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
}

// A project folder, a private HOME, and the scripted agent installed on PATH
// under the default agent's name, answering from `answers` and logging to
// `log`.
struct Window {
  test::TempHome home;
  test::TempDir bin;
  test::TempDir project;
  test::ScopedEnv env;
  // Declared before `listener`, whose initializer subscribes to it: members are built in
  // declaration order. Because the subscription exists from the start, a test can run its steps
  // first and read the events they sent afterwards.
  base::DaemonEventBroadcast events{10000};
  BroadcastReceiver<base::DaemonEvent> listener = events.subscribe();
  // Held in an optional so that it is built in the constructor body, not with the members. `state`
  // points into this storage, so a Window has to stay at the address where it was built.
  std::optional<AcpState> state_storage;
  AcpState* state = nullptr;

  Window() {
    test::write_agent_program(bin / "claude-agent-acp",
                              test::scripted_agent("coordinator_agent.mjs"));
    env.prepend_path(bin.path());
    env.set("COORDINATOR_ANSWERS", (bin / "answers.json").string());
    env.set("COORDINATOR_LOG", (bin / "log.jsonl").string());
    answers({"ok"});
    // After HOME is set: the registry loads its ownership file from there.
    state_storage.emplace();
    state = &*state_storage;
  }

  std::string cwd() const { return project.path().string(); }
  base::EventSink sink() { return base::EventSink::daemon(events); }

  // Replaces the whole answer file. A running coordinator picks up the new list, which lets a test
  // change the answers between steps without a restart. Entries are plain strings or objects such
  // as {"hang": true}, {"fail": ...} or {"text": ..., "delayMs": 300}, and several entries answer
  // successive turns.
  void answers(const std::vector<json>& list) {
    test::write_text_file(bin / "answers.json", json(list).dump());
  }

  // Writes the record that routing reads about a finished agent. The file name joins window and
  // agent with an underscore, while the session key uses a colon: agent dev of window main is
  // "main_dev" here and "main:dev" in the registry.
  void last_turn(const std::string& file, const json& document) {
    test::write_text_file(project / ".claude" / "last_turn" / (file + ".json"), document.dump());
  }
  // Removing a file that does not exist is no error, so this can be called whether or not an
  // earlier step wrote a record.
  void no_last_turn(const std::string& file) {
    std::filesystem::remove(project / ".claude" / "last_turn" / (file + ".json"));
  }

  // Reads the log from the start on each call. A log that does not exist yet gives an empty list,
  // so callers can poll before any agent has written. All agents of the window append to the same
  // file; entries are told apart by session id.
  std::vector<json> log() const {
    std::vector<json> out;
    std::ifstream in(bin / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> log_of(const std::string& event) const {
    std::vector<json> out;
    for (json& entry : log()) {
      if (entry["event"] == event) out.push_back(std::move(entry));
    }
    return out;
  }
  // The text of the newest prompt of any session, not just the coordinator's. At least one prompt
  // must have been logged, since back() needs a non-empty list. It is the coordinator's packet as
  // long as no other agent was prompted after it.
  std::string last_packet() const { return log_of("prompt").back()["text"]; }

  // Returns a copy made under the lock, so the caller can await on its channel without holding the
  // registry mutex, and can still use it after the registry entry has been replaced or removed.
  std::optional<AcpHandle> handle(const std::string& key) const {
    std::lock_guard lock(state->sessions->mutex);
    auto it = state->sessions->value.find(key);
    if (it == state->sessions->value.end()) return std::nullopt;
    return it->second;
  }

  // An agent session of the window, registered as session creation would.
  asio::awaitable<AcpHandle> add_session(std::string key) {
    AcpRunnerInputs in{.sink = sink(),
                       .stream_tx = state->stream_tx,
                       .cwd = cwd(),
                       .model = std::nullopt,
                       .system_prompt = std::nullopt,
                       .allowed_tools = {},
                       .auto_approve_tools = {},
                       .session_key = key,
                       .pending_permissions = state->pending_permissions,
                       .system_prompt_mode = std::nullopt,
                       .bin_name = std::nullopt,
                       .provider = std::nullopt,
                       .web_search = std::nullopt,
                       .child_pids = state->child_pids,
                       .usage_map = nullptr,
                       .timing = {}};
    auto launching = spawn_acp_runner(std::move(in));
    auto spawned = co_await std::move(launching);
    EXPECT_TRUE(spawned) << spawned.error();
    AcpHandle h{spawned->cmd_tx,
                spawned->session_id,
                spawned->init_result,
                spawned->turn_data,
                cwd(),
                std::nullopt,
                std::nullopt,
                spawned->pid,
                spawned->can_resume,
                next_handle_generation()};
    // The lock is taken only after the last co_await. Holding a std::mutex across a suspension
    // could block other coroutines of the same thread, or unlock it on another thread.
    std::lock_guard lock(state->sessions->mutex);
    state->sessions->value.insert_or_assign(key, h);
    co_return h;
  }

  // A registered session whose thread has gone.
  void add_closed_session(const std::string& key) {
    // `rx` is a local and dies on return, while the handle in the registry keeps `tx`. What
    // remains is an entry that can be found but whose channel has no receiver, which routing
    // reports as an ended session or a closed coordinator channel, unlike a key that is absent.
    auto [tx, rx] = make_channel<AcpCmd>(kAcpCmdCapacity);
    AcpHandle h{
        tx,           "gone", json::object(), make_shared_locked<TurnData>(), cwd(), std::nullopt,
        std::nullopt, 0,      false,          next_handle_generation()};
    std::lock_guard lock(state->sessions->mutex);
    state->sessions->value.insert_or_assign(key, h);
  }

  // Starts the window's coordinator with the two optional settings unset, which launches the
  // scripted agent. The label picks the registry key, \"main\" giving \"main:co-ordinator\", so
  // tests that need two coordinators use two labels.
  asio::awaitable<void> init(std::string window = "main") {
    auto starting =
        acp_init_coordinator_impl(*state, sink(), {window, cwd(), std::nullopt, std::nullopt});
    VoidResult started = co_await std::move(starting);
    EXPECT_TRUE(started) << started.error();
  }

  // The parameters are taken by value because the coroutine does not start until it is awaited. A
  // caller may build the awaitable in one statement and await it in a later one, when the
  // temporaries it passed, such as strings made from literals, are already gone.
  asio::awaitable<Result<json>> route(std::string completed, std::string intent,
                                      std::vector<json> agents, bool auto_accept = false,
                                      std::string window = "main") {
    auto routing =
        acp_route_next_impl(*state, {window, completed, intent, std::move(agents), auto_accept});
    Result<json> decision = co_await std::move(routing);
    co_return decision;
  }

  // Waits until the agent log has an entry that `match` accepts.
  asio::awaitable<json> wait_for_log(std::function<bool(const json&)> match) {
    // Rereads the log until an entry matches and returns the first match in log order; it has no
    // limit of its own. `match` is by value because callers pass a temporary lambda and await in a
    // later statement; a reference would then point to a destroyed function object.
    for (;;) {
      for (json& entry : log()) {
        if (match(entry)) co_return entry;
      }
      co_await pause_briefly();
    }
  }
};

// The names are the ids' longer or capitalised forms, and decisions are expected to carry the id:
// the answer \"Tester\" must come out as \"tester\". Other tests list agents as bare strings,
// json(\"tester\"), which routing accepts as well.
const std::vector<json> kTeam = {{{"id", "dev"}, {"name", "Developer"}},
                                 {{"id", "tester"}, {"name", "Tester"}},
                                 {{"id", "reviewer"}, {"name", "Reviewer"}}};

TEST(CoordinatorSession, StartsFromTheBuiltInDefinitionOnceWhileAlive) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    // Blank and empty settings count as not given: the three spaces must not be taken for a
    // program name. The default agent is launched, and the stored handle has no bin_name.
    auto starting = acp_init_coordinator_impl(
        *w.state, w.sink(), {"main", w.cwd(), std::string("   "), std::string("")});
    VoidResult started = co_await std::move(starting);
    CO_ASSERT(started, started.error());
    auto first = w.handle("main:co-ordinator");
    CO_ASSERT(first, "");
    EXPECT_EQ(first->cwd, w.cwd());
    EXPECT_EQ(first->bin_name, std::nullopt);
    EXPECT_EQ(first->provider, std::nullopt);
    auto created = w.log_of("new");
    CO_ASSERT((created.size()) == (1u), "");
    const std::string prompt = created[0]["meta"]["systemPrompt"];
    EXPECT_TRUE(prompt.starts_with("You are the Coordinator")) << prompt;
    EXPECT_NE(prompt.find("One line. One token."), std::string::npos);
    EXPECT_EQ(owned_ids(w.state->ownership, "main:co-ordinator"),
              std::set<std::string>{first->session_id});

    // Alive: a second start launches nothing, whatever it asks for.
    test::TempDir elsewhere;
    auto restarting = acp_init_coordinator_impl(
        *w.state, w.sink(),
        {"main", elsewhere.path().string(), std::string("x"), std::string("m")});
    started = co_await std::move(restarting);
    EXPECT_TRUE(started);
    EXPECT_EQ(w.log_of("new").size(), 1u);
    EXPECT_EQ(w.handle("main:co-ordinator")->session_id, first->session_id);

    // Its thread gone: the next start launches anew and replaces the handle.
    AcpCmd shutdown = AcpCmdShutdown{};
    // Sending only queues the shutdown. The loop after it waits for the channel to close, because
    // a start made before that would still find the coordinator alive and launch nothing, leaving
    // the same session id in place.
    co_await first->cmd_tx.async_send(std::move(shutdown));
    while (!first->cmd_tx.is_closed()) co_await pause_briefly();
    // init is a coroutine, so this call only prepares it; the launch happens at the co_await on
    // the next line. The awaitable is moved there because asio awaitables cannot be copied.
    auto op1 = w.init();
    co_await std::move(op1);
    auto second = w.handle("main:co-ordinator");
    EXPECT_NE(second->session_id, first->session_id);
    EXPECT_EQ(w.log_of("new").size(), 2u);
    // Ownership adds up over restarts: the ended session's id stays recorded under the
    // coordinator's key next to the new one, although the registry holds only the new handle.
    EXPECT_EQ(owned_ids(w.state->ownership, "main:co-ordinator"),
              (std::set<std::string>{first->session_id, second->session_id}));

    // A launch that fails stores nothing.
    auto failing = acp_init_coordinator_impl(
        *w.state, w.sink(), {"other", w.cwd(), std::string("no-such-agent-here"), std::nullopt});
    VoidResult failed = co_await std::move(failing);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(w.handle("other:co-ordinator"));
  });
}

TEST(CoordinatorSession, ProjectDefinitionReplacesTheBuiltInOne) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::TempDir with_prompt;
  test::TempDir without_prompt;
  // Two projects that differ in one point: this file has front matter and a body, the second has
  // front matter only. Together they show that the prompt and the tool list are taken from the
  // file independently of each other.
  test::write_text_file(with_prompt / ".claude" / "agents" / "co-ordinator.md",
                        "---\nname: co-ordinator\nallowed_tools:\n  - Read\n---\n\n"
                        "Route like a project coordinator.\n");
  test::write_text_file(without_prompt / ".claude" / "agents" / "co-ordinator.md",
                        "---\nallowed_tools:\n  - Grep\n---\n");
  test::run_awaitable([&]() -> asio::awaitable<void> {
    // Each project gets its own window label. With one label for both, the first coordinator would
    // still be alive at the second start, which would then launch nothing, and the log would hold
    // one session instead of two.
    for (const auto* dir : {&with_prompt, &without_prompt}) {
      const std::string window = dir == &with_prompt ? "a" : "b";
      auto starting = acp_init_coordinator_impl(
          *w.state, w.sink(), {window, dir->path().string(), std::nullopt, std::nullopt});
      VoidResult started = co_await std::move(starting);
      CO_ASSERT(started, started.error());
    }
    auto created = w.log_of("new");
    CO_ASSERT((created.size()) == (2u), "");
    // Keyed by working folder, so the checks do not depend on the order of the log. A folder
    // missing from the log yields an empty prompt here, which fails the checks below rather than
    // throwing.
    std::map<std::string, std::string> prompts;
    for (const json& entry : created) prompts[entry["cwd"]] = entry["meta"]["systemPrompt"];
    const std::string own = prompts[with_prompt.path().string()];
    EXPECT_TRUE(own.starts_with("Route like a project coordinator.")) << own;
    EXPECT_NE(own.find("- Available tools: Read\n"), std::string::npos) << own;
    // No prompt of its own: the built-in body, with the file's tools.
    const std::string fallback = prompts[without_prompt.path().string()];
    EXPECT_TRUE(fallback.starts_with("You are the Coordinator")) << fallback;
    EXPECT_NE(fallback.find("- Available tools: Grep\n"), std::string::npos);
  });
}

// A project whose coordinator file is a link (to a key, say): the link is
// not followed; the coordinator starts from the built-in definition.
TEST(CoordinatorSession, ALinkedProjectDefinitionIsNotFollowed) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::TempDir project;
  test::TempDir outside;
  test::write_text_file(outside / "id_secret", "PRIVATE KEY MATERIAL\n");
  // The folders are made by hand because create_symlink does not create missing parent
  // directories.
  std::filesystem::create_directories(project / ".claude" / "agents");
  std::filesystem::create_symlink(outside / "id_secret",
                                  project / ".claude" / "agents" / "co-ordinator.md");
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto starting = acp_init_coordinator_impl(
        *w.state, w.sink(), {"main", project.path().string(), std::nullopt, std::nullopt});
    VoidResult started = co_await std::move(starting);
    CO_ASSERT(started, started.error());
    auto created = w.log_of("new");
    CO_ASSERT((created.size()) == (1u), "");
    const std::string prompt = created[0]["meta"]["systemPrompt"];
    EXPECT_TRUE(prompt.starts_with("You are the Coordinator")) << prompt;
    EXPECT_EQ(prompt.find("PRIVATE KEY"), std::string::npos) << prompt;
  });
}

TEST(CoordinatorSession, StopCancelsOnlyThisWindowAndEndsItsCoordinator) {
  REQUIRE_NODE_AGENTS();
  Window w;
  // Set before any session is prompted, so each agent leaves its turn open until something cancels
  // it. That makes a cancelled turn distinguishable from an untouched one.
  w.answers({json{{"hang", true}}});
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto op2 = w.init();
    co_await std::move(op2);
    auto op3 = w.add_session("main:dev");
    AcpHandle main_dev = co_await std::move(op3);
    auto op4 = w.add_session("other:dev");
    AcpHandle other_dev = co_await std::move(op4);
    // A workflow session's key carries no window label in front, so a stop for window \"main\"
    // must pass it by, just as it passes by \"other:dev\".
    auto op5 = w.add_session("workflow-e1-t1-dev");
    AcpHandle workflow = co_await std::move(op5);
    {
      std::lock_guard lock(w.state->handoff_memory->mutex);
      w.state->handoff_memory->value["main"] = {"dev"};
      w.state->handoff_memory->value["other"] = {"dev"};
    }
    {
      std::lock_guard lock(w.state->original_intents->mutex);
      w.state->original_intents->value["main"] = "request";
    }
    // A running turn in each session.
    std::map<std::string, OneshotReceiver<VoidResult>> turns;
    // Each prompt carries the sending half of a one-shot channel and `turns` keeps the receiving
    // half, which gets a value when the turn ends. The map's \"workflow\" is only a label for this
    // test, not the registry key. The loop below then waits for three logged prompts, so that the
    // stop meets turns that have really begun.
    for (const auto& [key, h] : std::map<std::string, AcpHandle>{
             {"main:dev", main_dev}, {"other:dev", other_dev}, {"workflow", workflow}}) {
      auto [tx, rx] = make_oneshot<VoidResult>();
      AcpCmd prompt = AcpCmdPrompt{h.session_id, "work", std::move(tx)};
      co_await h.cmd_tx.async_send(std::move(prompt));
      turns.emplace(key, std::move(rx));
    }
    while (w.log_of("prompt").size() < 3) co_await pause_briefly();

    auto op6 = acp_stop_orchestration_impl(*w.state, w.sink(), "main");
    co_await std::move(op6);

    // This returns only once the turn has ended, so it also waits for the cancel to take effect.
    // The outer Result says that a reply was delivered; the inner one, the turn's own outcome, is
    // left unchecked.
    Result<VoidResult> cancelled_turn = co_await turns.at("main:dev").recv();
    EXPECT_TRUE(cancelled_turn);  // cancelled, so it ended
    EXPECT_FALSE(w.handle("main:co-ordinator"));
    EXPECT_TRUE(w.handle("main:dev"));  // stays, reusable
    {
      std::lock_guard lock(w.state->handoff_memory->mutex);
      EXPECT_FALSE(w.state->handoff_memory->value.contains("main"));
      EXPECT_TRUE(w.state->handoff_memory->value.contains("other"));
    }
    {
      std::lock_guard lock(w.state->original_intents->mutex);
      EXPECT_FALSE(w.state->original_intents->value.contains("main"));
    }
    bool done_event = false;
    // Drains what has been broadcast so far without waiting. Session events are mixed in, so
    // anything other than \"interactive:done\" is skipped, and its payload must name the stopped
    // window and nothing else.
    while (auto event = w.listener.try_recv()) {
      if (auto* e = std::get_if<base::DaemonEvent>(&*event); e && e->name == "interactive:done") {
        EXPECT_EQ(e->payload, json({{"windowLabel", "main"}}));
        done_event = true;
      }
    }
    EXPECT_TRUE(done_event);

    // A cancel sent by the stop would reach the other sessions' agents before
    // a later request (a prompt would wait for the open turn); after that
    // request's answer, their turns must still run.
    for (const AcpHandle* h : {&other_dev, &workflow}) {
      auto [tx, rx] = make_oneshot<VoidResult>();
      AcpCmd ping = AcpCmdSetModel{h->session_id, "m", std::move(tx)};
      co_await h->cmd_tx.async_send(std::move(ping));
      Result<VoidResult> pong = co_await rx.recv();
      EXPECT_TRUE(pong);
    }
    // An empty receiver means that the turn has not ended. The log check that follows covers the
    // other side: no cancel for these sessions was seen by their agents.
    EXPECT_FALSE(turns.at("other:dev").try_recv());
    EXPECT_FALSE(turns.at("workflow").try_recv());
    std::set<std::string> cancelled;
    for (const json& entry : w.log_of("cancel")) cancelled.insert(entry["sessionId"]);
    EXPECT_TRUE(cancelled.contains(main_dev.session_id));
    EXPECT_FALSE(cancelled.contains(other_dev.session_id));
    EXPECT_FALSE(cancelled.contains(workflow.session_id));

    // The cancel goes before the shutdown because two of these turns are still hanging at this
    // point; each session is then told to end so that no agent is left running behind the test.
    for (const AcpHandle* h : {&main_dev, &other_dev, &workflow}) {
      AcpCmd cancel = AcpCmdCancel{h->session_id};
      co_await h->cmd_tx.async_send(std::move(cancel));
      AcpCmd shutdown = AcpCmdShutdown{};
      co_await h->cmd_tx.async_send(std::move(shutdown));
    }
    // Nothing to stop is no failure either.
    auto op7 = acp_stop_orchestration_impl(*w.state, w.sink(), "empty");
    co_await std::move(op7);
    auto op8 = acp_reset_orchestration_impl(*w.state, "empty");
    co_await std::move(op8);
  });
}

TEST(Routing, DecisionTable) {
  REQUIRE_NODE_AGENTS();
  Window w;
  struct Row {
    std::string answer;
    // True removes the finished agent's turn record, false writes one with some output. It matters
    // when the coordinator picks the agent that has just finished: \"NEXT_AGENT: dev\" after dev
    // is a pause if the turn was empty and a normal hand-off if it was not.
    bool empty_turn;
    json decision;  // "message": true stands for any hand-off text
    std::string completed = "dev";
    std::vector<json> agents = kTeam;
  };
  // Only the coordinator is registered in this test, so an agent picked from free prose has no
  // session to send to and comes back with this reason. An agent named with NEXT_AGENT gets a
  // message without the autoSent and reason fields.
  const json not_sent = {
      {"autoSent", false}, {"reason", "Agent session not initialized"}, {"message", true}};
  // `rest` is taken by value, so adding the action and id here leaves the shared constants
  // `message` and `not_sent` unchanged for the other rows.
  auto next = [](const std::string& id, json rest) {
    rest["action"] = "next";
    rest["agentId"] = id;
    return rest;
  };
  const json done = {{"action", "done"}};
  const json message = {{"message", true}};
  auto pause = [](const std::string& q) { return json{{"action", "pause"}, {"question", q}}; };
  auto unknown = [](const std::string& raw) { return json{{"action", "unknown"}, {"raw", raw}}; };
  const std::string loop =
      "dev completed without producing any output and the coordinator wants to run it again. ";
  // The rows fix the order of the rules. NEXT_AGENT with a listed id wins over a PAUSE line; with
  // an unlisted id such as qa, the PAUSE line decides. Case and outer spaces do not matter for the
  // marker, but \"done.\" with its full stop is not DONE. Of several PAUSE lines the last one
  // counts, and its question stops at the line end, so \"PAUSE: Which database?\\r\\nDetails
  // follow\" gives \"Which database?\". With the mixed-case \"Pause:\" the whole answer becomes
  // the question.
  const std::vector<Row> rows = {
      {"NEXT_AGENT: DONE", false, done},
      {"  next_agent:   Done  ", true, done},
      {"NEXT_AGENT: done.", false, unknown("NEXT_AGENT: done.")},
      {"Next_Agent: Tester", true, next("tester", message)},
      {"NEXT_AGENT: dev", true,
       pause(loop + "Something is blocking progress \u2014 please clarify the task or pick a "
                    "different agent.")},
      {"NEXT_AGENT: dev", false, next("dev", message)},
      {"NEXT_AGENT: dev", true, next("dev", message), "DEV"},  // no loop in another case
      {"NEXT_AGENT: tester\nPAUSE: wait", false, next("tester", message)},
      {"NEXT_AGENT: qa\nPAUSE: wait", false, pause("wait")},
      {"PAUSE: Which database?\r\nDetails follow", false, pause("Which database?")},
      {"Thinking\nPAUSE: first\nPAUSE: second", false, pause("second")},
      {"Pause: need the API base", false, pause("Pause: need the API base")},
      {"text ending in PAUSE:", false, pause("")},
      {"I think the tester should go next", false, next("tester", not_sent)},
      {"dev once more", true, pause(loop + "Please clarify the task or pick a different agent.")},
      {"Let me think about it\nreviewer", false, next("reviewer", not_sent)},
      // Ids are named as whole words, the longest where they overlap; two
      // different ids named leave the choice to the user.
      {"The devops agent should deploy this.", false,
       unknown("The devops agent should deploy this.")},
      {"Looks good to me. Hand it to rust next.",
       false,
       next("rust", not_sent),
       "dev",
       {json("go"), json("rust")}},
      {"agent-ab, your turn",
       false,
       next("agent-ab", not_sent),
       "dev",
       {json("agent-a"), json("agent-ab")}},
      {"code review by agent-a",
       false,
       next("agent-a", not_sent),
       "dev",
       {json("agent-a"), json("agent-ab")}},
      {"Tester: done. Reviewer next?", false, unknown("Tester: done. Reviewer next?")},
      {"NEXT_AGENTS: tester, reviewer", false, unknown("NEXT_AGENTS: tester, reviewer")},
      {"tester after dev", true, unknown("tester after dev")},
      {"Let me think\ntester or reviewer", false, unknown("Let me think\ntester or reviewer")},
      {"The tester; the tester!", false, next("tester", not_sent)},
      {"", false, unknown("")},
      {"anything at all", false, unknown("anything at all"), "dev", {json(""), json("qa")}},
      {"NEXT_AGENT: qa", false, unknown("NEXT_AGENT: qa"), "dev", {}},
      {"PAUSE: nobody listed", false, pause("nobody listed"), "dev", {}},
  };
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto op9 = w.init();
    co_await std::move(op9);
    for (const Row& row : rows) {
      SCOPED_TRACE("answer: " + row.answer + (row.empty_turn ? " (empty turn)" : ""));
      const std::string file = "main_" + row.completed;
      // All rows share one window and one coordinator, so the record left by an earlier row has to
      // be removed or overwritten before each step.
      if (row.empty_turn) {
        w.no_last_turn(file);
      } else {
        w.last_turn(file, {{"assistantMessage", "did some work"}});
      }
      w.answers({row.answer});
      auto op10 = w.route(row.completed, "the request", row.agents);
      Result<json> decision = co_await std::move(op10);
      CO_ASSERT(decision, decision.error());
      json got = *decision;
      // Hand-off text varies from row to row, since the window remembers whom it has briefed. So
      // it is only checked to be a string and then replaced by true; the comparison below still
      // catches a missing, extra or wrong field.
      if (row.decision.value("message", false)) {
        CO_ASSERT(got.contains("message") && got["message"].is_string(), got.dump());
        got["message"] = true;
      }
      EXPECT_EQ(got, row.decision);
    }
  });
}

TEST(Routing, IntentIsRememberedUntilAnAgentIsBriefed) {
  REQUIRE_NODE_AGENTS();
  Window w;
  const std::vector<json> only_tester = {json("tester")};
  auto intent_line = [](const std::string& packet) {
    // 17 is the length of the label \"ORIGINAL_INTENT: \" including its space. For the line
    // \"ORIGINAL_INTENT: Build Y\" this returns \"Build Y\", everything up to the line break.
    auto from = packet.find("ORIGINAL_INTENT: ") + 17;
    return packet.substr(from, packet.find('\n', from) - from);
  };
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto op11 = w.init();
    co_await std::move(op11);
    w.answers({"PAUSE: not yet"});
    auto op12 = w.route("dev", "  Build X  ", only_tester);
    Result<json> step1 = co_await std::move(op12);
    EXPECT_TRUE(step1) << step1.error();
    // No turn record exists for dev yet, hence the unknown status, the (none) lists and the empty
    // final message. The intent is trimmed for the packet, from \"  Build X  \" to \"Build X\",
    // though the store keeps it as given, as the next step shows.
    const std::string packet = w.last_packet();
    EXPECT_TRUE(packet.starts_with(
        "== CONTEXT PACKET ==\nORIGINAL_INTENT: Build X\nLAST_AGENT: dev\nAVAILABLE_AGENTS:\n"
        "  - tester\nLAST_OUTPUT_SUMMARY:\nSTATUS: unknown\nFILES_MODIFIED: (none)\n"
        "PLAN_ENTRIES: (none)\nFINAL_MESSAGE:\n\n== END CONTEXT PACKET ==\n\nDECIDE:\n"))
        << packet;
    EXPECT_TRUE(packet.ends_with("\nNEXT_AGENT: done"));

    // Nobody briefed yet: a new intent replaces the stored one, untrimmed.
    auto op13 = w.route("dev", " Build Y ", only_tester);
    Result<json> step2 = co_await std::move(op13);
    EXPECT_TRUE(step2) << step2.error();
    {
      std::lock_guard lock(w.state->original_intents->mutex);
      EXPECT_EQ(w.state->original_intents->value["main"], " Build Y ");
    }
    w.answers({"NEXT_AGENT: tester"});
    // An empty intent falls back to the stored one. This step also briefs the tester: a NEXT_AGENT
    // answer counts as a briefing although the text is only returned, which is why the next intent
    // is no longer stored.
    auto op14 = w.route("dev", "", only_tester);
    Result<json> briefed = co_await std::move(op14);
    EXPECT_EQ(intent_line(w.last_packet()), "Build Y");
    CO_ASSERT(briefed, "");
    EXPECT_TRUE(briefed->at("message").get<std::string>().ends_with("Original request: Build Y"));

    // Once an agent is briefed, a different intent is used but not stored.
    auto op15 = w.route("tester", "Something else", only_tester);
    Result<json> step3 = co_await std::move(op15);
    EXPECT_TRUE(step3) << step3.error();
    EXPECT_EQ(intent_line(w.last_packet()), "Something else");
    auto op16 = w.route("tester", "", only_tester);
    Result<json> step4 = co_await std::move(op16);
    EXPECT_TRUE(step4) << step4.error();
    EXPECT_EQ(intent_line(w.last_packet()), "Build Y");

    // Nothing stored and no intent: the user message of the last turn, with
    // nested hand-offs unwrapped to the innermost request.
    auto op17 = acp_reset_orchestration_impl(*w.state, "main");
    co_await std::move(op17);
    const std::string handoff = "Context from previous agent (a):\nSTATUS: x\n\nOriginal request: ";
    // The hand-off prefix is put on twice, so removing a single layer would leave text that still
    // starts with \"Context from previous agent\". Only repeated unwrapping reaches \"the real
    // request\". The single space passed as intent below counts as none.
    w.last_turn("main_dev", {{"userMessage", handoff + handoff + "the real request"}});
    auto op18 = w.route("dev", " ", only_tester);
    Result<json> step5 = co_await std::move(op18);
    EXPECT_TRUE(step5) << step5.error();
    EXPECT_EQ(intent_line(w.last_packet()), "the real request");
  });
}

TEST(Routing, AutoSendReachesTheNextAgentsSession) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto op19 = w.init();
    co_await std::move(op19);
    auto op20 = w.add_session("main:tester");
    AcpHandle tester = co_await std::move(op20);
    w.last_turn("main_dev", {{"status", "completed"}, {"assistantMessage", "Implemented it."}});

    // The decision is the same with and without auto_accept, and both rounds deliver. They differ
    // in what the tester receives: the full briefing with the request on first contact, then only
    // an update.
    for (bool auto_accept : {false, true}) {
      w.answers({"I think the tester should go next"});
      auto op21 = w.route("dev", "Ship it", kTeam, auto_accept);
      Result<json> decision = co_await std::move(op21);
      CO_ASSERT(decision, decision.error());
      EXPECT_EQ(*decision, json({{"action", "next"}, {"agentId", "tester"}, {"autoSent", true}}));
    }
    // The tester's agent really got the first-contact text, then the update.
    auto to_tester = [&](const json& entry) {
      return entry["event"] == "prompt" && entry["sessionId"] == tester.session_id;
    };
    // autoSent does not mean that the agent has logged the prompt yet, so the test waits for it.
    // Waiting for the second text is enough, as one session takes its prompts in order and the
    // first is then in the log too.
    auto waiting = w.wait_for_log([&](const json& e) {
      return to_tester(e) && e["text"].get<std::string>().starts_with("Continuing");
    });
    co_await std::move(waiting);
    std::vector<std::string> received;
    for (const json& entry : w.log()) {
      if (to_tester(entry)) received.push_back(entry["text"]);
    }
    CO_ASSERT((received.size()) == (2u), "");
    EXPECT_EQ(received[0],
              "Context from previous agent (dev):\nSTATUS: completed\nFILES_MODIFIED: (none)\n"
              "PLAN_ENTRIES: (none)\nFINAL_MESSAGE:\nImplemented it.\n\nOriginal request: Ship it");
    EXPECT_EQ(received[1],
              "Continuing the same task. Update from dev:\nSTATUS: completed\nFILES_MODIFIED: "
              "(none)\nPLAN_ENTRIES: (none)\nFINAL_MESSAGE:\nImplemented it.");

    // A named agent only gets its message back to the UI; nothing is sent.
    w.answers({"NEXT_AGENT: tester"});
    auto op22 = w.route("dev", "Ship it", kTeam);
    Result<json> named = co_await std::move(op22);
    CO_ASSERT(named, "");
    EXPECT_TRUE(named->contains("message"));

    // The agent's session has ended: the hand-off goes back undelivered with
    // its full briefing, and the agent is not counted as briefed.
    w.add_closed_session("main:reviewer");
    w.answers({"reviewer, please"});
    auto op23 = w.route("dev", "Ship it", kTeam);
    Result<json> closed = co_await std::move(op23);
    CO_ASSERT(closed, closed.error());
    EXPECT_EQ((*closed)["autoSent"], false);
    EXPECT_EQ((*closed)["reason"], "Agent session has ended");
    EXPECT_TRUE((*closed)["message"].get<std::string>().ends_with("Original request: Ship it"));
    {
      std::lock_guard lock(w.state->handoff_memory->mutex);
      EXPECT_EQ(w.state->handoff_memory->value["main"], (std::vector<std::string>{"tester"}));
    }
    // Six prompts in all, less the tester's two: the coordinator was asked twice in the loop, once
    // for the named tester and once for the reviewer. If the named hand-off had been sent as well,
    // the difference would be 5.
    EXPECT_EQ(w.log_of("prompt").size() - received.size(), 4u);  // the coordinator's turns
  });
}

TEST(Routing, TheCoordinatorRecordsItsUsageOnTheDesktop) {
  REQUIRE_NODE_AGENTS();
  Window w;
  auto usage = std::make_shared<model::WorkflowUsageMap>();
  // Set before the coordinator starts, because a runner receives its usage map among its launch
  // inputs. Sessions made by add_session get none and record nothing.
  w.state->usage_map = usage;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto starting = w.init();
    co_await std::move(starting);
    w.answers({json{{"text", "DONE"}, {"usage", {{"used", 1200}, {"size", 200000}}}}});
    auto routing = w.route("dev", "Ship it", kTeam);
    Result<json> decision = co_await std::move(routing);
    CO_ASSERT(decision, decision.error());
  });
  // Usage is filed under the coordinator's session key. The agent's \"used\" 1200 and \"size\"
  // 200000 must arrive as tokens_used and context_size.
  auto snapshot = usage->snapshots.get("main:co-ordinator");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->tokens_used, 1200u);
  EXPECT_EQ(snapshot->context_size, 200000u);
}

TEST(Routing, Failures) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    // The steps of this test climb through the checks one by one: no session in the window, a
    // session but no coordinator, a coordinator whose channel is closed, and last a live
    // coordinator whose turn fails.
    auto op24 = w.route("dev", "x", kTeam);
    Result<json> none = co_await std::move(op24);
    EXPECT_EQ(none.error(), "No active session found");

    // The finished agent's session alone: no coordinator, but the intent is kept.
    w.add_closed_session("main:dev");
    auto op25 = w.route("dev", "remember me", kTeam);
    Result<json> no_coordinator = co_await std::move(op25);
    EXPECT_EQ(no_coordinator.error(), "Coordinator not initialized");
    {
      std::lock_guard lock(w.state->original_intents->mutex);
      EXPECT_EQ(w.state->original_intents->value["main"], "remember me");
    }

    w.add_closed_session("main:co-ordinator");
    auto closed_route = w.route("dev", "x", kTeam);
    Result<json> closed_coordinator = co_await std::move(closed_route);
    EXPECT_EQ(closed_coordinator.error(), "Coordinator channel closed");

    // The closed coordinator entry does not block this start: a handle whose channel is closed
    // counts as gone, so a new agent is launched and takes over the key.
    auto op26 = w.init();
    co_await std::move(op26);
    w.answers({json{{"fail", "Model overloaded"}}});
    auto op27 = w.route("dev", "x", kTeam);
    Result<json> failed = co_await std::move(op27);
    CO_ASSERT(!(failed), "");
    EXPECT_TRUE(failed.error().starts_with("Coordinator prompt error: ")) << failed.error();
    EXPECT_NE(failed.error().find("Model overloaded"), std::string::npos);
  });
}

// A coordinator that never answers holds the window's routing step only up
// to the limit: the step fails saying so, the coordinator's turn is
// cancelled, and the window's next step runs.
TEST(Routing, ACoordinatorThatNeverAnswersTimesOutAndFreesTheWindow) {
  REQUIRE_NODE_AGENTS();
  Window w;
  // Shortened so that the test does not sit out the usual limit. The value also appears in the
  // error text, which is why \"within 1 s\" is expected below.
  w.state->coordinator_answer_limit = std::chrono::seconds(1);
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto starting = w.init();
    co_await std::move(starting);
    // The first turn takes the hanging answer and the second the next entry. The same coordinator
    // serves both, as nothing restarts it in between.
    w.answers({json{{"hang", true}}, "NEXT_AGENT: tester"});
    auto stuck = w.route("dev", "x", kTeam);
    Result<json> timed_out = co_await std::move(stuck);
    CO_ASSERT(!timed_out, timed_out->dump());
    EXPECT_EQ(timed_out.error(), "The coordinator did not answer within 1 s");
    // The cancel reached the coordinator, which ended its turn.
    for (;;) {
      // Waits for the coordinator's own turn to complete and ignores every other event. After that
      // the cancel must be in the log, so the count below cannot be taken too early.
      auto r = co_await w.listener.recv();
      auto* e = std::get_if<base::DaemonEvent>(&r);
      if (e && e->name == "acp:turn-complete" && e->payload["sessionKey"] == "main:co-ordinator")
        break;
    }
    EXPECT_EQ(w.log_of("cancel").size(), 1u);
    auto next = w.route("dev", "x", kTeam);
    Result<json> decided = co_await std::move(next);
    CO_ASSERT(decided, decided.error());
    EXPECT_EQ(decided->at("agentId"), "tester");
  });
}

TEST(Routing, StepsOfOneWindowTakeTurnsAndReadTheirOwnAnswer) {
  REQUIRE_NODE_AGENTS();
  Window w;
  test::run_awaitable([&]() -> asio::awaitable<void> {
    auto op28 = w.init();
    co_await std::move(op28);
    // The first turn is slow: a second step's prompt, were it sent meanwhile,
    // would replace the turn the first one reads.
    w.answers({json{{"text", "NEXT_AGENT: tester"}, {"delayMs", 300}}, "NEXT_AGENT: reviewer"});
    using namespace asio::experimental::awaitable_operators;
    // Neither step runs yet; the && operator starts both together and resumes when both have
    // finished. A step that fails returns an error in its Result rather than throwing, so it does
    // not cancel the other one.
    auto a = w.route("dev", "x", kTeam);
    auto b = w.route("dev", "x", kTeam);
    auto [first, second] = co_await (std::move(a) && std::move(b));
    CO_ASSERT(first, first.error());
    CO_ASSERT(second, second.error());
    // Compared as a set because it does not matter which step goes first. If both steps read the
    // same answer the set would hold a single id and the comparison would fail.
    std::set<std::string> chosen{first->at("agentId"), second->at("agentId")};
    EXPECT_EQ(chosen, (std::set<std::string>{"tester", "reviewer"}));
  });
}

}  // namespace
}  // namespace velkor::acp
