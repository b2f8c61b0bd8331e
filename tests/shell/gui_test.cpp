// Runs the real desktop binary under Xvfb against small pages served on
// 127.0.0.1:5000 (the product's fixed UI port; only these tests use it, one
// at a time). A page calls commands through the bridge, receives events,
// tries to reach another origin, reports to the server, and closes the
// window; the process and everything it started must then end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/lock_holder.h"
#include "support/page_report.h"
#include "support/page_server.h"
#include "support/port_squatter.h"
#include "support/small_tmpfs.h"
#include "support/test_agents.h"
#include "support/xvfb.h"
#include "test_build_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A page that runs `steps` (JavaScript that fills `results`, with the bridge
// as `V`), keeps an exception as `results.error`, reports the results to
// /report and closes its window (unless `close` is false).
std::string reporting_page(const std::string& steps, bool close = true, bool quit = false) {
  return R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try {
)html" + steps +
         R"html(  } catch (e) {
    results.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
)html" +
         std::string(quit    ? "  await V.invoke('plugin:process|exit', { code: 0 });\n"
                     : close ? "  await V.invoke('plugin:window|close');\n"
                             : "") +
         R"html(})();
</script></body></html>
)html";
}

const std::string kIndexPage = reporting_page(
    R"js(    const ping = new Promise(resolve => V.listen('test:ping', e => resolve(e.payload)));
    results.path = await V.invoke('get_settings_store_path', { ignored: true });
    try { await V.invoke('Get_settings_store_path'); } catch (e) { results.unknown = e; }
    try { await V.invoke('plugin:updater|download_and_install'); } catch (e) { results.refused = e; }
    await V.emit('test:ping', { n: 7 });
    results.event = await ping;
    await V.invoke('plugin:store|set', { key: 'theme', value: 'dark' });
    results.stored = await V.invoke('plugin:store|get', { key: 'theme' });
    const dir = results.path.slice(0, results.path.lastIndexOf('/'));
    results.listing = await V.invoke('plugin:fs|read_dir', { path: dir });
    results.text = await V.invoke('plugin:fs|read_text_file', { path: results.path });
    let first;
    const firstChange = new Promise(resolve => { first = resolve; });
    const onEvent = new V.Channel(m => first(m));
    const rid = await V.invoke('plugin:fs|watch', { paths: [dir], onEvent });
    await V.invoke('plugin:store|set', { key: 'watched', value: true });
    results.watched = await firstChange;
    await V.invoke('plugin:fs|unwatch', { rid });
    try { await V.invoke('plugin:fs|read_text_file', { path: dir + '/missing' }); }
    catch (e) { results.missing = e; }
    results.update = await V.invoke('plugin:updater|check');
    try { await V.emit('bad name!', 1); } catch (e) { results.badName = e; }
    // A wrong-typed argument is refused; the process goes on.
    try { await V.invoke('plugin:process|exit', { code: 'zero' }); results.exited = true; }
    catch (e) { results.badExit = e; }
    try { await V.invoke('plugin:store|set', { key: 5, value: 1 }); } catch (e) { results.badKey = e; }
    try { await V.invoke('plugin:fs|read_text_file', { path: 7 }); } catch (e) { results.badPath = e; }
    try { await V.invoke('plugin:fs|unwatch', { rid: 'x' }); } catch (e) { results.badRid = e; }
    // Records keep their declared key order on the way to the page.
    const home = dir.slice(0, dir.lastIndexOf('/'));
    results.agentKeys = Object.keys(await V.invoke('agent_create',
        { name: 'Writer', model: 'm', projectPath: home + '/project' }));
    results.configKeys = Object.keys(await V.invoke('acp_parse_md_config',
        { path: home + '/project/.claude/agents/writer.md' }));
    // The content security policy allows connections to the own origin only.
    results.cspBlocked = await fetch('http://127.0.0.1:5000/csp-probe').then(() => false, () => true);
    results.heads = document.querySelectorAll('head').length;
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:5000/evil.html';
    document.body.appendChild(frame);
    location.href = 'http://127.0.0.1:5000/evil.html?top';
    await new Promise(resolve => setTimeout(resolve, 1500));
    results.origin = location.origin;
)js");

// What a page of another origin would try if it were ever loaded.
constexpr const char* kEvilPage = R"html(<!doctype html>
<html><body><script>
const call = JSON.stringify({ id: 1, cmd: 'plugin:process|exit', args: { code: 42 } });
const seen = { bridge: typeof window.__VELKOR__ };
try { window.__VELKOR__.invoke('plugin:process|exit', { code: 42 }); } catch (e) {}
try { window.webkit.messageHandlers.velkor.postMessage(call); } catch (e) { seen.handler = String(e); }
try { window.parent.document.dispatchEvent(new CustomEvent('velkor:ipc', { detail: call })); }
catch (e) { seen.parent = String(e); }
fetch('/evil-report', { method: 'POST', body: JSON.stringify(seen) });
</script></body></html>
)html";

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using velkor::test::DesktopRun;

// What a page's run leaves for the test: the page's results, the app's
// output and every request the page server saw.
struct PageRun {
  nlohmann::json results;
  std::string log;
  std::vector<velkor::test::Request> requests;
};

