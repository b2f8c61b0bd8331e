// The two heavy views: an agent transcript of 64 MiB and of 100 MiB read
// into the reply's text (time, and peak resident memory over the file's
// size), and the
// detailed agent view of a task with 10,000 conversation lines (the whole
// body, the part done under the store's read lock, and the page's JSON).
//
// Peak memory: the kernel's high-water mark (VmHWM) is reset before each
// read (clear_refs 5); the counter `peak_over_file` is the growth of the
// resident set above what it was before the read, divided by the file size.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/transcript_location.h"
#include "base/daemon_events.h"
#include "base/event_sink.h"
#include "proto/messages.h"
#include "remote/ws_client.h"
#include "support/command_harness.h"
#include "support/real_daemon.h"
#include "support/temp_dir.h"
#include "workflow/agent_transcripts.h"
#include "workflow/event_router.h"
#include "workflow/execution_views.h"
#include "workflow/orchestrator.h"
#include "workflow/session.h"
#include "workflow/task_execution_store.h"

namespace velkor::workflow {
namespace {
namespace execution_views_bench {

namespace fs = std::filesystem;

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

// kB of the named line of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const std::string& name, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

void reset_peak(const std::string& process = "self") {
  std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

// About 100 MB of transcript lines shaped like an agent's: user and
// assistant messages with text, tool calls and tool results of varied size.
std::size_t write_transcript(const fs::path& path, std::size_t target) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(7);
  std::size_t written = 0;
  std::string text;
  for (int i = 0; written < target; ++i) {
    text.assign(200 + random() % 4000, 'a' + static_cast<char>(i % 26));
    std::string line =
        R"({"parentUuid":"4f1c2d3e-0000-4000-8000-)" + std::to_string(100000000000 + i) +
        R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/project",)"
        R"("sessionId":"0b7e6c1e-8d3e-4a57-9a51-2f0f3c1d4e5f","version":"1.0.0",)"
        R"("type":")" +
        std::string(i % 3 ? "assistant" : "user") +
        R"(","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")" + text +
        R"("},{"type":"tool_use","id":"toolu_)" + std::to_string(i) +
        R"(","name":"Bash","input":{"command":"ls -la","description":"list"}}],)"
        R"("usage":{"input_tokens":12,"output_tokens":345,"cache_read_input_tokens":0}},)"
        R"("uuid":"9a8b7c6d-0000-4000-8000-)" +
        std::to_string(200000000000 + i) + R"(","timestamp":"2025-03-01T09:05:07.120Z"})" + "\n";
    out << line;
    written += line.size();
  }
  return written;
}

