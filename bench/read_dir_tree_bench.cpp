// read_dir_tree on a generated tree of about 100,000 entries, next to
// `find DIR` (every line read and counted, as `find DIR | wc -l` does) on
// the same tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/fs_commands.h"
#include "util/process.h"

namespace {
namespace read_dir_tree_bench {

namespace fs = std::filesystem;

// 50 folders of 20 folders of 99 files: 100,050 entries.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "velkor-tree-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (int a = 0; a < 50; ++a) {
      fs::path top = root_ / ("dir" + std::to_string(a));
      for (int b = 0; b < 20; ++b) {
        fs::path sub = top / ("sub" + std::to_string(b));
        fs::create_directories(sub);
        for (int c = 0; c < 99; ++c) {
          int fd = ::open((sub / ("file" + std::to_string(c) + ".txt")).c_str(),
                          O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    // Let the new files reach the disk and the caches settle, so the first
    // benchmark does not pay for the writeback of the others.
    ::sync();
    velkor::ProcessSpec warm;
    warm.argv = {"find", root_.string()};
    warm.stdout_mode = velkor::OutputTarget::null();
    (void)velkor::run_process_sync(warm, std::chrono::minutes(10), velkor::CancelToken::never());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

const Tree& tree() {
  static Tree t;
  return t;
}

std::size_t count_entries(const std::vector<velkor::base::FileEntry>& entries) {
  std::size_t n = entries.size();
  for (const auto& e : entries) {
    if (e.children) n += count_entries(*e.children);
  }
  return n;
}

void BM_ReadRecursive(benchmark::State& state) {
  const std::string root = tree().root().string();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto result = velkor::base::read_recursive(root);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    entries = count_entries(*result);
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ReadRecursive)->Unit(benchmark::kMillisecond)->UseRealTime();

// The command's whole local work: the tree and its reply's JSON text.
void BM_ReadDirTreeAsJson(benchmark::State& state) {
  const std::string root = tree().root().string();
  boost::asio::io_context io(1);
  for (auto _ : state) {
    velkor::Result<velkor::base::FileTreeText> result;
    boost::asio::co_spawn(io, velkor::base::read_dir_tree_impl(root),
                          [&](std::exception_ptr, auto tree) { result = std::move(tree); });
    io.restart();
    io.run();
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->text);
  }
}
BENCHMARK(BM_ReadDirTreeAsJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPipedToWc(benchmark::State& state) {
  velkor::ProcessSpec spec;
  spec.argv = {"find", tree().root().string()};
  spec.stderr_mode = velkor::OutputTarget::null();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto out =
        velkor::run_process_sync(spec, std::chrono::minutes(10), velkor::CancelToken::never());
    if (!out || !out->status.success()) {
      state.SkipWithError("find failed");
      return;
    }
    lines = static_cast<std::size_t>(std::count(out->out.begin(), out->out.end(), '\n'));
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_FindPipedToWc)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace read_dir_tree_bench
}  // namespace
