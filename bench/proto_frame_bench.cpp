// Frames of the desktop–daemon protocol: reading and writing a request
// frame under 1 KB (the common case: a command with a dozen arguments),
// reading a small reply, and reading a 1 MiB Text reply (a file's content).
// Targets: under 5 µs to read and under 2 µs to write the small frame, under
// 10 ms to read the large reply.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "proto/messages.h"

namespace {
namespace proto_frame_bench {

using namespace velkor::proto;

ClientMsg small_request() {
  ops::AcpInitialize init;
  init.window_label = "main";
  init.session_key = "main:developer";
  init.model = "claude-sonnet-4";
  init.cwd = "/home/user/repos/project/worktrees/task-exec-t12";
  init.system_prompt = "You are the developer of this project. Keep changes small and tested.\n";
  init.bin_name = "claude-agent-acp";
  init.allowed_tools = std::vector<std::string>{"Read", "Edit", "Bash", "Grep", "Glob"};
  init.auto_approve_tools = std::vector<std::string>{"Read", "Grep"};
  init.system_prompt_mode = "append";
  init.config_md = "/home/user/repos/project/.claude/agents/developer.md";
  init.provider = "anthropic";
  return ClientMsg{ClientMsg::Request{4711, init}};
}

const std::string& small_frame() {
  static const std::string text = write_client_msg(small_request());
  return text;
}

void BM_ReadRequestFrame(benchmark::State& state) {
  const std::string& text = small_frame();
  for (auto _ : state) {
    auto read = read_client_msg(text);  // the copy stands for the frame moved in
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["frame_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadRequestFrame)->Unit(benchmark::kMicrosecond);

void BM_WriteRequestFrame(benchmark::State& state) {
  ClientMsg message = small_request();
  for (auto _ : state) {
    auto text = write_client_msg(message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRequestFrame)->Unit(benchmark::kMicrosecond);

void BM_ReadJsonReply(benchmark::State& state) {
  const std::string text = write_server_msg(ServerMsg{ServerMsg::Response{
      12,
      WsResponse::json(nlohmann::json::parse(
          R"({"branches":[{"name":"main","ahead":0,"behind":2},{"name":"plan/x","ahead":5,"behind":0}],"current":"main"})"))}});
  for (auto _ : state) {
    auto read = read_server_msg(text);
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadJsonReply)->Unit(benchmark::kMicrosecond);

void BM_ReadLargeTextReply(benchmark::State& state) {
  std::string content;
  for (int i = 0; content.size() < (1u << 20); ++i)
    content += "fn line_" + std::to_string(i) + "() { println!(\"größe\\t{}\", \"x\"); }\n";
  const std::string text =
      write_server_msg(ServerMsg{ServerMsg::Response{13, WsResponse::text(content)}});
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    auto read = read_server_msg(std::move(copy));
    if (!read) state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeTextReply)->Unit(benchmark::kMillisecond);

}  // namespace proto_frame_bench
}  // namespace
