// Agent sessions under load:
// - message chunks streamed from a fast agent (acp_stream_producer.c, which
//   writes as fast as the pipe takes) through the client and its batching to
//   the event sink, against a plain node line reader (split lines and
//   JSON.parse, acp_stream_anchor.mjs) reading the same agent in the same
//   run: throughput, our process's CPU per chunk and its resident set growth
//   over a turn;
// - the same fast agent's chunks carried on through the desktop's window
//   road (the web-view event sink, the application's events, the script
//   each window's web view is handed) to a window on a display of our own
//   (Xvfb), against the node line reader in the same run;
// - the same comparison behind the protocol SDK's own agent (the scripted
//   agent's flood);
// - message chunks streamed from a scripted agent through the client and its
//   batching to the event sink, one session, many chunks per turn;
// - the same stream through the protocol SDK's own example client, for
//   comparison (the time from its prompt to the end of the turn);
// - the memory our process spends per idle session (resident set growth per
//   extra session; the agent processes are not counted).
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "acp/rpc/line_reader.h"
#include "acp/runner.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "shell/app.h"
#include "support/page_server.h"
#include "support/xvfb.h"
#include "util/process.h"
#include "util/runtime.h"
#include "util/which.h"

namespace {
namespace acp_stream_bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velkor;

template <typename F>
void run(F make) {
  asio::io_context io(1);
  asio::co_spawn(io, make(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Absolute, so that it holds from any working directory (the agents run in
// directories of their own).
fs::path bench_dir() { return VELKOR_BENCH_DIR; }

fs::path agents_dir() { return bench_dir().parent_path() / "tests/support/agents"; }

// A temporary directory holding a program `name` that runs the scripted
// agent; removed on destruction.
struct AgentDir {
  fs::path dir;
  fs::path program;

  AgentDir(const std::string& node, const std::string& name, const std::string& tag) {
    dir = fs::temp_directory_path() / ("velkor-bench-" + tag + "-" + std::to_string(getpid()));
    fs::create_directories(dir);
    program = dir / name;
    std::ofstream(program) << "#!/bin/sh\nexec '" << node << "' '"
                           << (agents_dir() / "scripted_agent.mjs").string() << "'\n";
    chmod(program.c_str(), 0755);
  }
  ~AgentDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::optional<std::string> node_or_skip(benchmark::State& state) {
  auto node = find_executable("node");
  if (!node || !fs::exists(agents_dir() / "node_modules")) {
    state.SkipWithError("node or tests/support/agents/node_modules missing");
    return std::nullopt;
  }
  return node;
}

// A session of `program`, run in `cwd`, whose events go to `sink`.
std::optional<acp::AcpSpawnResult> start_session(base::EventSink sink, acp::AcpState& acp_state,
                                                 const fs::path& cwd, const std::string& program,
                                                 const std::string& key) {
  std::optional<acp::AcpSpawnResult> session;
  run([&]() -> asio::awaitable<void> {
    acp::AcpRunnerInputs in{std::move(sink), acp_state.stream_tx};
    in.cwd = cwd.string();
    in.session_key = key;
    in.pending_permissions = acp_state.pending_permissions;
    in.bin_name = program;
    in.child_pids = acp_state.child_pids;
    auto s = co_await acp::spawn_acp_runner(std::move(in));
    if (s) session.emplace(std::move(*s));
  });
  return session;
}

std::optional<acp::AcpSpawnResult> start_session(base::DaemonEventBroadcast& events,
                                                 acp::AcpState& acp_state, const AgentDir& agent,
                                                 const std::string& key) {
  return start_session(base::EventSink::daemon(events), acp_state, agent.dir,
                       agent.program.string(), key);
}

void shut_down(acp::AcpSpawnResult& session) {
  run([&]() -> asio::awaitable<void> {
    acp::AcpCmd shutdown = acp::AcpCmdShutdown{};
    co_await session.cmd_tx.async_send(std::move(shutdown));
  });
}

void BM_StreamChunksOneSession(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "stream");
  base::DaemonEventBroadcast events(1 << 20);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  auto session = start_session(events, acp_state, agent, "bench:1");
  if (!session) {
    state.SkipWithError("the agent did not start");
    return;
  }
  const int chunks = static_cast<int>(state.range(0));
  std::uint64_t events_seen = 0;
  for (auto _ : state) {
    run([&]() -> asio::awaitable<void> {
      auto [tx, rx] = make_oneshot<VoidResult>();
      acp::AcpCmd cmd =
          acp::AcpCmdPrompt{session->session_id, "flood " + std::to_string(chunks), std::move(tx)};
      co_await session->cmd_tx.async_send(std::move(cmd));
      for (;;) {
        auto r = co_await listener.recv();
        auto* e = std::get_if<base::DaemonEvent>(&r);
        if (!e) continue;
        ++events_seen;
        if (e->name == "acp:turn-complete") break;
      }
      co_await rx.recv();
    });
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  state.counters["events_per_turn"] = benchmark::Counter(static_cast<double>(events_seen) /
                                                         static_cast<double>(state.iterations()));
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_StreamChunksOneSession)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Our client against the node line reader, on the same agent ----

struct TurnFigures {
  double seconds = 0;
  double cpu_seconds = 0;
  std::int64_t rss_added = 0;  // peak resident set during the turn over the one before
  std::uint64_t chunks = 0;    // agent chunks (ours: text bytes seen in events)
};

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "VmRSS" or "VmHWM" line of /proc/self/status, in bytes.
std::int64_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream in(line.substr(key.size() + 1));
      std::int64_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Starts counting the peak resident set afresh from the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One "flood N" turn through our client, from the prompt to the turn's end
// at the event sink. The chunk count is the message text seen in events
// divided by the agent's text per chunk.
TurnFigures our_turn(acp::AcpSpawnResult& session, BroadcastReceiver<base::DaemonEvent>& listener,
                     int chunks, std::size_t text_per_chunk) {
  TurnFigures f;
  std::uint64_t text = 0;
  const std::int64_t rss_before = status_bytes("VmRSS");
  reset_peak_rss();
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<VoidResult>();
    acp::AcpCmd cmd =
        acp::AcpCmdPrompt{session.session_id, "flood " + std::to_string(chunks), std::move(tx)};
    co_await session.cmd_tx.async_send(std::move(cmd));
    for (;;) {
      auto r = co_await listener.recv();
      auto* e = std::get_if<base::DaemonEvent>(&r);
      if (!e) continue;
      if (e->name == "acp:message-chunk") {
        text += e->payload["text"].get_ref<const std::string&>().size();
      } else if (e->name == "acp:turn-complete") {
        break;
      }
    }
    co_await rx.recv();
  });
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_seconds = process_cpu_seconds() - cpu_before;
  f.rss_added = status_bytes("VmHWM") - rss_before;
  f.chunks = text / text_per_chunk;
  return f;
}

// One turn of the node line reader on `agent_argv`, as it reports it.
std::optional<TurnFigures> node_turn(const std::string& node, const std::vector<std::string>& agent,
                                     int chunks, const std::string& cwd) {
  ProcessSpec spec;
  spec.argv = {node, (bench_dir() / "acp_stream_anchor.mjs").string(), std::to_string(chunks)};
  spec.argv.insert(spec.argv.end(), agent.begin(), agent.end());
  spec.cwd = cwd;
  spec.stderr_mode = OutputTarget::null();
  spec.kill_on_drop = true;
  std::string report;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto process = Process::spawn(ex, spec);
    if (!process) co_return;
    acp::rpc::LineReader reader(std::move(*process->stdout_pipe()));
    process->stdout_pipe().reset();
    while (auto line = co_await reader.next()) report = line->text;
    co_await process->async_wait();
  });
  auto value = nlohmann::json::parse(report, nullptr, false);
  if (!value.is_object() || !value.contains("seconds")) return std::nullopt;
  TurnFigures f;
  f.seconds = value["seconds"].get<double>();
  f.cpu_seconds = value["cpuMicros"].get<double>() / 1e6;
  f.chunks = value["chunks"].get<std::uint64_t>();
  return f;
}

struct Totals {
  TurnFigures sum;
  std::int64_t max_rss_added = 0;
  void add(const TurnFigures& f) {
    sum.seconds += f.seconds;
    sum.cpu_seconds += f.cpu_seconds;
    sum.chunks += f.chunks;
    max_rss_added = std::max(max_rss_added, f.rss_added);
  }
  double chunks_per_second() const { return sum.seconds > 0 ? sum.chunks / sum.seconds : 0; }
  double cpu_micros_per_chunk() const {
    return sum.chunks > 0 ? sum.cpu_seconds * 1e6 / sum.chunks : 0;
  }
};

void report(benchmark::State& state, const Totals& ours, const Totals& node) {
  using benchmark::Counter;
  state.counters["ours_chunks_per_s"] = Counter(ours.chunks_per_second());
  state.counters["node_chunks_per_s"] = Counter(node.chunks_per_second());
  state.counters["ours_over_node"] = Counter(
      node.chunks_per_second() > 0 ? ours.chunks_per_second() / node.chunks_per_second() : 0);
  state.counters["ours_cpu_us_per_chunk"] = Counter(ours.cpu_micros_per_chunk());
  state.counters["node_cpu_us_per_chunk"] = Counter(node.cpu_micros_per_chunk());
  state.counters["ours_rss_added_MiB"] =
      Counter(static_cast<double>(ours.max_rss_added) / (1024.0 * 1024.0));
}

// The fast agent: 202-byte chunk lines as fast as the pipe takes them. Each
// iteration runs one turn through our client and one through node.
void BM_FastAgentOursVsNode(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  const std::string producer = VELKOR_STREAM_PRODUCER;
  constexpr std::size_t kTextPerChunk = 34;  // the producer's text per 202-byte line
  const int chunks = static_cast<int>(state.range(0));
  // The daemon's own capacity: what a client that keeps up is given.
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  AgentDir dir(*node, "unused", "fast");
  std::optional<acp::AcpSpawnResult> session =
      start_session(base::EventSink::daemon(events), acp_state, dir.dir, producer, "bench:fast");
  if (!session) {
    state.SkipWithError("the fast agent did not start");
    return;
  }
  // The first turn pays the one-time costs (buffers reaching their size);
  // its resident set growth is reported on its own.
  const TurnFigures first = our_turn(*session, listener, chunks, kTextPerChunk);
  state.counters["ours_first_turn_rss_added_MiB"] =
      benchmark::Counter(static_cast<double>(first.rss_added) / (1024.0 * 1024.0));
  Totals ours, theirs;
  for (auto _ : state) {
    ours.add(our_turn(*session, listener, chunks, kTextPerChunk));
    auto n = node_turn(*node, {producer}, chunks, dir.dir.string());
    if (!n) {
      state.SkipWithError("the node line reader failed");
      break;
    }
    theirs.add(*n);
  }
  report(state, ours, theirs);
  if (ours.sum.chunks != static_cast<std::uint64_t>(chunks) * state.iterations()) {
    state.SkipWithError("our client lost text");
  }
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_FastAgentOursVsNode)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- The same stream on to the page ----

// An X display of our own: Xvfb on the first free display number, which it
// writes to us. It ends with this process (a parent-death signal), so that
// the window's connection to it never breaks while the process lives.
std::optional<std::string> own_display(std::string& error) {
  static std::optional<std::string> display;
  static std::string failure;
  static std::once_flag started;
  std::call_once(started, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      failure = "pipe failed";
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 2);
      ::dup2(fds[1], 1);
      const char* argv[] = {"Xvfb",         "-displayfd", "1",   "-screen", "0",
                            "1280x1024x24", "-nolisten",  "tcp", nullptr};
      ::execv("/usr/bin/Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) {
      failure = "Xvfb did not start";
      return;
    }
    display = ":" + number;
  });
  if (!display) error = failure;
  return display;
}

