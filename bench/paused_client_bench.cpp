// A terminal in the daemon beside a client that has stopped reading (a
// laptop asleep with its tunnel open) or reads slowly (a slow link): the
// seconds a live client takes to receive the whole output of
// `seq 1 3000000` run as a terminal's program, through the daemon's server
// in this process (its context, dispatch and real pseudo-terminal) on
// loopback:
//   Alone/0             the live client is the only one connected
//   BesideAPausedPeer/1 a second client, upgraded with the token and
//                       subscribed, never reads its socket (receive buffer
//                       of 4 KiB); a fresh one each iteration
//   BesideASlowReader/N a second client, subscribed, reads N KB a second
//                       (receive buffer of 4 KiB) on a thread of its own
//                       until the daemon closes its connection (it fell
//                       behind) or the iteration ends; a fresh one each
//                       iteration
// Real time per iteration is the figure; `messages` and `MB` count what the
// live client received. An iteration in which it does not receive all the
// output and the exit within five minutes fails the benchmark.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_client.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace {
namespace paused_client_bench {

using namespace velkor;
using bench::BenchDaemon;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 3000000;
constexpr const char* kPing = R"({"op":"Ping"})";

std::size_t expected_bytes() {
  std::size_t total = 0;
  for (int i = 1; i <= kLines; ++i) total += std::to_string(i).size() + 2;  // CR LF
  return total;
}

// Connected and subscribed: its first reply is in.
std::unique_ptr<test::WsTestClient> subscribed_client(const BenchDaemon& daemon,
                                                      int receive_buffer = 0) {
  auto c = bench::bench_client(daemon, receive_buffer);
  if (!c || !c->send_request(1, kPing) || !c->read_text()) return nullptr;
  return c;
}

// A subscribed client that reads `rate` bytes a second on a thread of its
// own, until its connection ends or it is dropped.
class SlowReader {
 public:
  SlowReader(std::unique_ptr<test::WsTestClient> client, double rate)
      : client_(std::move(client)), thread_([this, rate] { run(rate); }) {}
  ~SlowReader() {
    stop_ = true;
    ::shutdown(client_->native_handle(), SHUT_RDWR);
    thread_.join();
  }

 private:
  void run(double rate) {
    while (!stop_) {
      auto text = client_->read_text();
      if (!text) return;
      std::this_thread::sleep_for(
          std::chrono::duration<double>(static_cast<double>(text->size()) / rate));
    }
  }

  std::unique_ptr<test::WsTestClient> client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Received {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::optional<std::string> id;
  bool exited = false;
};

// Spawns the terminal and reads until its exit (and the reply) are in.
bool run_terminal(test::WsTestClient& live, std::uint64_t request_id,
                  const std::filesystem::path& script, const std::filesystem::path& cwd,
                  Received& got) {
  const nlohmann::json spawn = {
      {"op", "PtySpawn"},
      {"args", {{"shell", script.string()}, {"cwd", cwd.string()}, {"rows", 24}, {"cols", 80}}}};
  if (!live.send_request(request_id, spawn.dump())) return false;
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  while ((!got.exited || !got.id) && Clock::now() < give_up) {
    auto message = live.read_msg();
    if (!message) return false;
    if (auto* reply = std::get_if<proto::ServerMsg::Response>(&message->value)) {
      auto* text = std::get_if<proto::WsResponse::Text>(&reply->payload.value);
      if (!text) return false;
      got.id = text->value;
      continue;
    }
    auto* event = std::get_if<proto::WsEvent>(&message->value);
    if (!event) continue;
    if (event->channel.ends_with(":exit")) {
      got.exited = true;
      continue;
    }
    ++got.messages;
    auto bytes = base64_decode(event->payload["data"].get<std::string>());
    if (bytes) got.bytes += bytes->size();
  }
  return got.exited && got.id;
}

// `peer`: none, a paused client, or a client reading that many KB a second.
enum class Peer { none, paused, slow };

void TerminalOutput(benchmark::State& state, Peer peer) {
  test::TempDir dir;
  const auto script = dir.path() / "count.sh";
  test::write_shell_script(script, "seq 1 " + std::to_string(kLines));
  BenchDaemon s;
  auto live = subscribed_client(s);
  if (!live) {
    state.SkipWithError("the live client could not connect");
    return;
  }
  const std::size_t want = expected_bytes();
  std::uint64_t request_id = 1;
  Received total;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<test::WsTestClient> paused;
    std::unique_ptr<SlowReader> slow;
    if (peer != Peer::none) {
      paused = subscribed_client(s, 4096);
      if (!paused) {
        state.SkipWithError("the second client could not connect");
        return;
      }
      if (peer == Peer::slow)
        slow = std::make_unique<SlowReader>(std::move(paused),
                                            static_cast<double>(state.range(0)) * 1000.0);
    }
    state.ResumeTiming();

    Received got;
    if (!run_terminal(*live, ++request_id, script, dir.path(), got) || got.bytes != want) {
      state.SkipWithError("the live client did not receive the whole output and the exit");
      return;
    }
    total.messages += got.messages;
    total.bytes += got.bytes;

    state.PauseTiming();
    const std::string kill = R"({"op":"PtyKill","args":{"id":")" + *got.id + R"("}})";
    live->send_request(++request_id, kill);
    live->read_text();
    paused.reset();  // drops it, unread data and all
    slow.reset();
    state.ResumeTiming();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["messages"] = static_cast<double>(total.messages) / iterations;
  state.counters["MB"] = static_cast<double>(total.bytes) / iterations / 1e6;
}

void Alone(benchmark::State& state) { TerminalOutput(state, Peer::none); }
void BesideAPausedPeer(benchmark::State& state) { TerminalOutput(state, Peer::paused); }
void BesideASlowReader(benchmark::State& state) { TerminalOutput(state, Peer::slow); }

BENCHMARK(Alone)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BesideAPausedPeer)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BesideASlowReader)
    ->Arg(500)
    ->Arg(20)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace paused_client_bench
}  // namespace
