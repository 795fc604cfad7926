// Costs of the embedded store's operations, single-threaded and with writers sharing commits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "host/standalone/store.h"

namespace {

// A store in a fresh folder, removed with it.
struct BenchStore {
  explicit BenchStore(const char* name)
      : dir(std::filesystem::temp_directory_path() /
            ("pb-bench-" + std::to_string(::getpid()) + "-" + name)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto s = standalone::Store::Open((dir / "db").string());
    if (!s) std::abort();
    store = std::move(*s);
  }
  ~BenchStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<standalone::Store> store;
};

const std::string kValue(220, 'v');

// Shared by the threads of one run; made before and removed after it.
std::unique_ptr<BenchStore> shared;

void BM_KVSet(benchmark::State& state) {
  auto& store = shared->store;
  long i = 0;
  for (auto _ : state) {
    const std::string key =
        "pb_session_t" + std::to_string(state.thread_index()) + "-" + std::to_string(i++ % 64);
    if (!store->KVSet(key, kValue)) state.SkipWithError("kv set failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVSet)
    ->Setup([](const benchmark::State&) { shared = std::make_unique<BenchStore>("kvset"); })
    ->Teardown([](const benchmark::State&) { shared.reset(); })
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

// A read and a write on condition of it, as the plugin changes a record; each write changes
// the value, since SQLite skips rewriting a row with the bytes it holds.
void BM_KVCompareAndSet(benchmark::State& state) {
  auto& store = shared->store;
  long i = 0;
  for (auto _ : state) {
    const std::string key =
        "pb_session_t" + std::to_string(state.thread_index()) + "-" + std::to_string(i++ % 64);
    auto cur = store->KVGet(key);
    if (!cur) state.SkipWithError("kv get failed");
    std::string next = cur->value_or(kValue);
    next.back() = next.back() == 'v' ? 'w' : 'v';
    auto done = store->KVCompareAndSet(key, *cur, next);
    if (!done || !*done) state.SkipWithError("kv compare and set failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVCompareAndSet)
    ->Setup([](const benchmark::State&) { shared = std::make_unique<BenchStore>("kvcas"); })
    ->Teardown([](const benchmark::State&) { shared.reset(); })
    ->Threads(1)
    ->Threads(8)
    ->Threads(32)
    ->UseRealTime();

void BM_KVGet(benchmark::State& state) {
  BenchStore bs("kvget");
  auto& store = bs.store;
  for (int i = 0; i < 64; ++i)
    if (!store->KVSet("pb_session_" + std::to_string(i), kValue)) std::abort();
  long i = 0;
  for (auto _ : state) {
    auto v = store->KVGet("pb_session_" + std::to_string(i++ % 64));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KVGet);

void BM_KVList100(benchmark::State& state) {
  BenchStore bs("kvlist");
  auto& store = bs.store;
  for (int i = 0; i < 100; ++i)
    if (!store->KVSet("pb_session_" + std::to_string(i), kValue)) std::abort();
  for (auto _ : state) {
    auto v = store->KVList(0, 100);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_KVList100);

}  // namespace

BENCHMARK_MAIN();
