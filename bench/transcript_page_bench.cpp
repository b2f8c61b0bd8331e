// A 64 MiB agent transcript on its way to the page, against node doing the
// same reply in the same run.
//
// Ours: `transcript_page_probe`, a process of its own per round that makes
// the `read_agent_session_jsonl` call as a window makes it, from the
// dispatch to the script handed to the web view. Node:
// `transcript_page_anchor.mjs`, which reads the file, JSON.parse's each
// line and JSON.stringify's the array. Each reports its time (from the read
// to the text in hand) and its peak resident set; the rounds alternate,
// and the counters are the medians and their ratios (ours over node). The
// peaks are whole processes': the `idle` counters give each one's peak on
// an empty transcript.
//
// With VELKOR_OLD_TRANSCRIPT_PROBE naming a probe built from another tree,
// it runs in the same rounds too: its figures, ours over it, and a check
// that both hand the page the same bytes.
//
// The transcript holds records of an ACP session as an agent streams them:
// message and thought chunks (most of the lines), tool calls and their
// results (most of the bytes), plans, permission requests and turn ends,
// with escapes and text outside ASCII.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/transcript_location.h"
#include "support/temp_dir.h"
#include "transcript_writer.h"
#include "util/process.h"
#include "util/which.h"

namespace {
namespace transcript_page_bench {

namespace fs = std::filesystem;
using namespace velkor;

using transcript_writer::write_transcript;
using transcript_writer::Written;

struct Figures {
  double seconds = 0;
  double peak_mib = 0;
  std::string hash;        // ours: the script's
  std::size_t values = 0;  // node: the lines that held a value
};

// One run of a reporting child: its JSON line, read.
std::optional<Figures> run_child(std::vector<std::string> argv, const fs::path& home,
                                 std::string& error) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env["HOME"] = home.string();
  spec.env_remove = {"USERPROFILE"};
  auto ran = run_process_sync(spec, std::chrono::minutes(5), CancelToken::never());
  if (!ran || !ran->status.success()) {
    error = spec.argv[0] + " failed: " + (ran ? ran->err : ran.error().message());
    return std::nullopt;
  }
  auto report = nlohmann::json::parse(ran->out, nullptr, false);
  if (!report.is_object() || !report.contains("seconds") || !report.contains("maxRssKiB")) {
    error = spec.argv[0] + " reported " + ran->out;
    return std::nullopt;
  }
  Figures f;
  f.seconds = report["seconds"].get<double>();
  f.peak_mib = report["maxRssKiB"].get<double>() / 1024.0;
  if (report.contains("scriptHash")) f.hash = report["scriptHash"].get<std::string>();
  if (report.contains("values")) f.values = report["values"].get<std::size_t>();
  return f;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct Series {
  std::vector<double> seconds, peak_mib;
  void add(const Figures& f) {
    seconds.push_back(f.seconds);
    peak_mib.push_back(f.peak_mib);
  }
};

// The file's size in MiB is the argument.
void BM_TranscriptToPageVsNode(benchmark::State& state) {
  auto node = find_executable("node");
  if (!node) {
    state.SkipWithError("node missing");
    return;
  }
  const char* old_probe = std::getenv("VELKOR_OLD_TRANSCRIPT_PROBE");
  velkor::test::TempDir home;
  const std::string worktree = "/home/dev/project";
  const auto path = acp::transcript_path(home.path().string(), worktree, "s");
  if (!path) {
    state.SkipWithError(path.error().c_str());
    return;
  }
  const Written file = write_transcript(*path, static_cast<std::size_t>(state.range(0)) << 20);
  const std::vector<std::string> ours_argv = {VELKOR_TRANSCRIPT_PROBE, worktree, "s"};
  const std::vector<std::string> node_argv = {
      *node, (fs::path(VELKOR_BENCH_DIR) / "transcript_page_anchor.mjs").string(), path->string()};
  // What each process takes before any transcript: the same runs on an
  // empty one.
  const auto empty = acp::transcript_path(home.path().string(), worktree, "empty");
  std::ofstream(*empty, std::ios::binary).flush();
  std::string error;
  const auto ours_idle =
      run_child({VELKOR_TRANSCRIPT_PROBE, worktree, "empty"}, home.path(), error);
  const auto node_idle =
      ours_idle ? run_child({node_argv[0], node_argv[1], empty->string()}, home.path(), error)
                : std::nullopt;
  if (!ours_idle || !node_idle) {
    state.SkipWithError(error.c_str());
    return;
  }
  Series ours, theirs, old;
  for (auto _ : state) {
    auto o = run_child(ours_argv, home.path(), error);
    auto n = o ? run_child(node_argv, home.path(), error) : std::nullopt;
    if (!o || !n) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (n->values != file.lines) {
      state.SkipWithError("node read a line of the transcript as no value");
      return;
    }
    ours.add(*o);
    theirs.add(*n);
    if (old_probe) {
      auto before = run_child({old_probe, worktree, "s"}, home.path(), error);
      if (!before) {
        state.SkipWithError(error.c_str());
        return;
      }
      if (before->hash != o->hash) {
        state.SkipWithError("the two probes handed the page different scripts");
        return;
      }
      old.add(*before);
    }
  }
  using benchmark::Counter;
  const double ours_s = median(ours.seconds), node_s = median(theirs.seconds);
  const double ours_mib = median(ours.peak_mib), node_mib = median(theirs.peak_mib);
  state.counters["file_MiB"] = Counter(static_cast<double>(file.bytes) / (1 << 20));
  state.counters["ours_ms"] = Counter(ours_s * 1e3);
  state.counters["node_ms"] = Counter(node_s * 1e3);
  state.counters["ours_peak_MiB"] = Counter(ours_mib);
  state.counters["node_peak_MiB"] = Counter(node_mib);
  state.counters["ours_idle_peak_MiB"] = Counter(ours_idle->peak_mib);
  state.counters["node_idle_peak_MiB"] = Counter(node_idle->peak_mib);
  state.counters["time_ours_over_node"] = Counter(node_s > 0 ? ours_s / node_s : 0);
  state.counters["peak_ours_over_node"] = Counter(node_mib > 0 ? ours_mib / node_mib : 0);
  if (old_probe) {
    const double old_s = median(old.seconds), old_mib = median(old.peak_mib);
    state.counters["old_ms"] = Counter(old_s * 1e3);
    state.counters["old_peak_MiB"] = Counter(old_mib);
    state.counters["time_ours_over_old"] = Counter(old_s > 0 ? ours_s / old_s : 0);
    state.counters["peak_ours_over_old"] = Counter(old_mib > 0 ? ours_mib / old_mib : 0);
  }
}
BENCHMARK(BM_TranscriptToPageVsNode)
    ->Arg(64)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace transcript_page_bench
}  // namespace
