// The client's work for each read of a chatty command's output: the newest lines kept from a
// 10 KB chunk of 100-byte lines (a burst of the cost benchmark), and a snapshot for an update.
#include <benchmark/benchmark.h>

#include <string>

#include "client/tail.h"

namespace {

std::string chunk(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "1766377200000000000 " + std::to_string(i) + " " + std::string(80, 'x') + "\n";
  }
  return out;
}

void BM_FeedChunk(benchmark::State& state) {
  const std::string data = chunk(static_cast<std::size_t>(state.range(0)));
  pbclient::LineTail tail(30);
  for (auto _ : state) {
    tail.feed(data);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FeedChunk)->Arg(10 << 10)->Arg(64 << 10);

void BM_Snapshot(benchmark::State& state) {
  pbclient::LineTail tail(30);
  tail.feed(chunk(10 << 10));
  for (auto _ : state) benchmark::DoNotOptimize(tail.newest());
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