constexpr const char* kPage = R"html(<!doctype html>
<html><body><script>
(async () => {
  const V = window.__VELKOR__;
  let text = 0;
  await V.listen('acp:message-chunk', e => { text += e.payload.text.length; });
  await V.listen('acp:turn-complete', () => {
    V.invoke('page_text', { text: text });
    text = 0;
  });
  await V.invoke('page_ready');
})();
</script></body></html>
)html";

// The desktop application with one window on our own display, whose page
// its own server serves on a free loopback port (so that the window trusts
// it and gives it the bridge). The GTK main loop runs on a thread of its
// own; the page reports the message text its events brought at the end of
// each turn.
class PageWindow {
 public:
  explicit PageWindow(const std::filesystem::path& root) : server_(0, {{"/index.html", kPage}}) {
    if (!server_.error().empty()) {
      error_ = server_.error();
      return;
    }
    auto display = own_display(error_);
    if (!display) return;
    for (const auto& [name, value] : test::gui_environment(root)) {
      if (name.starts_with("XDG_") || name == "GDK_BACKEND" || name.starts_with("WEBKIT_"))
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("DISPLAY", display->c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    auto loaded = page_ready_.get_future();
    gui_ = std::thread([this] { run(); });
    if (loaded.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !loaded.get()) {
      std::lock_guard lock(mutex_);
      if (error_.empty()) error_ = "the window's page did not load";
    }
  }
  ~PageWindow() {
    {
      std::lock_guard lock(mutex_);
      if (app_) app_.exit(0);
    }
    if (gui_.joinable()) gui_.join();
    runtime_.shutdown();
  }
  std::string error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  const shell::AppHandle& app() const { return app_; }

  // Returns once the GUI thread has run everything posted to it before:
  // every event script emitted so far has been handed to the web view.
  void drain() const {
    std::promise<void> done;
    auto ran = done.get_future();
    app_.run_on_main([&done] { done.set_value(); });
    ran.wait();
  }

  // The message text the page had seen at the end of the turn just over.
  std::optional<std::uint64_t> page_text() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !reports_.empty(); }))
      return std::nullopt;
    const std::uint64_t text = reports_.front();
    reports_.erase(reports_.begin());
    return text;
  }

 private:
  void run() {
    shell::Builder builder;
    builder.runtime(runtime_);
    builder.setup([this](const shell::AppHandle& app) -> VoidResult {
      std::lock_guard lock(mutex_);
      app_ = app;
      return {};
    });
    builder.invoke_handler([this](shell::Invocation& inv) {
      if (inv.command == "page_ready") {
        if (!page_ready_set_.exchange(true)) page_ready_.set_value(true);
      } else if (inv.command == "page_text") {
        std::lock_guard lock(mutex_);
        reports_.push_back(inv.args.value("text", std::uint64_t{0}));
        changed_.notify_all();
      } else {
        return false;
      }
      inv.reply.resolve(nullptr);
      return true;
    });
    shell::Context ctx;
    ctx.ui_origin = "http://127.0.0.1:" + std::to_string(server_.port());
    ctx.windows.push_back(shell::WindowConfig{"main", 800, 600, "index.html", "page bench"});
    ctx.capabilities = {"core:event:default"};
    auto outcome = builder.run(ctx);
    {
      std::lock_guard lock(mutex_);
      if (!outcome) error_ = outcome.error();
      app_ = shell::AppHandle();
    }
    if (!page_ready_set_.exchange(true)) page_ready_.set_value(false);
  }

  Runtime runtime_{RuntimeOptions{2, 0, 2}};
  test::PageServer server_;
  std::thread gui_;
  std::promise<bool> page_ready_;
  std::atomic<bool> page_ready_set_{false};
  shell::AppHandle app_;  // set by the setup hook, cleared when the loop ends
  std::string error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> reports_;
};