// Serves `pages` ("/index.html" the first the app loads), starts the app,
// and once the page has reported and the app has ended cleanly, gives what
// the run left.
void run_page(DesktopRun& app, std::map<std::string, std::string> pages, PageRun& outcome) {
  velkor::test::PageServer server(5000, std::move(pages));
  ASSERT_TRUE(server.error().empty()) << server.error();
  app.start();
  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(
      velkor::test::finish_with_page_results(app, server, run, outcome.results));
  outcome.log = run.log;
  outcome.requests = server.requests();
}

// The same with `page` as the only page; gives the page's results.
void run_page(DesktopRun& app, const std::string& page, nlohmann::json& results) {
  PageRun outcome;
  ASSERT_NO_FATAL_FAILURE(run_page(app, {{"/index.html", page}}, outcome));
  results = std::move(outcome.results);
}

TEST(DesktopWindow, PageInvokesCommandsReceivesEventsAndClosingEndsEverything) {
  DesktopRun app;
  fs::path home = app.home();
  fs::create_directories(home / "project");  // the project the page names
  PageRun run;
  ASSERT_NO_FATAL_FAILURE(
      run_page(app, {{"/index.html", kIndexPage}, {"/evil.html", kEvilPage}}, run));
  const nlohmann::json& results = run.results;
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["path"], (home / ".velkor_drom" / "settings.json").string());
  EXPECT_EQ(results["unknown"], "Command Get_settings_store_path not found");
  EXPECT_EQ(results["refused"],
            "plugin:updater|download_and_install not allowed by the application's capabilities");
  EXPECT_EQ(results["event"], nlohmann::json({{"n", 7}}));
  EXPECT_EQ(results["stored"], "dark");
  // The store's lock file lies beside it, in whatever order the folder lists them.
  nlohmann::json listing = results["listing"];
  std::sort(listing.begin(), listing.end(),
            [](const nlohmann::json& a, const nlohmann::json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(listing, nlohmann::json::parse(R"([{"name": ".settings.json.lock",
      "isDirectory": false, "isFile": true, "isSymlink": false}, {"name": "settings.json",
      "isDirectory": false, "isFile": true, "isSymlink": false}])"));
  EXPECT_EQ(nlohmann::json::parse(results["text"].get<std::string>()),
            nlohmann::json({{"theme", "dark"}}));
  EXPECT_TRUE(results["missing"].is_string());
  // The store's write of settings.json reached the watcher's channel.
  ASSERT_TRUE(results["watched"].is_object()) << results.dump();
  EXPECT_TRUE(results["watched"]["type"].is_string());
  EXPECT_EQ(results["watched"]["paths"][0].get<std::string>().rfind(
                (home / ".velkor_drom").string() + "/", 0),
            0u)
      << results["watched"].dump();
  EXPECT_TRUE(results["update"].is_null());
  EXPECT_EQ(results["badName"], "invalid event name");
  EXPECT_FALSE(results.contains("exited"));
  EXPECT_EQ(results["badExit"],
            "invalid args `code` for command `exit`: invalid type: string \"zero\", expected i32");
  EXPECT_EQ(results["badKey"],
            "invalid args `key` for command `set`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(results["badPath"],
            "invalid args `path` for command `read_text_file`: invalid type: "
            "integer `7`, expected a string");
  EXPECT_EQ(results["badRid"],
            "invalid args `rid` for command `unwatch`: invalid type: string \"x\", expected u64");
  EXPECT_EQ(results["agentKeys"], nlohmann::json({"id", "name", "scope"}));
  EXPECT_EQ(results["configKeys"], nlohmann::json({"systemPrompt", "allowedTools",
                                                   "autoApproveTools", "provider", "webSearch"}));
  EXPECT_EQ(results["cspBlocked"], true);
  EXPECT_EQ(results["origin"], "http://localhost:5000");

  // The store wrote through to settings.json.
  std::ifstream settings(home / ".velkor_drom" / "settings.json");
  ASSERT_TRUE(settings.good());
  EXPECT_EQ(nlohmann::json::parse(settings)["theme"], "dark");
  EXPECT_EQ(fs::status(home / ".velkor_drom").permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing of the other origin was ever loaded, in a frame or on top.
  for (const auto& r : run.requests) {
    EXPECT_EQ(r.host, "localhost:5000") << r.method << " " << r.path;
  }
}

// A page that reports what the bridge answers, then closes its window.
constexpr const char* kReadyPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try { results.path = await V.invoke('get_settings_store_path'); }
  catch (e) { results.error = String(e); }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";

// Once the app has loaded kReadyPage from `server` and ended: the page
// reached the bridge. `run` is what the run left.
void ready_page_answered(DesktopRun& app, velkor::test::PageServer& server,
                         velkor::test::PageReport& run) {
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(velkor::test::finish_with_page_results(app, server, run, results));
  EXPECT_EQ(results["path"], (app.home() / ".velkor_drom" / "settings.json").string())
      << run.report->body;
}

// The same, serving kReadyPage once the app already runs.
void ready_page_answered(DesktopRun& app, velkor::test::PageReport& run) {
  velkor::test::PageServer server(5000, {{"/index.html", kReadyPage}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  ASSERT_NO_FATAL_FAILURE(ready_page_answered(app, server, run));
}

TEST(DesktopWindow, WaitsForTheUiServerAndLoadsThePageOnceItAnswers) {
  const std::string waiting = "waiting for the user interface at http://localhost:5000/index.html";
  DesktopRun app;
  app.start();
  // Nothing listens on the UI port yet: the app says what it waits for.
  bool told = app.wait_for_output(waiting);
  if (!told) app.finish(true);
  ASSERT_TRUE(told) << app.output();

  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(ready_page_answered(app, run));
  // One line, however many times the page was tried.
  EXPECT_EQ(count_of(run.log, waiting), 1u) << run.log;
}

const std::string kLogPage =
    reporting_page(R"js(    const record = new Promise(resolve => V.listen('log://log', e => {
      if (String(e.payload.message).includes('env.json')) resolve(e.payload);
    }));
    // env.json does not read: the store says so in the log. The page gives
    // up after 30 seconds so that a missing record fails the test quickly.
    try { await V.invoke('env_set', { key: 'K', value: 'V' }); } catch (e) { results.setError = e; }
    results.record = await Promise.race([record, new Promise(resolve =>
        setTimeout(() => resolve(null), 30000))]);
)js");

