/*
 * Writes a start line to standard error, blocks the calling thread for one second, then writes an
 * exit line, flushing after each.
 */
#include "app/worker.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace velkor::app::worker {

void run(std::uint64_t id) {
  std::fprintf(stderr, "worker %llu started (stub)\n", static_cast<unsigned long long>(id));
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fprintf(stderr, "worker %llu exiting\n", static_cast<unsigned long long>(id));
  std::fflush(stderr);
}

}  // namespace velkor::app::worker