// GTK runs once in a process, on one thread: the benchmarks share one
// window, whose folders go with the process.
PageWindow& shared_page_window() {
  struct Root {
    Root() : path(fs::temp_directory_path() / ("velkor-page-bench-" + std::to_string(::getpid()))) {
      fs::create_directories(path);
    }
    ~Root() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
    fs::path path;
  };
  static Root root;
  static PageWindow window(root.path / "gui");
  return window;
}

// One "flood N" turn through our client to the window: from the prompt to
// the GUI thread having handed the script of the turn's last chunk to the
// web view (the turn's end is seen by a listener inside the process). The
// chunk count is the message text the page's own listener saw, divided by
// the agent's text per chunk.
std::optional<TurnFigures> page_turn(acp::AcpSpawnResult& session, PageWindow& window, int chunks,
                                     std::size_t text_per_chunk) {
  std::promise<void> complete;
  auto completed = complete.get_future();
  const shell::ListenerId listener = window.app().listen(
      "acp:turn-complete", [&complete](const std::string&) { complete.set_value(); });
  TurnFigures f;
  const double cpu_before = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_oneshot<VoidResult>();
    acp::AcpCmd cmd =
        acp::AcpCmdPrompt{session.session_id, "flood " + std::to_string(chunks), std::move(tx)};
    co_await session.cmd_tx.async_send(std::move(cmd));
    co_await rx.recv();
  });
  completed.wait();
  window.drain();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpu_seconds = process_cpu_seconds() - cpu_before;
  window.app().unlisten(listener);
  auto text = window.page_text();
  if (!text) return std::nullopt;
  f.chunks = *text / text_per_chunk;
  return f;
}