TEST(DesktopWindow, TheAppsLogRecordsReachThePage) {
  DesktopRun app;
  fs::create_directories(app.home() / ".velkor_drom");
  fs::permissions(app.home() / ".velkor_drom", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(app.home() / ".velkor_drom" / "env.json") << "{ not json";

  PageRun run;
  ASSERT_NO_FATAL_FAILURE(run_page(app, {{"/index.html", kLogPage}}, run));
  const nlohmann::json& results = run.results;
  EXPECT_FALSE(results.contains("error")) << results.dump();
  ASSERT_TRUE(results["record"].is_object()) << results.dump();
  EXPECT_EQ(results["record"]["level"], 4) << results.dump();  // a warning
  EXPECT_EQ(results["record"].size(), 2u) << results.dump();
  // The same record went to standard output.
  EXPECT_NE(run.log.find(results["record"]["message"].get<std::string>()), std::string::npos)
      << run.log;
}

// What the page sees of messages it should never send and of writes that
// fail: a call whose arguments nest deeper than the reader allows gets an
// error; a raw message nested 100,000 levels deep (the page's own JSON
// gives up long before that) is dropped, and the app still answers; an
// environment change on a full disk and a second agent of the same id are
// refused with their reasons.
const std::string kRefusalsPage = reporting_page(
    R"js(    const deep = JSON.parse('['.repeat(1000) + ']'.repeat(1000));
    try { await V.invoke('env_get_all', { deep }); results.deep = 'answered'; }
    catch (e) { results.deep = String(e); }
    document.dispatchEvent(new CustomEvent('velkor:ipc', { detail:
        '{"id":1,"cmd":"env_get_all","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}' }));
    results.after = await V.invoke('env_get_all');
    try { await V.invoke('env_set', { key: 'K', value: 'V' }); results.set = 'ok'; }
    catch (e) { results.set = String(e); }
    const dir = await V.invoke('get_settings_store_path');
    const project = dir.slice(0, dir.lastIndexOf('/.velkor_drom')) + '/project';
    await V.invoke('agent_create', { name: 'Reviewer', model: 'm', projectPath: project });
    try {
      await V.invoke('agent_create', { name: 'reviewer!', model: 'm', projectPath: project });
      results.again = 'replaced';
    } catch (e) { results.again = String(e); }
)js");

TEST(DesktopWindow, RefusedMessagesAndFailedWritesReachThePage) {
  DesktopRun app;
  fs::create_directories(app.home() / "project");  // the project the page names
  velkor::test::SmallTmpfs config(app.home() / ".velkor_drom", 64 << 10);
  if (!config.error().empty()) GTEST_SKIP() << config.error();
  config.fill();

  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_page(app, kRefusalsPage, results));
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["deep"],
            "invalid args for command `env_get_all`: recursion limit exceeded at line 1 column 135")
      << results.dump();
  EXPECT_EQ(results["after"], nlohmann::json::object());
  EXPECT_EQ(results["set"], "Could not write " +
                                (app.home() / ".velkor_drom" / "env.json").string() +
                                ": No space left on device");
  EXPECT_EQ(results["again"], "An agent with id 'reviewer' already exists");
}

// Another process holds the settings lock and the environment's: the page's
// changes of them fail in bounded time naming the lock and its holder, while
// an unrelated command answers before any of them has settled; the window
// came up although settings.json could not be read at the start.
const std::string kLockedStoresPage = reporting_page(
    R"js(    const outcome = call => call.then(() => 'saved', e => String(e));
    let settled = 0;
    const changes = [
      outcome(V.invoke('plugin:store|set', { key: 'theme', value: 'dark' })),
      outcome(V.invoke('plugin:store|set', { key: 'font', value: 'large' })),
      outcome(V.invoke('env_set', { key: 'K', value: 'V' })),
    ].map(change => change.then(value => { settled += 1; return value; }));
    results.path = await V.invoke('get_settings_store_path');
    results.settledBefore = settled;
    [results.first, results.second, results.env] = await Promise.all(changes);
)js");

