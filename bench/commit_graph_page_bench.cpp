// One page of the commit graph over many branches, up to the reply the
// daemon writes: a main line of 3,000 commits and 2,000 branches at its
// tip, so that every branch labels every commit of the page (2,001 x 3,000
// labels). The counters give the reply's size, the
// time of one page and the peak memory above the process's size before the
// query (the kernel's high-water mark, reset before each run).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "git/commands/query_commands.h"
#include "proto/messages.h"
#include "proto/reply_frame.h"
#include "util/process.h"

namespace {
namespace commit_graph_page_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves as the number of commits on main, the mark of the tip commit (marks count from 1) and the
// page size asked for, so one page covers the whole line.
constexpr int kLine = 3000;
constexpr int kBranches = 2000;

// Throws when the process yields no result or exits with failure, so a broken setup stops the
// benchmark. The two variables keep the machine's own git settings from changing the repository.
void run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  velkor::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto done = velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never(),
                                       std::move(input));
  if (!done || !done->status.success()) {
    throw std::runtime_error(spec.argv.front() + " failed: " + (done ? done->err : ""));
  }
}

class ManyBranches {
 public:
  ManyBranches() {
    std::string pattern = (fs::temp_directory_path() / "velkor-pagebench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    run({"git", "init", "-q", "-b", "main", root_.string()});
    // The whole history is built as one fast-import stream, so a single git process writes it
    // rather than one process per commit.
    std::string stream;
    long time = 1600000000;
    auto commit = [&](const std::string& ref, int mark, int parent) {
      // Fixed, rising dates: mark 1 is at 1600000060, mark 2 a minute later, and so on in parent
      // order.
      time += 60;
      const std::string who = "Bench <bench@velkor.invalid> " + std::to_string(time) + " +0000\n";
      const std::string message = "commit " + std::to_string(mark);
      // The number after "data" must be the exact byte count, as fast-import reads that many bytes
      // whatever they hold.
      stream += "commit refs/heads/" + ref + "\nmark :" + std::to_string(mark) + "\nauthor " + who +
                "committer " + who + "data " + std::to_string(message.size()) + "\n" + message +
                "\n";
      // Parent 0 marks the root: commit 1 gets no "from" line, commit 2 gets "from :1".
      if (parent != 0) stream += "from :" + std::to_string(parent) + "\n";
      const std::string content = std::to_string(mark) + "\n";
      // Twenty files are rewritten in turn: commit 21 replaces the "1" in f1.txt with "21", so no
      // commit is empty.
      stream += "M 100644 inline f" + std::to_string(mark % 20) + ".txt\ndata " +
                std::to_string(content.size()) + "\n" + content + "\n";
    };
    for (int i = 1; i <= kLine; ++i) commit("main", i, i - 1);
    for (int b = 0; b < kBranches; ++b) {
      char name[32];
      std::snprintf(name, sizeof name, "feature/branch-%04d", b);
      // A reset with "from" only points the branch at the tip, adding no commit.
      stream +=
          "reset refs/heads/" + std::string(name) + "\nfrom :" + std::to_string(kLine) + "\n\n";
    }
    run({"git", "-C", root_.string(), "fast-import", "--quiet"}, std::move(stream));
  }
  ~ManyBranches() {
    // With an error code the removal doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
double status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives these in kB: "VmRSS:   2000 kB" parses as 2000 and returns 2048000.
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Writing 5 lowers VmHWM to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CommitGraphPage(benchmark::State& state) {
  // Static, so the repository is built once, outside the timed part, and kept for later calls.
  static ManyBranches repo;
  double peak = 0;
  double reply = 0;
  for (auto _ : state) {
    reset_peak();
    const double base = status_bytes("VmRSS");
    const auto start = Clock::now();
    velkor::proto::ServerMsg message{
        velkor::proto::ServerMsg::Response{1, velkor::git::commit_graph_reply(repo.path(), kLine)}};
    const std::string frame = velkor::proto::write_server_msg_taking(std::move(message));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    reply = static_cast<double>(frame.size());
    benchmark::DoNotOptimize(frame);
    // Keeps the largest growth of all iterations.
    peak = std::max(peak, status_bytes("VmHWM") - base);
  }
  state.counters["reply_MB"] = reply / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_per_reply"] = peak / reply;
}
// Manual time leaves the /proc reads and the peak reset out of the figure.
BENCHMARK(BM_CommitGraphPage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace commit_graph_page_bench
}  // namespace