// The fast agent's turns carried on to the page, each iteration one turn
// to the window and one through the node line reader. `page_chunks_per_s`
// and `page_over_node` state the page figure against the anchor.
void BM_FastAgentPageOursVsNode(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  const std::string producer = VELKOR_STREAM_PRODUCER;
  constexpr std::size_t kTextPerChunk = 34;
  const int chunks = static_cast<int>(state.range(0));
  AgentDir dir(*node, "unused", "page");
  PageWindow& window = shared_page_window();
  if (!window.error().empty()) {
    state.SkipWithError(("no window: " + window.error()).c_str());
    return;
  }
  acp::AcpState acp_state;
  // The desktop's own sink: every event of the process goes to the web view.
  std::optional<acp::AcpSpawnResult> session = start_session(
      base::EventSink::webview(window.app()), acp_state, dir.dir, producer, "main:page");
  if (!session) {
    state.SkipWithError("the fast agent did not start");
    return;
  }
  // The first turn pays the one-time costs (the page's first scripts too).
  if (!page_turn(*session, window, chunks, kTextPerChunk)) {
    state.SkipWithError("the page did not report its text");
    return;
  }
  Totals ours, theirs;
  for (auto _ : state) {
    auto page = page_turn(*session, window, chunks, kTextPerChunk);
    if (!page) {
      state.SkipWithError("the page did not report its text");
      break;
    }
    ours.add(*page);
    auto n = node_turn(*node, {producer}, chunks, dir.dir.string());
    if (!n) {
      state.SkipWithError("the node line reader failed");
      break;
    }
    theirs.add(*n);
  }
  using benchmark::Counter;
  state.counters["page_chunks_per_s"] = Counter(ours.chunks_per_second());
  state.counters["node_chunks_per_s"] = Counter(theirs.chunks_per_second());
  state.counters["page_over_node"] = Counter(
      theirs.chunks_per_second() > 0 ? ours.chunks_per_second() / theirs.chunks_per_second() : 0);
  state.counters["page_cpu_us_per_chunk"] = Counter(ours.cpu_micros_per_chunk());
  state.counters["node_cpu_us_per_chunk"] = Counter(theirs.cpu_micros_per_chunk());
  if (ours.sum.chunks != static_cast<std::uint64_t>(chunks) * state.iterations()) {
    state.SkipWithError("the page lost text");
  }
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_FastAgentPageOursVsNode)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);