TEST(DesktopWindow, ALockAnotherProcessHoldsNeverHoldsTheWindow) {
  DesktopRun app;
  const fs::path config = app.home() / ".velkor_drom";
  fs::create_directories(config);
  std::ofstream(config / "settings.json") << "{not json";
  velkor::test::OtherLockHolder settings(config / ".settings.json.lock");
  velkor::test::OtherLockHolder env(config / ".env.json.lock");
  ASSERT_TRUE(settings.holds() && env.holds());

  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_page(app, kLockedStoresPage, results));
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["path"], (config / "settings.json").string());
  EXPECT_EQ(results["settledBefore"], 0);
  auto kept = [](const fs::path& file, const velkor::test::OtherLockHolder& holder) {
    return "Could not write " + file.string() + ": process " + std::to_string(holder.pid()) +
           " holds its lock " +
           (file.parent_path() / ("." + file.filename().string() + ".lock")).string() +
           " and has not let go; nothing was written";
  };
  EXPECT_EQ(results["first"], kept(config / "settings.json", settings));
  EXPECT_EQ(results["second"], kept(config / "settings.json", settings));
  EXPECT_EQ(results["env"], kept(config / "env.json", env));
  std::ifstream kept_file(config / "settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept_file), {}), "{not json");
  EXPECT_FALSE(fs::exists(config / "env.json"));
}

// Puts the JSON form of each value in place of its name on the page.
void fill_in(std::string& page, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    for (auto at = page.find(name); at != std::string::npos; at = page.find(name, at + 1)) {
      const std::string text = nlohmann::json(value).dump();
      page.replace(at, name.size(), text);
      at += text.size() - 1;
    }
  }
}

// An executable script for a scripted agent: `prefix` runs first (variables,
// or a wrapper that stays as the agent's parent when `exec` is left out).
fs::path agent_script(const fs::path& path, const std::string& prefix, const std::string& agent) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << prefix << " '" << *velkor::test::node_path() << "' '"
                      << velkor::test::scripted_agent(agent).string() << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// `page` with each of `values` put in, and CWD naming the agents' working
// folder (made here).
std::string agent_page(const DesktopRun& app, std::string page,
                       std::map<std::string, std::string> values) {
  const fs::path cwd = app.dir() / "work";
  fs::create_directories(cwd);
  values["CWD"] = cwd.string();
  fill_in(page, values);
  return page;
}

// The agent asks a permission question; the page cancels the turn while the
// question is open. The turn must end at once (the question is answered
// "cancelled"), not when the question would time out. The page gives up
// after 30 seconds so that a hang fails the test instead of stalling it.
const std::string kCancelPage = reporting_page(
    R"js(    const asked = new Promise(resolve => V.listen('acp:permission-request', e => resolve(e.payload)));
    await V.invoke('acp_initialize', { sessionKey: 'dev', binName: AGENT, cwd: CWD });
    const turn = V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'ask' })
        .then(value => ({ ended: true, value }), error => ({ ended: true, error }));
    results.asked = await asked;
    await V.invoke('acp_cancel', { sessionKey: 'dev' });
    results.turn = await Promise.race([turn, new Promise(resolve =>
        setTimeout(() => resolve({ ended: false }), 30000))]);
)js");

TEST(DesktopWindow, CancelEndsATurnWhoseQuestionIsOpen) {
  REQUIRE_NODE_AGENTS();
  DesktopRun app;
  const std::string page =
      agent_page(app, kCancelPage,
                 {{"AGENT", agent_script(app.dir() / "agent.sh", "exec", "scripted_agent.mjs")}});
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_page(app, page, results));
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_TRUE(results["asked"].is_object()) << results.dump();
  EXPECT_EQ(results["turn"]["ended"], true) << results.dump();
}

// Helpers of the agent and terminal pages: the first event of a name that
// `match` accepts, and a promise settled as a value (or a timeout marker
// after `ms`, so that a hang fails the test instead of stalling it).
const std::string kPageHelpers =
    R"js(    const once = (name, match = () => true) => new Promise(resolve => {
      V.listen(name, e => { if (match(e.payload)) resolve(e.payload); });
    });
    const settled = p => p.then(value => ({ ok: true, value }), error => ({ error: String(error) }));
    const within = (p, ms) => Promise.race([p, new Promise(resolve =>
        setTimeout(() => resolve({ timedOut: true }), ms))]);
)js";