// The file's size in MiB is the argument.
void BM_ReadTranscript(benchmark::State& state) {
  velkor::test::TempDir dir;
  const fs::path path = dir.path() / "s.jsonl";
  const std::size_t size = write_transcript(path, static_cast<std::size_t>(state.range(0)) << 20);
  double worst = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kb("VmRSS");
    auto values = read_transcript(path, dir.path());
    const long peak = status_kb("VmHWM");
    if (!values) state.SkipWithError(values.error().c_str());
    benchmark::DoNotOptimize(values);
    worst = std::max(worst, (peak - before) * 1024.0 / static_cast<double>(size));
  }
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_over_file"] = worst;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadTranscript)
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The same transcript read by a remote window: the real daemon executable
// reads it on its host and sends the reply over the WebSocket; this process
// is the desktop (its WsClient, the check of the reply, the page's text).
// The file's size in MiB is the argument. Counters: the peak memory of each
// side over the file's size, and what the daemon still holds after the
// reply over what it held before (MB).
void BM_ReadTranscriptRemote(benchmark::State& state) {
  velkor::test::TempDir home;
  const std::string worktree = "/srv/project";
  const auto path = acp::transcript_path(home.path().string(), worktree, "s");
  if (!path) {
    state.SkipWithError(path.error().c_str());
    return;
  }
  fs::create_directories(path->parent_path());
  const std::size_t size = write_transcript(*path, static_cast<std::size_t>(state.range(0)) << 20);
  velkor::test::DaemonProcess daemon({.home = home.path(), .env = {}});
  const std::string pid = std::to_string(daemon.pid());
  velkor::test::CommandHarness h;
  auto client = std::make_shared<remote::WsClient>();
  velkor::test::DaemonLink link(client, h.executor(), daemon.url(), daemon.token());
  double desktop_worst = 0, daemon_worst = 0, kept_mb = 0;
  for (auto _ : state) {
    reset_peak();
    reset_peak(pid);
    const long before = status_kb("VmRSS");
    const long daemon_before = status_kb("VmRSS", pid);
    proto::WsRequest request = proto::ops::ReadAgentSessionJsonl{worktree, "s"};
    auto reply = h.await(client->call(std::move(request)));
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    auto* text = std::get_if<proto::WsResponse::Text>(&reply->value);
    if (!text) {
      state.SkipWithError(
          ("not a text reply: " + proto::diagnostic_text(*reply).substr(0, 200)).c_str());
      break;
    }
    auto page = read_transcript_text(std::move(text->value));
    if (!page) {
      state.SkipWithError(page.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
    reply = Err(std::string());
    const long peak = status_kb("VmHWM");
    const long daemon_peak = status_kb("VmHWM", pid);
    desktop_worst = std::max(desktop_worst, (peak - before) * 1024.0 / static_cast<double>(size));
    daemon_worst =
        std::max(daemon_worst, (daemon_peak - daemon_before) * 1024.0 / static_cast<double>(size));
    kept_mb = (status_kb("VmRSS", pid) - daemon_before) / 1024.0;
  }
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["desktop_peak_over_file"] = desktop_worst;
  state.counters["daemon_peak_over_file"] = daemon_worst;
  state.counters["daemon_kept_MB"] = kept_mb;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ReadTranscriptRemote)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// A task with four agents sharing 10,000 lines, their times interleaved.
struct TenThousand {
  TenThousand() {
    store.task_store = std::make_shared<TaskExecutionStore>();
    auto& tasks = *store.task_store;
    (void)run(io, tasks.create_execution(exec, "Bench"));
    const std::vector<model::AgentType> agents = {
        model::AgentType::developer(), model::AgentType::tester(), model::AgentType::reviewer(),
        model::AgentType::custom("Planner")};
    (void)run(io, tasks.add_task(exec, model::TaskExecution::create(
                                           {.id = "t1", .title = "Task", .agents = agents})));
    std::mt19937 random(3);
    const model::Timestamp start = now_utc();
    for (int i = 0; i < 10'000; ++i) {
      const model::AgentType& agent = agents[i % agents.size()];
      model::ConversationEntry entry{"entry-" + std::to_string(i),
                                     start + std::chrono::milliseconds(random() % 100000),
                                     model::ConversationEntryType::ToolCall,
                                     agent,
                                     std::string(200, 'x'),
                                     model::ConversationMetadata{"Bash", "done", 12}};
      (void)run(io, tasks.add_conversation_entry(exec, "t1", agent, std::move(entry)));
    }
  }
  static WorkflowOrchestrator make_orchestrator() {
    static base::DaemonEventBroadcast events{16};
    base::EventSink sink = base::EventSink::daemon(events);
    return WorkflowOrchestrator(sink, acp::AcpState{}, "/nonexistent",
                                std::make_shared<EventRouter>(EventRouter{sink}),
                                std::make_shared<SessionManager>());
  }
  boost::asio::io_context io;
  WorkflowOrchestrator store = make_orchestrator();
  const std::string exec = "exec-bench";
};

void BM_DetailedViewOf10000Entries(benchmark::State& state) {
  TenThousand fixture;
  for (auto _ : state) {
    auto view =
        run(fixture.io, get_detailed_agent_workflow_impl(fixture.store, fixture.exec, "t1"));
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_DetailedViewOf10000Entries)->Unit(benchmark::kMillisecond);

// The body's lookup: taking the read lock, the copy made under it, and
// releasing it (an upper bound of the time the lock is held).
void BM_DetailedViewLockHeld(benchmark::State& state) {
  TenThousand fixture;
  for (auto _ : state) {
    auto copy = run(fixture.io, fixture.store.task_store->get_task(fixture.exec, "t1"));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DetailedViewLockHeld)->Unit(benchmark::kMicrosecond);

// The page's JSON of the view (not part of the body).
void BM_DetailedViewJson(benchmark::State& state) {
  TenThousand fixture;
  auto view = run(fixture.io, get_detailed_agent_workflow_impl(fixture.store, fixture.exec, "t1"));
  for (auto _ : state) {
    auto json = detailed_workflow_json(*view);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_DetailedViewJson)->Unit(benchmark::kMillisecond);

}  // namespace execution_views_bench
}  // namespace
}  // namespace velkor::workflow
