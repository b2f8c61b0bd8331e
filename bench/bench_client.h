// A blocking WebSocket client of a `BenchDaemon` (bench_daemon.h), upgraded
// with the benchmarks' token. Beast makes it slow to compile: include it in
// a benchmark's one translation unit.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bench_daemon.h"
#include "daemon/ws_test_client.h"

namespace velkor::bench {

// Connected to `daemon` (its receive buffer set to `receive_buffer` bytes
// when that is above 0, naming desktop `desktop` when that is not empty);
// null when the connection or the upgrade fails.
inline std::unique_ptr<test::WsTestClient> bench_client(const BenchDaemon& daemon,
                                                        int receive_buffer = 0,
                                                        std::string desktop = {}) {
  auto c = std::make_unique<test::WsTestClient>();
  if (!c->connect(daemon.port(), {kToken, std::nullopt, receive_buffer, std::move(desktop)}))
    return nullptr;
  return c;
}

// The same for a benchmark that cannot go on without it: the program
// aborts when it fails.
inline std::unique_ptr<test::WsTestClient> connected_client(const BenchDaemon& daemon,
                                                            std::string desktop = {}) {
  auto c = bench_client(daemon, 0, std::move(desktop));
  if (!c) std::abort();
  return c;
}

}  // namespace velkor::bench