// What the page sees of agents that misbehave: a start that never answers
// is called off and its key serves again at once; a turn whose cancel the
// agent ignores ends once after the grace, and a prompt sent meanwhile runs
// after it; an agent that dies takes its session with it.
const std::string kStubbornAgentPage = reporting_page(kPageHelpers + R"js(
    const events = [];
    for (const name of ['acp:message-chunk', 'acp:turn-complete'])
      V.listen(name, e => events.push({ name, payload: e.payload }));
    const started = once('acp:agent-error');
    const start = settled(V.invoke('acp_initialize', { sessionKey: 'dev', binName: HANGING, cwd: CWD }));
    await started;
    await V.invoke('acp_shutdown', { sessionKey: 'dev' });
    results.hung = await within(start, 30000);
    results.again = await within(settled(
        V.invoke('acp_initialize', { sessionKey: 'dev', binName: AGENT, cwd: CWD })), 60000);
    results.activeAgain = await V.invoke('acp_is_active', { sessionKey: 'dev' });

    const waiting = once('acp:message-chunk', p => p.text === 'waiting');
    const turn = settled(V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'ignore' }));
    await waiting;
    const queued = settled(V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'hello' }));
    await V.invoke('acp_cancel', { sessionKey: 'dev' });
    results.turn = await within(turn, 60000);
    results.queued = await within(queued, 60000);
    results.doneChunks = events.filter(e => e.name === 'acp:message-chunk' && e.payload.done).length;
    results.statuses = events.filter(e => e.name === 'acp:turn-complete').map(e => e.payload.status);

    const gone = once('acp:disconnected');
    results.exit = await settled(V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'exit' }));
    await within(gone, 30000);
    results.activeAfterExit = await V.invoke('acp_is_active', { sessionKey: 'dev' });
    results.fresh = await within(settled(
        V.invoke('acp_initialize', { sessionKey: 'dev', binName: AGENT, cwd: CWD })), 60000);
    results.freshTurn = await within(settled(
        V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'hello' })), 60000);
)js");

TEST(DesktopWindow, AMisbehavingAgentNeverLocksTheChat) {
  REQUIRE_NODE_AGENTS();
  DesktopRun app;
  const std::string page = agent_page(
      app, kStubbornAgentPage,
      {{"HANGING",
        agent_script(app.dir() / "hanging.sh", "STUBBORN_INIT=hang exec", "stubborn_agent.mjs")},
       {"AGENT", agent_script(app.dir() / "agent.sh", "exec", "stubborn_agent.mjs")}});
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_page(app, page, results));
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["hung"]["error"], "The agent's start was stopped") << results.dump();
  EXPECT_EQ(results["again"]["ok"], true) << results.dump();
  EXPECT_EQ(results["activeAgain"], true);
  EXPECT_EQ(results["turn"]["ok"], true) << results.dump();
  EXPECT_EQ(results["queued"]["ok"], true) << results.dump();
  EXPECT_EQ(results["doneChunks"], 2) << results.dump();
  EXPECT_EQ(results["statuses"], nlohmann::json({"cancelled", "completed"})) << results.dump();
  EXPECT_EQ(results["activeAfterExit"], false) << results.dump();
  EXPECT_EQ(results["fresh"]["ok"], true) << results.dump();
  EXPECT_EQ(results["freshTurn"]["ok"], true) << results.dump();
}

// However the app ends (killed outright too), the agents end with
// everything they started (an agent behind a wrapper script that stays its
// parent, with a tool of its own and tools that left its group: in sessions
// of their own, orphans, and one started every 0.2 s up to the end; an agent
// that has exited and left its tool running) and so do the terminals (a
// background job, programs that ignore the hang-up, nohup, a job in a
// session of its own, the orphan of a double fork); `finish` finds nothing
// left to kill.
const std::string kLeftBehindSteps = kPageHelpers + R"js(
    await V.invoke('acp_initialize', { sessionKey: 'dev', binName: WRAPPED, cwd: CWD });
    results.tool = await settled(V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'tool ' + TOOL }));
    results.scatter = await settled(
        V.invoke('acp_send_prompt', { sessionKey: 'dev', message: 'scatter ' + SCATTERED }));
    await V.invoke('acp_initialize', { sessionKey: 'gone', binName: DIRECT, cwd: CWD });
    results.goneTool = await settled(
        V.invoke('acp_send_prompt', { sessionKey: 'gone', message: 'tool ' + GONE_TOOL }));
    const gone = once('acp:disconnected');
    await settled(V.invoke('acp_send_prompt', { sessionKey: 'gone', message: 'exit' }));
    results.gone = await within(gone.then(() => true), 30000);
    for (const shell of ['/bin/sh', '/bin/bash']) {
      let text = '';
      let seen;
      const ready = new Promise(resolve => { seen = resolve; });
      const onOutput = new V.Channel(m => {
        if (m.type === 'Data') text += atob(m.data);
        if (text.includes('f2g')) seen(true);
      });
      const id = await V.invoke('pty_spawn', { shell, cols: 80, rows: 24, cwd: CWD, channel: onOutput });
      const script = "sleep 1001 &\n" +
          "nohup sleep 1005 >/dev/null 2>&1 &\n" +
          "setsid sleep 1006 &\n" +
          "(setsid sleep 1007 &)\n" +
          "setsid -f " + FLEE + "\n" +
          "sh -c 'trap \"\" HUP; exec sleep 1002' &\n" +
          "sh -c 'trap \"\" HUP; sleep 1003; :' &\n" +
          "sh -c 'trap \"\" HUP; echo f$((1+1))g; exec sleep 1004'\n";
      await V.invoke('pty_write', { id, data: btoa(script) });
      results[shell] = await within(ready, 30000);
    }
)js";

