// A 64 MiB agent transcript read through the window, from a project on a
// host against the same read from a local project, in the same run.
//
// The real app under Xvfb, a real sshd on loopback standing for the host
// with the real daemon there (the window reaches it through its ssh
// tunnel), and a page of the bench's own that calls
// `read_agent_session_jsonl` through the window's bridge and times it from
// the call to the value in the page's hands. Both transcripts are the same
// bytes. The rounds alternate: the window moves to the host, reads, moves
// back, reads. Before each read the app's peak resident set is reset
// (/proc/<pid>/clear_refs), and read again after it: the peak during the
// read. The counters are the medians, and the ratios of the host read over
// the local one.
//
// Run it where nothing else listens on the UI's port 5000 (inside
// `unshare -rn`, for one).
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "acp/transcript_location.h"
#include "support/desktop_run.h"
#include "support/page_server.h"
#include "support/real_daemon.h"
#include "support/sshd_fixture.h"
#include "transcript_writer.h"

namespace {
namespace host_transcript_bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace velkor::test;

// Takes one call at a time from /next, runs it through the bridge and posts
// what came of it to /out: its time in the page and the size of its value
// (the value itself only for a small reply).
constexpr const char* kPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  const pause = (ms) => new Promise(resolve => setTimeout(resolve, ms));
  for (;;) {
    try {
      const call = await (await fetch('/next')).json();
      if (!call.cmd) { await pause(25); continue; }
      const start = performance.now();
      let out;
      try {
        const value = await V.invoke(call.cmd, call.args);
        const ms = performance.now() - start;
        out = { ok: true, ms, size: Array.isArray(value) ? value.length : 0 };
        if (!call.large) out.value = value === undefined ? null : value;
      } catch (e) {
        out = { ok: false, ms: performance.now() - start, error: String(e) };
      }
      await fetch('/out', { method: 'POST', body: JSON.stringify(out) });
    } catch (e) {
      await pause(100);
    }
  }
})();
</script></body></html>
)html";

class Page {
 public:
  Page()
      : server_(5000, {{"/index.html", kPage}, {"/", kPage}},
                [this](const Request& r) { return answer(r); }) {}

