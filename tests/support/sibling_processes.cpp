/*
 * Starts copies of the running test binary, one thread waiting on each, and lets them meet at a
 * barrier made of files. The parent passes index, count and a shared folder through the
 * environment; each child leaves a file there in `sibling_start` and polls until the folder holds
 * `count` of them.
 */
#include "support/sibling_processes.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace velkor::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIndex = "VELKOR_TEST_SIBLING";
constexpr const char* kCount = "VELKOR_TEST_SIBLINGS";
constexpr const char* kBarrier = "VELKOR_TEST_SIBLING_BARRIER";

}  // namespace

std::vector<BinaryRun> run_sibling_processes(const std::string& test, int count,
                                             const std::map<std::string, std::string>& env) {
  TempDir barrier;
  // Sized up front, so each thread writes its own element without a lock and nothing moves.
  std::vector<BinaryRun> runs(count);
  std::vector<std::thread> waiters;
  for (int i = 0; i < count; ++i) {
    auto sibling_env = env;
    sibling_env[kIndex] = std::to_string(i);
    sibling_env[kCount] = std::to_string(count);
    sibling_env[kBarrier] = barrier.path().string();
    waiters.emplace_back([&runs, i, test, sibling_env] {
      // /proc/self/exe is this same test binary. The 300 s limit leaves a sibling 180 s for its
      // work even after a full 120 s at the barrier.
      runs[i] = run_process(
          {"/proc/self/exe", "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
          sibling_env, RunOptions{.timeout = std::chrono::seconds(300)});
    });
  }
  // The threads use `runs` and the children use the barrier folder, so all must end before either
  // goes away.
  for (auto& waiter : waiters) waiter.join();
  return runs;
}

int sibling_start() {
  const char* index = std::getenv(kIndex);
  const char* count = std::getenv(kCount);
  const char* barrier = std::getenv(kBarrier);
  // Without the three variables the test was started directly and runs alone as index 0.
  if (!index || !count || !barrier) return 0;
  // The file's name is what makes it count once per sibling; its content is not read here.
  std::ofstream(fs::path(barrier) / index) << ::getpid();
  const auto all = static_cast<std::size_t>(std::stoi(count));
  // A sibling that never comes fails its own run; the others go on after a
  // generous while rather than hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    std::size_t ready = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(barrier, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++ready;
    }
    if (ready >= all || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::stoi(index);
}

std::string sibling_report(const BinaryRun& run) {
  return "status " + std::to_string(run.status) + "\n" + run.out + run.err;
}

}  // namespace velkor::test