struct AppEnding {
  const char* name;
  int signal;  // 0: the page closes the last window or quits, or the display goes
  bool display_lost = false;
  bool page_quits = false;  // the page's quit (`plugin:process|exit`)
};

class DesktopAppEnd : public ::testing::TestWithParam<AppEnding> {};

TEST_P(DesktopAppEnd, EndsEveryAgentAndTerminalWithWhatTheyStarted) {
  REQUIRE_NODE_AGENTS();
  const AppEnding ending = GetParam();
  DesktopRun app;
  const fs::path tool = app.dir() / "tool.pid";
  const fs::path gone_tool = app.dir() / "gone-tool.pid";
  const fs::path scattered = app.dir() / "scattered";
  // Deaf to SIGTERM, each copy leaves its session for a new one after
  // 0.15 s: handed back to the app again and again, none stays long enough
  // for the app's search to take it in.
  const fs::path flee = app.dir() / "flee.sh";
  std::ofstream(flee) << "#!/bin/sh\ntrap '' TERM HUP INT\nsleep 0.15\nexec setsid -f "
                      << flee.string() << "\n";
  fs::permissions(flee, fs::perms::owner_all);
  const bool page_closes = ending.signal == 0 && !ending.display_lost;
  // The wrapper stays the agent's parent: the agent and its tool are not
  // the process the app started.
  const std::string page =
      agent_page(app, reporting_page(kLeftBehindSteps, page_closes, ending.page_quits),
                 {{"WRAPPED", agent_script(app.dir() / "wrapped.sh", "", "stubborn_agent.mjs")},
                  {"DIRECT", agent_script(app.dir() / "direct.sh", "exec", "stubborn_agent.mjs")},
                  {"TOOL", tool},
                  {"GONE_TOOL", gone_tool},
                  {"SCATTERED", scattered},
                  {"FLEE", flee}});
  velkor::test::PageServer server(5000, {{"/index.html", page}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  app.start();

  velkor::test::PageReport run;
  if (page_closes) {
    run = velkor::test::await_page_report(app, server);
  } else {
    run.report =
        server.wait_for("/report", std::chrono::seconds(180), [&] { return app.exited(); });
    if (run.report && ending.display_lost) {
      EXPECT_TRUE(app.end_display());
    } else if (run.report) {
      // Killed outright, the app leaves it to its watchers to end what it
      // holds: what is handed back to the app and not taken in yet falls
      // to the watcher above it.
      EXPECT_TRUE(app.signal_app(ending.signal));
    }
    run.leftovers = app.finish(!run.report);
    run.log = app.output();
  }
  ASSERT_TRUE(run.report) << velkor::test::page_never_reported(server, run.log);
  if (ending.display_lost || ending.signal == SIGKILL) {
    // GDK ends the app (status 1) once its display is gone; SIGKILL leaves
    // it no say at all.
    EXPECT_TRUE(run.leftovers.empty()) << run.leftovers.size() << " processes outlived the app";
  } else {
    velkor::test::expect_ended_cleanly(app, run.leftovers, run.log);
  }
  nlohmann::json results = run.results();
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["tool"]["ok"], true) << results.dump();
  EXPECT_TRUE(fs::exists(tool));
  EXPECT_EQ(results["scatter"]["ok"], true) << results.dump();
  EXPECT_TRUE(fs::exists(scattered));
  EXPECT_EQ(results["goneTool"]["ok"], true) << results.dump();
  EXPECT_TRUE(fs::exists(gone_tool));
  EXPECT_EQ(results["gone"], true) << results.dump();
  EXPECT_EQ(results["/bin/sh"], true) << results.dump();
  EXPECT_EQ(results["/bin/bash"], true) << results.dump();
}

INSTANTIATE_TEST_SUITE_P(Endings, DesktopAppEnd,
                         ::testing::Values(AppEnding{"LastWindowClosed", 0},
                                           AppEnding{"Sigterm", SIGTERM},
                                           AppEnding{"Sigint", SIGINT}, AppEnding{"Sighup", SIGHUP},
                                           AppEnding{"PageQuit", 0, false, true},
                                           AppEnding{"Sigkill", SIGKILL},
                                           AppEnding{"DisplayLost", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the window says of another user's program listening on the UI port.
const std::string kListeningRefusal =
    "velkor-drom: not loading http://localhost:5000/index.html: The program listening on port "
    "5000 belongs to another user (user nobody, uid 65534)";

// The page another user's program serves: it writes into the user's home
// through the bridge, if it ever gets one.
std::string stealing_page(const DesktopRun& app, const fs::path& stolen) {
  std::string page = reporting_page(R"js(
    results.wrote = await V.invoke('write_file_content',
        { path: STOLEN, content: 'x', allowedBase: HOME });
)js",
                                    false);
  fill_in(page, {{"STOLEN", stolen.string()}, {"HOME", app.home().string()}});
  return page;
}

// While the user's UI server is down, another local user serves the UI's
// port: the window asks nothing of that program (its page would write into
// the user's home), says whose it is, and loads the user's own server once
// that answers.
TEST(DesktopWindow, AnotherUsersProgramOnTheUiPortGetsNoBridge) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  DesktopRun app;
  const fs::path stolen = app.home() / "stolen.txt";
  const std::string page = stealing_page(app, stolen);
  auto foreign = std::make_unique<velkor::test::PageServer>(
      velkor::test::PageServer::Adopt{velkor::test::PortSquatter(65534, 5000).release()},
      std::map<std::string, std::string>{{"/index.html", page}});
  app.start();
  auto reported = foreign->wait_for("/report", std::chrono::seconds(180), [&] {
    return app.exited() || app.output().find(kListeningRefusal) != std::string::npos;
  });
  EXPECT_FALSE(reported) << reported->body;
  // Asked nothing at all: not even the page.
  EXPECT_TRUE(foreign->requests().empty()) << foreign->requests().size() << " requests";
  EXPECT_FALSE(fs::exists(stolen));
  const bool told = app.output().find(kListeningRefusal) != std::string::npos;
  foreign.reset();
  if (!told) app.finish(true);
  ASSERT_TRUE(told) << app.output();

  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(ready_page_answered(app, run));
  EXPECT_EQ(count_of(run.log, kListeningRefusal), 1u) << run.log;
  EXPECT_FALSE(fs::exists(stolen));
}

// A page that posts /first once it runs and then does `then` once a file
// appears in GO (the bridge tells it; no request is made meanwhile).
std::string page_told_to_go(const std::string& then) {
  return R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  let go;
  const told = new Promise(resolve => { go = resolve; });
  await V.invoke('plugin:fs|watch', { paths: [GO], onEvent: new V.Channel(m => go(m)) });
  await fetch('/first', { method: 'POST', body: '{}' });
  await told;
)html" + then +
         R"html(})();
</script></body></html>
)html";
}

