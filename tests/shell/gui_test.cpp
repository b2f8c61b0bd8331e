// Runs the real desktop binary under Xvfb against a small page served on
// 127.0.0.1:5000 (the product's fixed UI port; this is the only test that
// uses it). The page calls commands through the bridge, receives an event,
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

#include "test_build_paths.h"
#include "shell/page_server.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIndexPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try {
    const ping = new Promise(resolve => V.listen('test:ping', e => resolve(e.payload)));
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
    // The content security policy allows connections to the own origin only.
    results.cspBlocked = await fetch('http://127.0.0.1:5000/csp-probe').then(() => false, () => true);
    results.heads = document.querySelectorAll('head').length;
    const frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:5000/evil.html';
    document.body.appendChild(frame);
    location.href = 'http://127.0.0.1:5000/evil.html?top';
    await new Promise(resolve => setTimeout(resolve, 1500));
    results.origin = location.origin;
  } catch (e) {
    results.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";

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

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "velkor-gui-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(DesktopWindow, PageInvokesCommandsReceivesEventsAndClosingEndsEverything) {
  velkor::test::PageServer server(5000, {{"/index.html", kIndexPage}, {"/evil.html", kEvilPage}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  TempDir tmp;
  auto env = velkor::test::gui_environment(tmp.path);
  fs::path home = env["HOME"];

  // Everything the binary starts and leaves behind is re-parented to this
  // process, so that the test can see it end.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  fs::path log_path = tmp.path / "app.log";
  pid_t pid = velkor::test::spawn_under_xvfb({VELKOR_BINARY, "app"}, env, log_path, 140);

  std::atomic<bool> exited{false};
  int status = -1;
  std::thread waiter([&] {
    int s = 0;
    while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    status = s;
    exited = true;
  });

  auto report = server.wait_for("/report", 180s, [&] { return exited.load(); });
  if (!report) ::kill(-pid, SIGTERM);  // ask the app to close its window
  waiter.join();

  // Every descendant must end by itself once the app has gone.
  std::vector<pid_t> leftovers;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pid_t p = ::waitpid(-1, nullptr, WNOHANG);
    if (p > 0) continue;
    if (p < 0 && errno == ECHILD) break;
    if (std::chrono::steady_clock::now() > deadline) {
      for (auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == ::getpid()) {
          pid_t child = std::stoi(entry.path().filename().string());
          leftovers.push_back(child);
          ::kill(child, SIGKILL);
        }
      }
      while (::waitpid(-1, nullptr, 0) > 0) {
      }
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);

  std::ifstream log_in(log_path);
  std::string log((std::istreambuf_iterator<char>(log_in)), std::istreambuf_iterator<char>());
  std::string seen;
  for (const auto& r : server.requests())
    seen += r.method + " " + r.host + r.path + " " + r.body + "\n";
  ASSERT_TRUE(report) << "the page never reported; requests:\n" << seen << "app output:\n" << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << log;
  EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " processes outlived the app";

  auto results = nlohmann::json::parse(report->body);
  EXPECT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["path"], (home / ".velkor_drom" / "settings.json").string());
  EXPECT_EQ(results["unknown"], "Command Get_settings_store_path not found");
  EXPECT_EQ(results["refused"],
            "plugin:updater|download_and_install not allowed by the application's capabilities");
  EXPECT_EQ(results["event"], nlohmann::json({{"n", 7}}));
  EXPECT_EQ(results["stored"], "dark");
  EXPECT_EQ(results["listing"], nlohmann::json::parse(R"([{"name": "settings.json",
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
  EXPECT_EQ(results["cspBlocked"], true);
  EXPECT_EQ(results["origin"], "http://localhost:5000");

  // The store wrote through to settings.json.
  std::ifstream settings(home / ".velkor_drom" / "settings.json");
  ASSERT_TRUE(settings.good());
  EXPECT_EQ(nlohmann::json::parse(settings)["theme"], "dark");
  EXPECT_EQ(fs::status(home / ".velkor_drom").permissions() & fs::perms::all, fs::perms::owner_all);

  // Nothing of the other origin was ever loaded, in a frame or on top.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.host, "localhost:5000") << r.method << " " << r.path;
  }
}

}  // namespace