// The window's road alone: the events a turn of the fast agent's chunks
// makes (message chunks of the client's 2,048-byte batches, then the turn's
// end), emitted through the desktop's sink as the client emits them, until
// the GUI thread has handed every script to the web view.
void BM_PageEventRoad(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  PageWindow& window = shared_page_window();
  if (!window.error().empty()) {
    state.SkipWithError(("no window: " + window.error()).c_str());
    return;
  }
  const base::EventSink sink = base::EventSink::webview(window.app());
  const std::string key = "main:road";
  // The producer's text: 34 bytes a chunk, sixty of them a batch.
  std::string batch;
  while (batch.size() < 2048) batch += "chunk text of thirty-four bytes 42";
  std::uint64_t lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < events; ++i) {
      sink.emit_json("acp:message-chunk",
                     nlohmann::ordered_json{{"sessionKey", key}, {"text", batch}, {"done", false}});
    }
    sink.emit_json("acp:turn-complete", nlohmann::ordered_json{{"sessionKey", key}});
    window.drain();
    state.PauseTiming();
    auto text = window.page_text();
    if (!text || *text != batch.size() * events) ++lost;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * events);
  if (lost > 0) state.SkipWithError("the page lost text");
}

BENCHMARK(BM_PageEventRoad)
    ->Arg(1700)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Behind the protocol SDK's own agent (the scripted agent's flood of
