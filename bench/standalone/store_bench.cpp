// Costs of the embedded store's operations, single-threaded and with writers sharing commits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "host/standalone/store.h"

namespace {

std::unique_ptr<standalone::Store> openStore(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pb-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = standalone::Store::Open((dir / "db").string());
  if (!s) std::abort();
  return std::move(*s);
}

const std::string kValue(220, 'v');

void BM_KVSet(benchmark::State& state) {
  static std::unique_ptr<standalone::Store> store;
  if (state.thread_index() == 0) store = openStore("kvset");
  // Threads start together; the store is ready once thread 0 made it.
  while (!store) std::this_thread::yield();
  long i = 0;
  for (auto _ : state) {
    const std::string key =
        "pb_session_t" + std::to_string(state.thread_index()) + "-" + std::to_string(i++ % 64);
    if (store->KVSet(key, kValue)) state.SkipWithError("kv set failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVSet)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_KVGet(benchmark::State& state) {
  auto store = openStore("kvget");
  for (int i = 0; i < 64; ++i) store->KVSet("pb_session_" + std::to_string(i), kValue);
  long i = 0;
  for (auto _ : state) {
    auto v = store->KVGet("pb_session_" + std::to_string(i++ % 64));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVGet);

void BM_KVList100(benchmark::State& state) {
  auto store = openStore("kvlist");
  for (int i = 0; i < 100; ++i) store->KVSet("pb_session_" + std::to_string(i), kValue);
  for (auto _ : state) {
    auto v = store->KVList(0, 100);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_KVList100);

}  // namespace

BENCHMARK_MAIN();
