// A page that falls behind holds a local terminal's program up: the real
// desktop binary under Xvfb, a page whose first terminal message keeps it
// busy for a while, and `seq` in a local terminal. The program cannot end
// before the page has taken most of its output, and every byte arrives in
// order once the page goes on.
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

// WORK: the folder the terminal runs in; its program writes the time it
// ended (nanoseconds) to WORK/ended.
constexpr const char* kBacklogPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try {
    let bytes = 0;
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
  } catch (e) {
    results.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";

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
  std::string page = kBacklogPage;
  for (auto at = page.find("WORK"); at != std::string::npos; at = page.find("WORK", at))
    page.replace(at, 4, work.string());

  velkor::test::PageServer server(5000, {{"/index.html", page}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  app.start();
  velkor::test::PageReport run;
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(velkor::test::finish_with_page_results(app, server, run, results));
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

}  // namespace
