// The in-memory peer of the supervisor benchmarks (supervisor/): the same requests, served by
// the same plugin, with the host in the same process. run.sh prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <string>

#include "host/memory/memory_host.h"
#include "plugin/server/plugin.h"

namespace {

// A session record as an update leaves it: a few lines and counters.
std::string record(const std::string& key) {
  return R"({"session_key":")" + key +
         R"(","post_id":"p","channel_id":"c","agent_id":"a","status":"active","lines":["one","two"],"elapsed_ms":1,"token_count":2,"start_time_ms":3})";
}

struct Activated {
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;
  explicit Activated(int records) {
    host.SetRecording(false);
    host.SetSettings(R"({"sharedsecret":"s3cret","maxactivesessions":100000})");
    // Stored before activation, as the supervisor side stores them before it starts the plugin.
    for (int i = 0; i < records; ++i) {
      const std::string key = "s" + std::to_string(i);
      host.Put("pb_session_" + key, record(key));
    }
    plugin.SetAPI(&host);
    (void)plugin.OnConfigurationChange();
    (void)plugin.OnActivate();
  }
  int serve(std::string method, std::string path, const std::string& body = {}) {
    host::Request r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Headers.Add("Authorization", "Bearer s3cret");
    host::StringBody b(body);
    r.Body = &b;
    host::memory::Recorder w;
    plugin.ServeHTTP(host::Context{}, w, r);
    return w.status;
  }
};

constexpr const char* kUpdate =
    R"({"status":"active","lines":["one","two"],"elapsed_ms":1,"token_count":2})";

// Health with 64 stored sessions, as in the supervisor run: one listing of 64 records.
void BM_Health(benchmark::State& state) {
  Activated a(64);
  for (auto _ : state) benchmark::DoNotOptimize(a.serve("GET", "/api/v1/health"));
}
BENCHMARK(BM_Health);

// Update: read the record, write it back, publish the event.
void BM_Update(benchmark::State& state) {
  static Activated* shared = nullptr;
  if (state.thread_index() == 0) shared = new Activated(static_cast<int>(state.threads()));
  const std::string path = "/api/v1/sessions/s" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (shared->serve("PUT", path, kUpdate) != 200) state.SkipWithError("update failed");
  }
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_Update)->Threads(1)->Threads(4)->UseRealTime();

// The session listing over 1000 stored records.
void BM_List1000(benchmark::State& state) {
  Activated a(1000);
  for (auto _ : state) benchmark::DoNotOptimize(a.serve("GET", "/api/v1/sessions"));
}
BENCHMARK(BM_List1000);

}  // namespace

BENCHMARK_MAIN();