// one-letter chunks): what our client gets against what node gets.
void BM_SdkAgentOursVsNode(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "sdk-vs");
  const int chunks = static_cast<int>(state.range(0));
  // The daemon's own capacity: what a client that keeps up is given.
  base::DaemonEventBroadcast events(base::kDaemonEventCapacity);
  auto listener = events.subscribe();
  acp::AcpState acp_state;
  auto session = start_session(events, acp_state, agent, "bench:sdk");
  if (!session) {
    state.SkipWithError("the agent did not start");
    return;
  }
  Totals ours, theirs;
  for (auto _ : state) {
    ours.add(our_turn(*session, listener, chunks, 1));
    auto n = node_turn(*node, {agent.program.string()}, chunks, agent.dir.string());
    if (!n) {
      state.SkipWithError("the node line reader failed");
      break;
    }
    theirs.add(*n);
  }
  report(state, ours, theirs);
  shut_down(*session);
  session.reset();
}

BENCHMARK(BM_SdkAgentOursVsNode)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The SDK's example client starts its agent as "npx tsx agent.ts" and
// prompts "Hello, agent!"; here "npx" is the scripted agent, which answers
// any such prompt with the flood. Timed: from the client's prompt line to
// its end-of-turn line, so start-up is left out.
void BM_StreamChunksSdkExampleClient(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  const fs::path client =
      agents_dir() / "node_modules/@agentclientprotocol/sdk/dist/examples/client.js";
  AgentDir agent(*node, "npx", "sdk");
  const int chunks = static_cast<int>(state.range(0));
  const char* path = std::getenv("PATH");
  std::int64_t received = 0;
  for (auto _ : state) {
    ProcessSpec spec;
    spec.argv = {*node, client.string()};
    spec.cwd = agent.dir.string();
    spec.env["PATH"] = agent.dir.string() + ":" + (path ? path : "");
    spec.env["SCRIPTED_AGENT_FLOOD"] = std::to_string(chunks);
    spec.stderr_mode = OutputTarget::null();
    spec.kill_on_drop = true;
    double seconds = 0;
    bool finished = false;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto process = Process::spawn(ex, spec);
      if (!process) co_return;
      acp::rpc::LineReader reader(std::move(*process->stdout_pipe()));
      process->stdout_pipe().reset();
      std::optional<std::chrono::steady_clock::time_point> start;
      while (auto line = co_await reader.next()) {
        if (line->text.find("User:") != std::string::npos) {
          start = std::chrono::steady_clock::now();
        } else if (line->text.find("Agent completed") != std::string::npos && start) {
          seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
          finished = true;
        } else if (start && line->text.ends_with("x")) {
          ++received;
        }
      }
      co_await process->async_wait();
    });
    if (!finished) {
      state.SkipWithError("the example client did not finish its turn");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * chunks);
  state.counters["chunks_received_per_turn"] =
      benchmark::Counter(static_cast<double>(received) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_StreamChunksSdkExampleClient)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

std::int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident set growth of this process per extra idle session, measured
// after a first session has paid the one-time costs.
void BM_IdleSessionMemory(benchmark::State& state) {
  auto node = node_or_skip(state);
  if (!node) return;
  AgentDir agent(*node, "scripted-agent", "idle");
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    base::DaemonEventBroadcast events(1024);
    acp::AcpState acp_state;
    std::vector<acp::AcpSpawnResult> sessions;
    auto first = start_session(events, acp_state, agent, "idle:first");
    if (!first) {
      state.SkipWithError("the agent did not start");
      return;
    }
    sessions.push_back(std::move(*first));
    const std::int64_t before = resident_bytes();
    for (int i = 0; i < count; ++i) {
      auto s = start_session(events, acp_state, agent, "idle:" + std::to_string(i));
      if (!s) {
        state.SkipWithError("an agent did not start");
        return;
      }
      sessions.push_back(std::move(*s));
    }
    const std::int64_t after = resident_bytes();
    state.counters["rss_kib_per_idle_session"] =
        benchmark::Counter(static_cast<double>(after - before) / 1024.0 / count);
    for (auto& s : sessions) shut_down(s);
    sessions.clear();
    // Let the session threads finish before the shared objects go.
    for (;;) {
      {
        std::lock_guard lock(acp_state.child_pids->mutex);
        if (acp_state.child_pids->value.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

BENCHMARK(BM_IdleSessionMemory)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace acp_stream_bench
}  // namespace
