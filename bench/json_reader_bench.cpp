// Reading a 10 MB frame of mixed content: records with short keys, numbers
// of every kind, escaped and non-ASCII strings, nested lists, and a few long
// text blobs (file contents, transcripts). Reports the time per read and the
// peak heap the reader allocates, as a ratio to the frame size.
#include <malloc.h>

// The counting operator new/delete below pair malloc and free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "util/json/strict_reader.h"

namespace {
namespace json_reader_bench {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace json_reader_bench
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  json_reader_bench::note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  json_reader_bench::g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {
namespace json_reader_bench {

std::string make_frame(std::size_t target) {
  std::string out = R"({"type":"Response","request_id":7,"payload":{"kind":"Json","value":[)";
  std::string blob;
  for (int i = 0; i < 2000; ++i)
    blob += "line " + std::to_string(i) + ": some source text with \\\"quotes\\\" and\\ttabs\\n";
  unsigned n = 0;
  while (out.size() < target) {
    if (n > 0) out += ',';
    if (n % 500 == 499) {
      out += R"({"path":"src/file)" + std::to_string(n) + R"(.rs","content":")" + blob + "\"}";
    } else {
      out += R"({"id":"task-exec-)" + std::to_string(n) + R"(","n":)" + std::to_string(n * 7919u) +
             R"(,"neg":-)" + std::to_string(n) + R"(,"ratio":)" + std::to_string(n) +
             R"(.25,"ok":)" + (n % 2 ? "true" : "false") +
             R"(,"none":null,"title":"Implement the parser for phase )" + std::to_string(n % 13) +
             R"( — größer 😀","tags":["alpha","beta",")" + std::to_string(n) +
             R"("],"nested":{"depth":[[1,2],[3,{"k":"v"}]],"note":"a\nb"}})";
    }
    ++n;
  }
  out += "]}}";
  return out;
}

const std::string& frame() {
  static const std::string f = make_frame(10 * 1024 * 1024);
  return f;
}

void BM_ParseFrame(benchmark::State& state) {
  const std::string& text = frame();
  double worst_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;  // the caller's frame, moved into the document
    g_peak = g_current.load();
    std::size_t base = g_current.load();
    state.ResumeTiming();
    auto doc = velkor::parse_json(std::move(copy));
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    if (!doc) state.SkipWithError(doc.error().c_str());
    // Peak heap during the read beyond what the caller held before it,
    // counting the frame that the document now owns.
    double ratio =
        static_cast<double>(g_peak.load() - base + text.size()) / static_cast<double>(text.size());
    if (ratio > worst_ratio) worst_ratio = ratio;
    state.ResumeTiming();
  }
  state.counters["frame_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_over_frame"] = worst_ratio;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScanTaggedFrame(benchmark::State& state) {
  static constexpr std::string_view variants[] = {"Response", "Event", "Error"};
  const velkor::JsonTag tag{"type", variants, "internally tagged enum ServerMsg"};
  const std::string& text = frame();
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    auto scan = velkor::scan_tagged_json(std::move(copy), tag);
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanTaggedFrame)->Unit(benchmark::kMillisecond);

}  // namespace json_reader_bench
}  // namespace