  const std::string& error() const { return server_.error(); }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }

  // Runs `command` in the page; the page's report, or nullopt after `limit`.
  std::optional<json> call(const std::string& command, json args, bool large,
                           std::chrono::seconds limit = 600s) {
    std::unique_lock lock(mutex_);
    outcome_.reset();
    calls_.push_back({{"cmd", command}, {"args", std::move(args)}, {"large", large}});
    if (!cv_.wait_for(lock, limit, [&] { return outcome_.has_value(); })) return std::nullopt;
    return outcome_;
  }

 private:
  std::optional<HttpReply> answer(const Request& r) {
    std::lock_guard lock(mutex_);
    if (r.path == "/next") {
      connected_ = true;
      HttpReply reply;
      if (calls_.empty()) {
        reply.body = "{}";
      } else {
        reply.body = calls_.front().dump();
        calls_.pop_front();
      }
      return reply;
    }
    if (r.path == "/out") {
      outcome_ = json::parse(r.body, nullptr, false);
      cv_.notify_all();
      return HttpReply{"application/json", "{}"};
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> calls_;
  std::optional<json> outcome_;
  bool connected_ = false;
  PageServer server_;
};

// The peak resident set of `pid` since the last reset, in MiB.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void BM_HostTranscriptThroughTheWindow(benchmark::State& state) {
  if (!Sshd::available()) {
    state.SkipWithError("sshd is not installed");
    return;
  }
  Sshd sshd;
  SshClientOnPath client(sshd.client_options());
  DaemonProcessOptions on_host;
  on_host.home = sshd.remote_home();
  DaemonProcess daemon(on_host);
  DesktopRun app;
  Page page;
  if (!page.error().empty()) {
    state.SkipWithError(page.error().c_str());
    return;
  }
  const fs::path project = app.dir() / "project";
  fs::create_directories(project);
  const std::size_t target = static_cast<std::size_t>(state.range(0)) << 20;
  // The same bytes on both sides.
  const auto local = velkor::acp::transcript_path(app.home().string(), project.string(), "s");
  const auto remote =
      velkor::acp::transcript_path(sshd.remote_home().string(), sshd.remote_home().string(), "s");
  if (!local || !remote) {
    state.SkipWithError("no transcript path");
    return;
  }
  const auto written = transcript_writer::write_transcript(*local, target);
  fs::create_directories(remote->parent_path());
  fs::copy_file(*local, *remote, fs::copy_options::overwrite_existing);

  app.env()["PATH"] = std::getenv("PATH");
  app.start();
  for (int i = 0; i < 1800 && !page.connected() && !app.exited(); ++i)
    std::this_thread::sleep_for(100ms);
  const pid_t app_pid = app.app_pid();
  if (!page.connected() || app_pid <= 0) {
    state.SkipWithError(("the window did not come up:\n" + app.output()).c_str());
    return;
  }
  auto move = [&](bool to_host) -> std::optional<std::string> {
    const auto moved =
        to_host ? page.call("remote_use_remote",
                            {{"host", sshd.host()},
                             {"user", sshd.user()},
                             {"port", sshd.port()},
                             {"localPath", project.string()},
                             {"wsUrl", "ws://127.0.0.1:1"},
                             {"remoteProjectPath", sshd.remote_home().string()},
                             {"githubUrl", ""},
                             {"tunnel", true},
                             {"remoteWsPort", daemon.port()}},
                            false)
                : page.call("remote_use_local", {{"localPath", project.string()}}, false);
    if (!moved || !moved->value("ok", false))
      return moved ? moved->dump() : std::string("no answer");
    return std::nullopt;
  };
  struct Read {
    double ms = 0, peak = 0;
  };
  auto read = [&]() -> std::optional<Read> {
    reset_peak(app_pid);
    const auto done = page.call("read_agent_session_jsonl",
                                {{"worktreePath", project.string()}, {"sessionId", "s"}}, true);
    if (!done || !done->value("ok", false) || done->value("size", std::size_t{0}) != written.lines)
      return std::nullopt;
    return Read{done->value("ms", 0.0), peak_mib(app_pid)};
  };
  std::vector<double> host_ms, local_ms, host_peak, local_peak;
  const double idle_peak = peak_mib(app_pid);
  for (auto _ : state) {
    if (auto failed = move(true)) {
      state.SkipWithError(("the window did not move to the host: " + *failed).c_str());
      break;
    }
    const auto on_host_read = read();
    if (auto failed = move(false)) {
      state.SkipWithError(("the window did not come back: " + *failed).c_str());
      break;
    }
    const auto local_read = read();
    if (!on_host_read || !local_read) {
      state.SkipWithError(("a read failed:\n" + app.output()).c_str());
      break;
    }
    host_ms.push_back(on_host_read->ms);
    host_peak.push_back(on_host_read->peak);
    local_ms.push_back(local_read->ms);
    local_peak.push_back(local_read->peak);
  }
  app.finish(true);
  using benchmark::Counter;
  const double h = median(host_ms), l = median(local_ms);
  state.counters["file_MiB"] = Counter(static_cast<double>(written.bytes) / (1 << 20));
  state.counters["host_ms"] = Counter(h);
  state.counters["local_ms"] = Counter(l);
  state.counters["host_over_local"] = Counter(l > 0 ? h / l : 0);
  state.counters["host_peak_MiB"] = Counter(median(host_peak));
  state.counters["local_peak_MiB"] = Counter(median(local_peak));
  state.counters["max_host_peak_MiB"] =
      Counter(host_peak.empty() ? 0 : *std::max_element(host_peak.begin(), host_peak.end()));
  state.counters["idle_peak_MiB"] = Counter(idle_peak);
  std::string rounds;
  for (std::size_t i = 0; i < host_ms.size(); ++i) {
    rounds += "host " + std::to_string(static_cast<int>(host_ms[i])) + " ms/" +
              std::to_string(static_cast<int>(host_peak[i])) + " MiB, local " +
              std::to_string(static_cast<int>(local_ms[i])) + " ms/" +
              std::to_string(static_cast<int>(local_peak[i])) + " MiB; ";
  }
  state.SetLabel(rounds);
}
BENCHMARK(BM_HostTranscriptThroughTheWindow)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace host_transcript_bench
}  // namespace
