// Reading the versions of a conflicted file (repository opened anew, index
// loaded, three blobs and the working file read) for a small and a large
// file, and the parsing of a long branch listing.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "git/conflict_versions.h"
#include "support/temp_git_repo.h"
#include "workflow/commands/branch_select.h"

namespace {
namespace conflict_versions_bench {

// A repository stopped in a merge whose one file of `bytes` bytes was
// changed on every line on both sides.
std::unique_ptr<velkor::test::TempGitRepo> conflicted_repo(std::size_t bytes) {
  auto repo = std::make_unique<velkor::test::TempGitRepo>();
  auto text = [bytes](const std::string& word) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
      out += word + " line " + std::to_string(i) + "\n";
    }
    return out;
  };
  repo->write_file("big.txt", text("base"));
  repo->commit("base");
  repo->git({"checkout", "-q", "-b", "other"});
  repo->write_file("big.txt", text("theirs"));
  repo->commit("theirs");
  repo->git({"checkout", "-q", "main"});
  repo->write_file("big.txt", text("ours"));
  repo->commit("ours");
  repo->run_git({"merge", "-q", "other"});
  return repo;
}

void BM_ConflictVersions(benchmark::State& state) {
  const auto repo = conflicted_repo(static_cast<std::size_t>(state.range(0)));
  const std::string root = repo->path().string();
  for (auto _ : state) {
    auto versions = velkor::git::git_get_conflict_versions_impl(root, "big.txt");
    if (!versions || versions->ours.empty()) {
      state.SkipWithError("no versions");
      break;
    }
    benchmark::DoNotOptimize(versions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 4);
}
BENCHMARK(BM_ConflictVersions)->Arg(1 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

void BM_BranchNamesFromRefs(benchmark::State& state) {
  std::string listing;
  for (int i = 0; i < state.range(0); ++i) {
    listing += "refs/heads/feature/" + std::to_string(i) + "\n";
    listing += "refs/remotes/origin/feature/" + std::to_string(i) + "\n";
    listing += "refs/remotes/origin/remote-only/" + std::to_string(i) + "\n";
  }
  for (auto _ : state) {
    auto names = velkor::workflow::commands::branch_names_from_refs(listing);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 3);
}
BENCHMARK(BM_BranchNamesFromRefs)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace conflict_versions_bench
}  // namespace
