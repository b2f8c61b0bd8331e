// What the daemon benchmarks share: the daemon as `daemon run` has it, in
// this process (its context and dispatch, a default runtime of its own, an
// ephemeral loopback port, a temporary HOME), and the node `ws` yardsticks
// measured in the same run.
//
// The yardsticks, all on loopback:
// - `node_figure({"echo-rtt", N})` etc. run tests/support/agents/ws_peer.mjs: a `ws`
//   echo server and client on one node event loop, where a round trip wakes
//   nothing;
// - `node_pair_figure({"rtt", N})` etc. run bench/ws_pair_anchor.mjs: the
//   server and the client in two node processes, each woken once per round
//   trip, as the daemon's I/O thread and its client are.
// With VELKOR_BENCH_NO_NODE set, no node process runs and every yardstick
// is -1 (for counting this process's system calls alone).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/daemon_events.h"
#include "daemon/context.h"
#include "daemon/server.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"
#include "test_build_paths.h"
#include "util/runtime.h"

namespace velkor::bench {

inline constexpr const char* kToken = "bench-token-0123456789abcdef";

struct BenchDaemon {
  // With `socket` set, it serves on that Unix socket as well.
  explicit BenchDaemon(daemon::ServerOptions options = {}, std::filesystem::path socket = {}) {
    ctx = daemon::build_ctx(events);
    server = std::make_unique<daemon::Server>(runtime.executor(), kToken, events, options);
    if (!server->listen("127.0.0.1:0")) std::abort();
    if (!socket.empty() && !server->listen_local(socket)) std::abort();
    server->start(ctx, [this](std::string) { ended.set_value(); });
  }
  ~BenchDaemon() {
    server->stop();
    ended.get_future().wait();
    server.reset();
    runtime.shutdown();
  }
  BenchDaemon(const BenchDaemon&) = delete;
  BenchDaemon& operator=(const BenchDaemon&) = delete;

  std::uint16_t port() const { return server->port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

  test::TempHome home;
  Runtime runtime;
  base::DaemonEventBroadcast events{base::kDaemonEventCapacity};
  std::shared_ptr<const daemon::DaemonCtx> ctx;
  std::unique_ptr<daemon::Server> server;
  std::promise<void> ended;
};

// The sample at `fraction` (0.5: the median); -1 without samples.
inline double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return -1;
  auto at = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + at, samples.end());
  return samples[at];
}

// The one-line figure a node script prints; -1 when it did not run.
inline double node_script_figure(const std::string& script, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env) {
  if (std::getenv("VELKOR_BENCH_NO_NODE")) return -1;
  std::vector<std::string> argv = {"node", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = test::run_process(argv, env);
  if (run.status != 0) return -1;
  try {
    return std::stod(run.out);
  } catch (...) {
    return -1;
  }
}

// tests/support/agents/ws_peer.mjs (one node process).
inline double node_figure(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}) {
  return node_script_figure(std::string(VELKOR_TEST_AGENTS_DIR) + "/ws_peer.mjs", args, env);
}

// bench/ws_pair_anchor.mjs (two node processes).
inline double node_pair_figure(const std::vector<std::string>& args) {
  return node_script_figure(std::string(VELKOR_BENCH_DIR) + "/ws_pair_anchor.mjs", args,
                            {{"VELKOR_WS_MODULES", VELKOR_TEST_AGENTS_DIR}});
}

}  // namespace velkor::bench
