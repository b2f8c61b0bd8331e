// The conflict-block cutting of a large conflicted file (a generated file of
// many thousand lines with a conflict every few dozen lines, diff3 form),
// and the stable session-key hash over a long path pair.
#include <string>

#include <benchmark/benchmark.h>

#include "git/conflict_blocks.h"
#include "util/stable_key_hash.h"

namespace {
namespace conflict_blocks_bench {

std::string conflicted_file(int blocks) {
  std::string text;
  for (int b = 0; b < blocks; ++b) {
    for (int i = 0; i < 30; ++i) text += "  let value" + std::to_string(i) + " = compute(x);\n";
    text +=
        "<<<<<<< HEAD\n  ours();\n  more_ours();\n||||||| base\n  base();\n=======\n"
        "  theirs();\n>>>>>>> feature\n";
  }
  return text;
}

void BM_ParseConflictBlocks(benchmark::State& state) {
  const std::string text = conflicted_file(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto blocks = velkor::git::parse_conflict_blocks(text);
    benchmark::DoNotOptimize(blocks.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseConflictBlocks)->Arg(10)->Arg(1000);

void BM_StableKeyHash(benchmark::State& state) {
  const std::string cwd = "/home/dev/projects/some-rather-long-project-name/worktrees/plan/task";
  const std::string file = "src/components/authentication/login/LoginForm.tsx";
  for (auto _ : state) benchmark::DoNotOptimize(velkor::stable_key_hash(cwd, file));
}
BENCHMARK(BM_StableKeyHash);

}  // namespace conflict_blocks_bench
}  // namespace
