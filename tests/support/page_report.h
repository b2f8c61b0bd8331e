// A desktop window test's run on a page that posts its results to /report:
// the app started, the page's report awaited, the app let end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/desktop_run.h"
#include "support/page_server.h"

namespace velkor::test {

struct PageReport {
  std::optional<Request> report;  // none when the page never reported
  std::vector<pid_t> leftovers;   // what `DesktopRun::finish` had to kill
  std::string log;                // the app's output

  nlohmann::json results() const { return nlohmann::json::parse(report->body); }
};

// What a test says when the page never reported: the requests the page made
// and the app's output.
inline std::string page_never_reported(PageServer& server, const std::string& log) {
  std::string text = "the page never reported; requests:\n";
  for (const auto& r : server.requests()) {
    text += r.method + " " + r.host + r.path + " " + r.body + "\n";
  }
  return text + "app output:\n" + log;
}

// With `app` started: waits for the page's report (until the app ends),
// then lets the app end, asking it to close its window when the page never
// reported.
inline PageReport await_page_report(DesktopRun& app, PageServer& server) {
  PageReport run;
  run.report = server.wait_for("/report", std::chrono::seconds(180), [&] { return app.exited(); });
  run.leftovers = app.finish(!run.report);
  run.log = app.output();
  return run;
}

// The page's results, once the app is started: awaits the report, lets the
// app end and checks that it ended cleanly (`expect_ended_cleanly`). Fails
// the test fatally when the page never reported; call it in
// ASSERT_NO_FATAL_FAILURE.
inline void finish_with_page_results(DesktopRun& app, PageServer& server, PageReport& run,
                                     nlohmann::json& results) {
  run = await_page_report(app, server);
  ASSERT_TRUE(run.report) << page_never_reported(server, run.log);
  expect_ended_cleanly(app, run.leftovers, run.log);
  results = run.results();
}

}  // namespace velkor::test
