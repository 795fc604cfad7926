// Plugin CPU per request on the in-memory host (which records nothing here, so memory stays
// flat), with 1000 stored sessions; the store's listing at 100, 1000 and 10000 stored keys; and
// create, health and the listing with and without 10 000 finished-with records stored beside the
// live ones (history.sh prints the ratio); a create and finish beside 100 and 10 000 active
// sessions, and the stop's sweep of 2 000 and 8 000 (active.sh).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/memory/memory_host.h"
#include "json/json.h"
#include "plugin/server/plugin.h"
#include "plugin/server/store.h"

namespace {

using pulseboard::SessionData;

constexpr int kStored = 1000;

SessionData sessionFor(int i, std::string post = "post") {
  SessionData s;
  s.SessionKey = "run-" + std::to_string(i);
  s.PostID = std::move(post);
  s.ChannelID = "channel-" + std::to_string(i % 7);
  s.AgentID = "agent-" + std::to_string(i % 13);
  s.Status = "active";
  s.Lines = std::vector<std::string>{"cloning repository", "running tests: 120/480 passed"};
  s.ElapsedMs = 12345;
  s.TokenCount = 6789;
  s.StartTimeMs = 1700000000000;
  return s;
}

// A plugin activated over a host that holds `stored` active sessions.
struct Bench {
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;

  // `stored` active records, then `history` records that are no longer active. They are put
  // before activation, as a restarted plugin finds them.
  explicit Bench(int stored, int history = 0) {
    host.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":1000000})");
    host.SetRecording(false);
    for (int i = 0; i < stored + history; ++i) {
      SessionData s = sessionFor(i);
      if (i >= stored) s.Status = "interrupted";
      host.Put(pulseboard::encodeKey(s.SessionKey), json::Marshal(s));
    }
    plugin.SetAPI(&host);
    (void)plugin.OnConfigurationChange();
    (void)plugin.OnActivate();
  }

  int serve(const char* method, std::string path, const std::string* body) {
    host::Request r;
    r.Method = method;
    r.Path = std::move(path);
    r.Headers.Add("Authorization", "Bearer s3cret");
    std::optional<host::StringBody> b;
    if (body != nullptr) r.Body = &b.emplace(*body);
    host::memory::Recorder w;
    plugin.ServeHTTP(host::Context{}, w, r);
    benchmark::DoNotOptimize(w.body.data());
    return w.status;
  }
};

void expectStatus(benchmark::State& state, int got, int want) {
  if (got != want) state.SkipWithError(("unexpected status " + std::to_string(got)).c_str());
}

void BM_Create(benchmark::State& state) {
  Bench b(kStored);
  // The same key each time: the record is replaced, so the store keeps its size.
  const std::string body = R"({"session_key":"bench-new","channel_id":"c1","agent_id":"a"})";
  for (auto _ : state) expectStatus(state, b.serve("POST", "/api/v1/sessions", &body), 201);
}
BENCHMARK(BM_Create);

void BM_Update(benchmark::State& state) {
  Bench b(kStored);
  std::string body = R"({"status":"active","lines":[)";
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) body += ',';
    body += "\"step " + std::to_string(i) + ": compiled module and ran its tests\"";
  }
  body += R"(],"elapsed_ms":4242,"token_count":99,"start_time_ms":1700000000000})";
  state.SetLabel(std::to_string(body.size()) + " byte body");
  for (auto _ : state) expectStatus(state, b.serve("PUT", "/api/v1/sessions/run-500", &body), 200);
}
BENCHMARK(BM_Update)->Arg(2)->Arg(500);

void BM_Finish(benchmark::State& state) {
  Bench b(kStored);
  auto post = b.host.CreatePost(host::Post{});
  const SessionData s = sessionFor(kStored, post->Id);
  const std::string key = pulseboard::encodeKey(s.SessionKey);
  const std::string text = json::Marshal(s);
  // Putting the record back goes straight into the host's map; it costs about one KVSet and is
  // the only work in the loop that is not the request's own.
  for (auto _ : state) {
    b.host.Put(key, text);
    expectStatus(state, b.serve("DELETE", "/api/v1/sessions/" + s.SessionKey, nullptr), 200);
  }
}
BENCHMARK(BM_Finish);

void BM_Health(benchmark::State& state) {
  Bench b(kStored);
  for (auto _ : state) expectStatus(state, b.serve("GET", "/api/v1/health", nullptr), 200);
}
BENCHMARK(BM_Health);

void BM_List(benchmark::State& state) {
  Bench b(kStored);
  for (auto _ : state) expectStatus(state, b.serve("GET", "/api/v1/sessions", nullptr), 200);
}
BENCHMARK(BM_List);

void BM_Unauthorized(benchmark::State& state) {
  Bench b(0);
  host::Request r;
  r.Method = "GET";
  r.Path = "/api/v1/health";
  r.Headers.Add("Authorization", "Bearer wrong!");
  for (auto _ : state) {
    host::memory::Recorder w;
    b.plugin.ServeHTTP(host::Context{}, w, r);
    benchmark::DoNotOptimize(w.body.data());
  }
}
BENCHMARK(BM_Unauthorized);

void BM_ListActiveSessions(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  pulseboard::Store store(&b.host);
  for (auto _ : state) {
    auto list = store.ListActiveSessions();
    if (!list || !*list || (*list)->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("wrong listing");
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListActiveSessions)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The live board (20 active sessions) with range(0) records of earlier sessions stored beside it.
constexpr int kLive = 20;
const std::string kHistoryCreate =
    R"({"session_key":"bench-new","channel_id":"c1","agent_id":"a"})";

void BM_HistoryCreate(benchmark::State& state) {
  Bench b(kLive, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    expectStatus(state, b.serve("POST", "/api/v1/sessions", &kHistoryCreate), 201);
  }
}
BENCHMARK(BM_HistoryCreate)->Arg(0)->Arg(10000);

void BM_HistoryHealth(benchmark::State& state) {
  Bench b(kLive, static_cast<int>(state.range(0)));
  for (auto _ : state) expectStatus(state, b.serve("GET", "/api/v1/health", nullptr), 200);
}
BENCHMARK(BM_HistoryHealth)->Arg(0)->Arg(10000);

void BM_HistoryList(benchmark::State& state) {
  Bench b(kLive, static_cast<int>(state.range(0)));
  for (auto _ : state) expectStatus(state, b.serve("GET", "/api/v1/sessions", nullptr), 200);
}
BENCHMARK(BM_HistoryList)->Arg(0)->Arg(10000);

// A session opened and finished beside range(0) active ones (active.sh prints the ratio of
// 10 000 to 100).
void BM_ActiveCreateFinish(benchmark::State& state) {
  Bench b(static_cast<int>(state.range(0)));
  const std::string body = R"({"session_key":"bench-new","channel_id":"c1","agent_id":"a"})";
  for (auto _ : state) {
    expectStatus(state, b.serve("POST", "/api/v1/sessions", &body), 201);
    expectStatus(state, b.serve("DELETE", "/api/v1/sessions/bench-new", nullptr), 200);
  }
}
BENCHMARK(BM_ActiveCreateFinish)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The stop's sweep of range(0) active sessions: per session, the time should stay flat.
void BM_Sweep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bench>(n);
    state.ResumeTiming();
    (void)b->plugin.OnDeactivate();
    state.PauseTiming();
    if (b->host.Get(pulseboard::encodeKey("run-0"))->find("interrupted") == std::string::npos)
      state.SkipWithError("not swept");
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Sweep)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