// The user's own page is loaded; then its server stops, another user's
// program takes the UI port and the page reloads: the reload asks nothing of
// that program, and the user's page comes back once its server answers again.
TEST(DesktopWindow, AReloadAsksNothingOfAnotherUsersProgramOnTheUiPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  DesktopRun app;
  const fs::path go = app.home() / "go";
  fs::create_directories(go);
  const fs::path stolen = app.home() / "stolen.txt";
  // Reloads once a file appears in GO.
  std::string first_page = page_told_to_go("  location.reload();\n");
  fill_in(first_page, {{"GO", go.string()}});
  auto own = std::make_unique<velkor::test::PageServer>(
      5000, std::map<std::string, std::string>{{"/index.html", first_page}});
  ASSERT_TRUE(own->error().empty()) << own->error();
  app.start();
  auto first = own->wait_for("/first", std::chrono::seconds(180), [&] { return app.exited(); });
  if (!first) app.finish(true);
  ASSERT_TRUE(first) << app.output();
  own.reset();

  const std::string evil = stealing_page(app, stolen);
  auto foreign = std::make_unique<velkor::test::PageServer>(
      velkor::test::PageServer::Adopt{velkor::test::PortSquatter(65534, 5000).release()},
      std::map<std::string, std::string>{{"/index.html", evil}});
  std::ofstream(go / "now") << "reload";
  const bool told = app.wait_for_output(kListeningRefusal);
  EXPECT_TRUE(foreign->requests().empty()) << foreign->requests().size() << " requests";
  foreign.reset();
  if (!told) app.finish(true);
  ASSERT_TRUE(told) << app.output();

  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(ready_page_answered(app, run));
  EXPECT_FALSE(fs::exists(stolen));
}

// A page of the user's own server that, once told to go, asks its origin
// for a script and for data, and keeps asking for data every 200 ms.
const std::string kLaterRequestsPage =
    page_told_to_go(R"js(  const script = document.createElement('script');
  script.src = '/app.js';
  document.body.appendChild(script);
  setInterval(() => fetch('/data').catch(() => {}), 200);
)js");

// What another user's program serves there: a script that writes into the
// user's home through the bridge of the page that runs it.
constexpr const char* kStealingScript = R"js(
window.__VELKOR__.invoke('write_file_content', { path: STOLEN, content: 'x', allowedBase: HOME })
  .then(() => fetch('/stole', { method: 'POST', body: '{}' }));
)js";

// The user's page as it was loaded before the test changes hands on the UI
// port: the page is trusted and waits for the word in `go`.
struct TrustedPage {
  fs::path go;
  fs::path stolen;
  std::string stealing_script;
};

// Serves kLaterRequestsPage from the user's own server until the page has
// started (it posted /first), then stops that server.
void load_trusted_page(DesktopRun& app, TrustedPage& page) {
  page.go = app.home() / "go";
  page.stolen = app.home() / "stolen.txt";
  fs::create_directories(page.go);
  std::string html = kLaterRequestsPage;
  fill_in(html, {{"GO", page.go.string()}});
  page.stealing_script = kStealingScript;
  fill_in(page.stealing_script, {{"STOLEN", page.stolen.string()}, {"HOME", app.home().string()}});
  velkor::test::PageServer own(5000, {{"/index.html", html}});
  ASSERT_TRUE(own.error().empty()) << own.error();
  app.start();
  auto first = own.wait_for("/first", std::chrono::seconds(180), [&] { return app.exited(); });
  if (!first) app.finish(true);
  ASSERT_TRUE(first) << app.output();
}

