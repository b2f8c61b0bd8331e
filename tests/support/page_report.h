// A desktop window test's run on a page that posts its results to /report:
// the app started, the page's report awaited, the app let end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace velkor::test
