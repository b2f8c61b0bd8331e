// A page that falls behind holds a local terminal's program up: the real
// desktop binary under Xvfb, a page whose first terminal message keeps it
// busy for a while, and `seq` in a local terminal. The program cannot end
// before the page has taken most of its output, and every byte arrives in
// order once the page goes on. And a page that is slow over every message
// still gets each one, in order, before the reply of a call made after
// them, however its handler ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/page_report.h"
#include "support/page_server.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBacklogPageLines = 2000000;

// The page that runs `steps` (JavaScript that fills `results`, with the
// bridge as `V`), with WORK in them naming `work`: it keeps an exception
// as `results.error`, reports the results to /report and closes its window.
// Served to the app started here; `results` once the app ended cleanly.
void run_terminal_page(velkor::test::DesktopRun& app, const std::string& steps,
                       const fs::path& work, nlohmann::json& results) {
  std::string page = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try {
)html" + steps + R"html(  } catch (e) {
    results.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";
  for (auto at = page.find("WORK"); at != std::string::npos; at = page.find("WORK", at))
    page.replace(at, 4, work.string());
  velkor::test::PageServer server(5000, {{"/index.html", page}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  app.start();
  velkor::test::PageReport run;
  ASSERT_NO_FATAL_FAILURE(velkor::test::finish_with_page_results(app, server, run, results));
}

// WORK: the folder the terminal runs in; its program writes the time it
// ended (nanoseconds) to WORK/ended.
const std::string kBacklogPage = R"js(    let bytes = 0;
    let tail = '';
    let first = true;
    let ended;
    const end = new Promise(resolve => { ended = resolve; });
    const onOutput = new V.Channel(m => {
      if (m.type !== 'Data') return;
      const chunk = atob(m.data);
      bytes += chunk.length;
      tail = (tail + chunk).slice(-16);
      if (first) {
        // A page busy elsewhere takes nothing for a while.
        first = false;
        const until = Date.now() + 8000;
        while (Date.now() < until) {}
        results.busyUntil = Date.now();
      }
      if (tail.endsWith('END\r\n')) ended();
    });
    await V.invoke('pty_spawn', { shell: 'WORK/seq.sh', cols: 80, rows: 24, cwd: 'WORK', channel: onOutput });
    await end;
    results.bytes = bytes;
)js";

TEST(PageBacklog, APageThatFallsBehindHoldsALocalTerminalsProgramUp) {
  velkor::test::DesktopRun app;
  const fs::path work = app.dir() / "work";
  fs::create_directories(work);
  {
    std::ofstream script(work / "seq.sh");
    script << "#!/bin/sh\nseq 1 " << kBacklogPageLines << "\necho END\ndate +%s%N > '"
           << (work / "ended").string() << "'\nexec sleep 1000\n";
  }
  fs::permissions(work / "seq.sh", fs::perms::owner_all);

  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_terminal_page(app, kBacklogPage, work, results));
  ASSERT_FALSE(results.contains("error")) << results.dump();

  std::uint64_t want = 0;
  for (int i = 1; i <= kBacklogPageLines; ++i) want += std::to_string(i).size() + 2;
  want += 5;  // "END\r\n"
  EXPECT_EQ(results["bytes"].get<std::uint64_t>(), want);
  // The program ended only after the page had gone on.
  std::ifstream ended(work / "ended");
  std::uint64_t ended_ns = 0;
  ASSERT_TRUE(ended >> ended_ns);
  EXPECT_GT(ended_ns / 1000000, results["busyUntil"].get<std::uint64_t>());
}

// WORK: the folder the terminal runs in. The page closes the terminal while
// its program still writes, with many messages still on their way.
const std::string kSlowHandlerPage = R"js(    let text = '';
    let messages = 0;
    let exited = false;
    let dataAfterExit = 0;
    let flowing;
    const flows = new Promise(resolve => { flowing = resolve; });
    const onOutput = new V.Channel(m => {
      if (m.type === 'Exit') {
        exited = true;
        return;
      }
      if (exited) ++dataAfterExit;
      text += atob(m.data);
      if (++messages === 20) flowing();
      const until = performance.now() + 10;
      while (performance.now() < until) {}
      if (messages % 3 === 0) throw new Error('this handler fails after taking its message');
    });
    const id = await V.invoke('pty_spawn', { shell: 'WORK/out.sh', cols: 80, rows: 24, cwd: 'WORK', channel: onOutput });
    await flows;
    await V.invoke('pty_kill', { id });
    results.exitedBeforeKillReply = exited;
    results.dataAfterExit = dataAfterExit;
    results.messages = messages;
    const lines = text.split('\r\n');
    results.lines = lines.length - 1;
    results.firstWrongLine = -1;
    for (let i = 0; i < lines.length - 1; ++i) {
      if (lines[i] !== String(i + 1)) {
        results.firstWrongLine = i + 1;
        break;
      }
    }
)js";

TEST(PageBacklog, ASlowPageGetsEveryMessageInOrderBeforeALaterReply) {
  velkor::test::DesktopRun app;
  const fs::path work = app.dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "out.sh") << "#!/bin/sh\nstty -echo\nexec seq 1 1000000000\n";
  fs::permissions(work / "out.sh", fs::perms::owner_all);

  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(run_terminal_page(app, kSlowHandlerPage, work, results));
  ASSERT_FALSE(results.contains("error")) << results.dump();
  EXPECT_TRUE(results["exitedBeforeKillReply"].get<bool>()) << results.dump();
  EXPECT_EQ(results["dataAfterExit"], 0) << results.dump();
  EXPECT_EQ(results["firstWrongLine"], -1) << results.dump();
  EXPECT_GT(results["lines"].get<int>(), 0) << results.dump();
}

}  // namespace
