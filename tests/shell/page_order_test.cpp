// The page's calls to one terminal reach it in the order the page made
// them: the real desktop binary under Xvfb, a page that sends a thousand
// keystrokes to `cat` in a local terminal one call each, none awaited
// before the next (as a terminal view sends them), and reports what came
// back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/page_report.h"
#include "support/page_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKeystrokes = 1000;

// WORK: the folder of the terminal's program. `results.typed` is what the
// page sent, `results.output` what the terminal gave back after READY.
const std::string kTypingPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const results = {};
  try {
    let text = '';
    let typed = '';
    for (let i = 0; i < KEYSTROKES; ++i) typed += i + ',';
    let ready, ended;
    const isReady = new Promise(resolve => { ready = resolve; });
    const isEnded = new Promise(resolve => { ended = resolve; });
    const onOutput = new V.Channel(m => {
      if (m.type !== 'Data') return;
      text += atob(m.data);
      const at = text.indexOf('READY');
      if (at < 0) return;
      ready();
      if (text.length - at - 5 >= typed.length) ended();
    });
    const id = await V.invoke('pty_spawn', { shell: 'WORK/cat.sh', cols: 80, rows: 24, cwd: 'WORK', channel: onOutput });
    await isReady;
    const writes = [];
    for (let i = 0; i < KEYSTROKES; ++i) writes.push(V.invoke('pty_write', { id, data: btoa(i + ',') }));
    await Promise.all(writes);
    await isEnded;
    results.typed = typed;
    results.output = text.slice(text.indexOf('READY') + 5);
    await V.invoke('pty_kill', { id });
  } catch (e) {
    results.error = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(results) });
  await V.invoke('plugin:window|close');
})();
</script></body></html>
)html";

std::string typing_page(const fs::path& work) {
  std::string page = kTypingPage;
  for (auto at = page.find("WORK"); at != std::string::npos; at = page.find("WORK", at))
    page.replace(at, 4, work.string());
  const std::string count = std::to_string(kKeystrokes);
  for (auto at = page.find("KEYSTROKES"); at != std::string::npos; at = page.find("KEYSTROKES", at))
    page.replace(at, 10, count);
  return page;
}

TEST(PageOrder, KeystrokesSentOneByOneReachALocalTerminalInTheOrderTyped) {
  velkor::test::DesktopRun app;
  const fs::path work = app.dir() / "work";
  fs::create_directories(work);
  velkor::test::write_shell_script(work / "cat.sh", "stty raw -echo\nprintf READY\nexec cat\n");

  velkor::test::PageServer server(5000, {{"/index.html", typing_page(work)}});
  ASSERT_TRUE(server.error().empty()) << server.error();
  app.start();
  velkor::test::PageReport run;
  nlohmann::json results;
  ASSERT_NO_FATAL_FAILURE(velkor::test::finish_with_page_results(app, server, run, results));
  ASSERT_FALSE(results.contains("error")) << results.dump();
  EXPECT_EQ(results["output"], results["typed"]);
}

}  // namespace