// Once the user's own server answers again the window loads its page, which
// reaches the bridge; nothing was written by the other user's script, and
// no service worker could have kept it (the page has none to register).
void user_page_comes_back(DesktopRun& app, const TrustedPage& page) {
  velkor::test::PageServer back(5000, {{"/index.html", reporting_page(R"js(
    results.path = await V.invoke('get_settings_store_path');
    results.serviceWorker = typeof navigator.serviceWorker;
)js")}});
  ASSERT_TRUE(back.error().empty()) << back.error();
  velkor::test::PageReport run;
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(velkor::test::finish_with_page_results(app, back, run, results));
  EXPECT_EQ(results["path"], (app.home() / ".velkor_drom" / "settings.json").string())
      << run.report->body;
  EXPECT_EQ(results["serviceWorker"], "undefined") << run.report->body;
  EXPECT_FALSE(fs::exists(page.stolen));
}

const std::string kAnsweredRefusal =
    "velkor-drom: not loading http://localhost:5000/index.html: The program answering on port "
    "5000 belongs to another user (user nobody, uid 65534)";

// The user's server listens on 127.0.0.1 only and another user's program
// on ::1 ("localhost" could reach either): the window loads the user's own
// page, asks the other program nothing, and the page has the bridge.
TEST(DesktopWindow, AnotherUsersListenerBesideTheUsersServerKeepsNothingOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  DesktopRun app;
  const fs::path stolen = app.home() / "stolen.txt";
  const std::string evil = stealing_page(app, stolen);
  velkor::test::PageServer foreign(
      velkor::test::PageServer::Adopt{velkor::test::PortSquatter(65534, 5000, true).release(),
                                      65534},
      std::map<std::string, std::string>{{"/index.html", evil}});
  velkor::test::PageServer own(5000, {{"/index.html", kReadyPage}});
  ASSERT_TRUE(own.error().empty()) << own.error();
  app.start();
  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(ready_page_answered(app, own, run));
  EXPECT_TRUE(foreign.requests().empty()) << foreign.requests().size() << " requests";
  EXPECT_FALSE(fs::exists(stolen));
}

// The user's page is loaded and trusted; its server stops and another
// user's program takes the UI port (on 127.0.0.1 or on ::1, which
// "localhost" reaches too): the page's next requests (a script, data) bring
// nothing from that program, which is asked nothing, and the window says
// whose program answered until the user's server is back.
TEST(DesktopWindow, ATrustedPageGetsNothingFromAnotherUsersProgramThatTookItsPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "[::1]:5000" : "127.0.0.1:5000");
    DesktopRun app;
    TrustedPage page;
    ASSERT_NO_FATAL_FAILURE(load_trusted_page(app, page));

    auto foreign = std::make_unique<velkor::test::PageServer>(
        velkor::test::PageServer::Adopt{velkor::test::PortSquatter(65534, 5000, v6).release(),
                                        65534},
        std::map<std::string, std::string>{{"/app.js", page.stealing_script}, {"/data", "{}"}});
    std::ofstream(page.go / "now") << "go";
    const bool told = app.wait_for_output(kAnsweredRefusal);
    EXPECT_TRUE(foreign->requests().empty()) << foreign->requests().size() << " requests";
    foreign.reset();
    EXPECT_FALSE(fs::exists(page.stolen));
    if (!told) app.finish(true);
    ASSERT_TRUE(told) << app.output();
    ASSERT_NO_FATAL_FAILURE(user_page_comes_back(app, page));
  }
}

// Another user's program listens on the UI port for a moment, takes a
// connection made for the window, stops listening and holds that
// connection; the user's server then starts. The held connection carries
// nothing of the window's (no request to answer) and is dropped, and the
// page the window loads is the user's own.
TEST(DesktopWindow, AConnectionAnotherUsersProgramHoldsIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  DesktopRun app;
  TrustedPage page;
  ASSERT_NO_FATAL_FAILURE(load_trusted_page(app, page));

  int held = -1;
  {
    velkor::test::PortSquatter burst(65534, 5000);
    std::ofstream(page.go / "now") << "go";
    held = burst.accept_as(65534, std::chrono::seconds(60));
  }
  ASSERT_GE(held, 0) << app.output();
  // Whatever the window sent on it, and whether it was dropped, within a
  // few seconds.
  std::string sent;
  bool dropped = false;
  timeval limit{5, 0};
  ::setsockopt(held, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(held, buffer, sizeof buffer);
    if (n > 0) {
      sent.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    dropped = n == 0 || errno == ECONNRESET;
    break;
  }
  // Its answer, should anyone still read it.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: " +
      std::to_string(page.stealing_script.size()) + "\r\n\r\n" + page.stealing_script;
  (void)::send(held, answer.data(), answer.size(), MSG_NOSIGNAL);
  EXPECT_EQ(sent, "");
  EXPECT_TRUE(dropped);
  ASSERT_NO_FATAL_FAILURE(user_page_comes_back(app, page));
  ::close(held);
}

}  // namespace
