// A health check of the plugin on the stand-alone host's store at 10 000 and 100 000 stored
// sessions: it lists every key page by page, so its cost per record must not grow with N (the
// two sizes' times per record should stay close; a page cost that grows with its offset shows as
// a ratio near N).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/standalone/host_api.h"
#include "host/standalone/hub.h"
#include "host/standalone/log.h"
#include "host/standalone/settings.h"
#include "host/standalone/store.h"
#include "json/json.h"
#include "plugin/server/plugin.h"
#include "plugin/server/store.h"

namespace {

// Times health requests through the plugin wired to an on-disk store, all in one process with no
// network between. HealthBench builds a scratch folder, settings, store, hub and host API in the
// order they depend on each other, activates the plugin and then fills the store. BM_Health does
// this before its timed loop, and each pass sends one GET whose answer lands in a new Recorder.
struct HealthBench {
  explicit HealthBench(int stored)
      : dir(std::filesystem::temp_directory_path() /
            ("pb-bench-health-" + std::to_string(::getpid()) + "-" + std::to_string(stored))),
        log(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    // Clears what an earlier process with the same id may have left.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before Load reads it.
    std::ofstream(dir / "settings.json")
        << R"({"SharedSecret":"s3cret","MaxActiveSessions":1000000})";
    settings = std::make_unique<standalone::Settings>((dir / "settings.json").string(), log);
    // Load tests true on failure, Open below on success, hence the opposite checks.
    if (settings->Load(false)) std::abort();
    auto s = standalone::Store::Open((dir / "db").string());
    if (!s) std::abort();
    store = std::move(*s);
    hub = std::make_unique<standalone::Hub>(
        standalone::Hub::Options{}, [] { return std::string(); }, log);
    api = std::make_unique<standalone::HostAPI>(*store, *hub, log, *settings);
    plugin.SetAPI(api.get());
    (void)plugin.OnConfigurationChange();
    (void)plugin.OnActivate();
    // Written straight to the store, with no request per session.
    for (int i = 0; i < stored; ++i) {
      pulseboard::SessionData d;
      d.SessionKey = "run-" + std::to_string(i);
      d.PostID = "post";
      d.ChannelID = "channel-" + std::to_string(i % 7);
      d.Status = "active";
      if (store->KVSet(pulseboard::encodeKey(d.SessionKey), json::Marshal(d))) std::abort();
    }
  }
  ~HealthBench() {
    // Closed before its files are removed; the members are still alive here.
    store->Close();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  standalone::Logger log;
  std::unique_ptr<standalone::Settings> settings;
  std::unique_ptr<standalone::Store> store;
  std::unique_ptr<standalone::Hub> hub;
  std::unique_ptr<standalone::HostAPI> api;
  // Declared last, so destroyed first, before the API it points to.
  pulseboard::Plugin plugin;
};

class Recorder final : public host::ResponseWriter {
 public:
  host::Header& Headers() override { return h; }
  void WriteHeader(int s) override {
    // The first status stays; 0 means none is set yet, and a body written before any status
    // implies 200.
    if (!status) status = s;
  }
  std::expected<std::size_t, std::string> Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return d.size();
  }
  host::Header h;
  int status = 0;
  std::string body;
};

void BM_Health(benchmark::State& state) {
  HealthBench b(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    host::Request r;
    r.Method = "GET";
    r.Path = "/api/v1/health";
    r.Headers.Add("Authorization", "Bearer s3cret");
    Recorder w;
    b.plugin.ServeHTTP(host::Context{}, w, r);
    if (w.status != 200) state.SkipWithError("health failed");
    benchmark::DoNotOptimize(w.body.data());
  }
  // Counts records, not requests: 10 passes over 10000 records make 100000 items, so the two sizes
  // compare per record.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Health)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
