// A blocking WebSocket client of a `BenchDaemon` (bench_daemon.h), upgraded
// with the benchmarks' token. Beast makes it slow to compile: include it in
// a benchmark's one translation unit.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>

#include "bench_daemon.h"
#include "daemon/ws_test_client.h"

namespace velkor::bench {

// Connected to `daemon` (its receive buffer set to `receive_buffer` bytes
// when that is above 0); null when the connection or the upgrade fails.
inline std::unique_ptr<test::WsTestClient> bench_client(const BenchDaemon& daemon,
                                                        int receive_buffer = 0) {
  auto c = std::make_unique<test::WsTestClient>();
  if (!c->connect(daemon.port(), {kToken, std::nullopt, receive_buffer})) return nullptr;
  return c;
}

// The same for a benchmark that cannot go on without it: the program
// aborts when it fails.
inline std::unique_ptr<test::WsTestClient> connected_client(const BenchDaemon& daemon) {
  auto c = bench_client(daemon);
  if (!c) std::abort();
  return c;
}

}  // namespace velkor::bench
