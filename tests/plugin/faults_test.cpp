// Every host operation of every endpoint and of the sweep made to fail in turn: the answer is the
// expected one for that failure, nothing crashes, each stored record is either what it was
// before or what a clean run leaves, never anything in between, and every active record is still
// in the index. Then the compare-and-set writes made to conflict: once, and every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::MemoryHost;
using host::memory::Op;
using pulseboard::Plugin;
using pulseboard::SessionData;

struct World {
  MemoryHost host;
  Plugin plugin;
  World() {
    host.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":5})");
    plugin.SetAPI(&host);
    EXPECT_FALSE(plugin.OnConfigurationChange());
    EXPECT_FALSE(plugin.OnActivate());
    // Two live sessions with real posts, one finished-looking record, and a stray key.
    for (const char* key : {"alpha", "beta"}) {
      auto a = pbtest::serve(
          plugin, "POST", "/api/v1/sessions",
          std::string(R"({"session_key":")") + key + R"(","channel_id":"ch-)" + key + R"("})");
      EXPECT_EQ(a.status, 201);
    }
    SessionData idle = pbtest::opened("idle");
    idle.Status = "paused";
    host.Put(pulseboard::encodeKey("idle"), json::Marshal(idle));
    host.Put("unrelated", "x");
    host.Grant("reader", "ch-alpha", host::Permission::ReadChannel);
    host.ClearCalls();
    host.ClearEvents();
    host.ClearLogs();
  }
};

struct Outcome {
  int status = 0;  // 0 for the sweep
  std::map<std::string, std::string> kv;
  std::size_t events = 0;
  std::vector<host::Post> posts;
};

struct Scenario {
  std::string name;
  std::function<int(World&)> run;  // returns the HTTP status, or 0
  // The status expected when a call fails, looked up by "Op arg#n" (its n-th occurrence, from
  // 0), then "Op arg", then "Op"; calls not listed: the clean run's status.
  std::map<std::string, int> statusOnFailure;
  // Whether the event still goes out when a call fails, looked up the same way (calls not
  // listed: at most as many events as in the clean run).
  std::map<std::string, bool> eventOnFailure;
};

template <class T>
const T* lookup(const std::map<std::string, T>& m, const std::vector<host::memory::Call>& calls,
                std::size_t i) {
  const std::string op(host::memory::OpName(calls[i].op));
  const std::string line = op + " " + calls[i].arg;
  std::size_t n = 0;
  for (std::size_t j = 0; j < i; ++j)
    n += calls[j].op == calls[i].op && calls[j].arg == calls[i].arg;
  for (const std::string& k : {line + "#" + std::to_string(n), line, op}) {
    if (auto it = m.find(k); it != m.end()) return &it->second;
  }
  return nullptr;
}

// Every record whose status is "active" is named by the index, when there is one: a listing
// that reads the index cannot miss it.
void expectIndexed(const std::map<std::string, std::string>& kv) {
  auto text = kv.find(std::string(pulseboard::kActiveIndexKey));
  if (text == kv.end()) return;
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(text->second, index)) << text->second;
  const auto keys = index.Keys.value_or(std::vector<std::string>{});
  for (const auto& [k, v] : kv) {
    SessionData s;
    if (!k.starts_with("pb_session_") || json::Unmarshal(v, s) || s.Status != "active") continue;
    EXPECT_NE(std::ranges::find(keys, k), keys.end()) << k << " is active but not indexed";
  }
}

int request(World& w, std::string method, std::string path, std::optional<std::string> body = {}) {
  return pbtest::serve(w.plugin, std::move(method), std::move(path), std::move(body)).status;
}

Outcome runOnce(const Scenario& sc, std::optional<std::size_t> failAt, Op* failedOp) {
  World w;
  if (failAt) w.host.FailCallAt(*failAt);
  Outcome out;
  out.status = sc.run(w);
  out.kv = w.host.KV();
  out.events = w.host.Events().size();
  out.posts = w.host.Posts();
  if (failAt && failedOp != nullptr) {
    const auto calls = w.host.Calls();
    EXPECT_GT(calls.size(), *failAt);
    if (calls.size() > *failAt) *failedOp = calls[*failAt].op;
  }
  return out;
}

class FaultInjection : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultInjection, EachHostCallFailsInTurn) {
  const Scenario& sc = GetParam();
  World before;
  const auto kvBefore = before.host.KV();

  // A clean run tells how many calls there are and what state a success leaves.
  World probe;
  const int cleanStatus = sc.run(probe);
  const auto calls = probe.host.Calls();
  const auto kvAfter = probe.host.KV();
  const std::size_t cleanEvents = probe.host.Events().size();

  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (!host::memory::CanFail(calls[i].op)) continue;
    Op failed = calls[i].op;
    SCOPED_TRACE("failing call " + std::to_string(i) + ": " +
                 std::string(host::memory::OpName(failed)) + " " + calls[i].arg);
    Op seen = failed;
    const Outcome out = runOnce(sc, i, &seen);
    ASSERT_EQ(seen, failed) << "call sequence is not deterministic";

    const int* st = lookup(sc.statusOnFailure, calls, i);
    EXPECT_EQ(out.status, st == nullptr ? cleanStatus : *st);
    if (const bool* ev = lookup(sc.eventOnFailure, calls, i)) {
      EXPECT_EQ(out.events > 0, *ev);
    }
    EXPECT_LE(out.events, cleanEvents);
    expectIndexed(out.kv);

    // Every key holds its old value or its clean-run value; every record still reads.
    std::map<std::string, bool> keys;
    for (const auto& [k, v] : kvBefore) keys[k] = true;
    for (const auto& [k, v] : kvAfter) keys[k] = true;
    for (const auto& [k, v] : out.kv) keys[k] = true;
    for (const auto& [k, unused] : keys) {
      // The index is checked for what it names (above), not for its exact bytes.
      if (k == pulseboard::kActiveIndexKey) continue;
      // Each world's process draws its own node id.
      if (k == pulseboard::kNodesKey || k.starts_with(pulseboard::kHeartbeatPrefix)) continue;
      auto pick = [&](const std::map<std::string, std::string>& m) -> std::optional<std::string> {
        auto it = m.find(k);
        if (it == m.end()) return std::nullopt;
        return it->second;
      };
      const auto now = pick(out.kv);
      const bool ok = now == pick(kvBefore) || now == pick(kvAfter);
      EXPECT_TRUE(ok) << "key " << k << " holds " << now.value_or("<absent>");
      if (now && k.starts_with("pb_session_")) {
        SessionData s;
        EXPECT_FALSE(json::Unmarshal(*now, s)) << k;
      }
    }
  }
}

// Creating, new or replacing: the join is the count, so when it fails nothing is created. Once the
// record is saved, a failed second join only costs a warning.
const std::map<std::string, int> kCreateFails = {{"KVGet pb_active_index#0", 500},
                                                 {"KVCompareAndSet pb_active_index#0", 500},
                                                 {"CreatePost", 500},
                                                 {"KVSet", 500}};
const std::map<std::string, bool> kCreateSilent = {{"KVGet pb_active_index#0", false},
                                                   {"KVCompareAndSet pb_active_index#0", false},
                                                   {"CreatePost", false},
                                                   {"KVSet", false}};

const std::vector<Scenario> kScenarios = {
    // An index that cannot be read leaves the answer to a full walk.
    {"health", [](World& w) { return request(w, "GET", "/api/v1/health"); }, {{"KVList", 503}}, {}},
    {"list", [](World& w) { return request(w, "GET", "/api/v1/sessions"); }, {{"KVList", 500}}, {}},
    {"create",
     [](World& w) {
       return request(w, "POST", "/api/v1/sessions", R"({"session_key":"gamma","channel_id":"c"})");
     },
     kCreateFails, kCreateSilent},
    {"create replacing",
     [](World& w) {
       return request(w, "POST", "/api/v1/sessions", R"({"session_key":"alpha","channel_id":"c"})");
     },
     kCreateFails, kCreateSilent},
    // Leaving the index comes after the answer is settled: its failures change nothing the
    // agent sees.
    {"update",
     [](World& w) {
       return request(w, "PUT", "/api/v1/sessions/alpha",
                      R"({"status":"running","lines":["a","b"],"elapsed_ms":5})");
     },
     {{"KVCompareAndSet pb_session_alpha", 500}},
     {{"KVCompareAndSet pb_session_alpha", false}}},
    {"update activating",
     [](World& w) { return request(w, "PUT", "/api/v1/sessions/idle", R"({"status":"active"})"); },
     {{"KVGet pb_session_idle", 500},
      {"KVGet pb_active_index#0", 500},
      {"KVCompareAndSet pb_active_index#0", 500},
      {"KVCompareAndSet pb_session_idle", 500}},
     {{"KVGet pb_session_idle", false},
      {"KVGet pb_active_index#0", false},
      {"KVCompareAndSet pb_active_index#0", false},
      {"KVCompareAndSet pb_session_idle", false}}},
    {"finish",
     [](World& w) { return request(w, "DELETE", "/api/v1/sessions/alpha"); },
     {{"KVCompareAndDelete", 500}},
     {{"GetPost", true}, {"UpdatePost", true}, {"KVCompareAndDelete", true}}},
    // A record this process holds no copy of is read first.
    {"finish written elsewhere",
     [](World& w) { return request(w, "DELETE", "/api/v1/sessions/idle"); },
     {{"KVGet pb_session_idle#0", 500}, {"KVCompareAndDelete", 500}},
     {{"KVGet pb_session_idle#0", false}, {"KVCompareAndDelete", true}}},
    {"read",
     [](World& w) { return request(w, "GET", "/api/v1/sessions/alpha"); },
     {{"KVGet", 500}},
     {}},
    {"read as a user",
     [](World& w) {
       return pbtest::serveWith(w.plugin, "GET", "/api/v1/sessions/alpha",
                                {{"Mattermost-User-Id", "reader"}})
           .status;
     },
     {{"KVGet", 404}, {"HasPermissionToChannel", 404}},
     {}},
    {"sweep",
     [](World& w) {
       EXPECT_FALSE(w.plugin.OnDeactivate());
       auto logs = w.host.Logs();
       EXPECT_FALSE(logs.empty());
       if (!logs.empty()) {
         EXPECT_EQ(logs.back().message, "FernCove Pulse Board plugin deactivated");
       }
       return 0;
     },
     {},
     {{"KVCompareAndSet pb_session_alpha", true}, {"KVCompareAndSet pb_session_beta", true}}},
};

INSTANTIATE_TEST_SUITE_P(Endpoints, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& p) {
                           std::string n = p.param.name;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

TEST(FaultInjectionFinish, GetPostFailureLeavesThePostAlone) {
  World w;
  const auto postsBefore = w.host.Posts();
  w.host.FailNth(Op::GetPost, 0);
  EXPECT_EQ(request(w, "DELETE", "/api/v1/sessions/alpha"), 200);
  const auto postsAfter = w.host.Posts();
  ASSERT_EQ(postsAfter.size(), postsBefore.size());
  for (std::size_t i = 0; i < postsAfter.size(); ++i) {
    EXPECT_EQ(postsAfter[i].Props, postsBefore[i].Props);
  }
  for (const auto& c : w.host.Calls()) EXPECT_NE(c.op, Op::UpdatePost);
  EXPECT_FALSE(w.host.Get("pb_session_alpha"));
}

}  // namespace

namespace {

// Another writer changing the same key between each read and write: one conflict is retried
// and leaves what a clean run leaves; conflicts on every try end at the bound with a clear
// error, and nothing is changed or announced.
TEST(Conflicts, RetriedOnceGivenUpAtTheBound) {
  struct Case {
    std::string name;
    Op op;  // the write that conflicts
    std::function<pbtest::Answer(World&)> run;
    int status;          // of a clean run, and of one that conflicted once
    std::string giveUp;  // the error once every try conflicted
  };
  const std::vector<Case> cases = {
      {"create", Op::KVCompareAndSet,
       [](World& w) {
         return pbtest::serve(w.plugin, "POST", "/api/v1/sessions",
                              R"({"session_key":"gamma","channel_id":"c"})");
       },
       201, R"({"error":"join index: gave up after 32 tries, each undone by another writer"})"},
      {"update", Op::KVCompareAndSet,
       [](World& w) {
         return pbtest::serve(w.plugin, "PUT", "/api/v1/sessions/alpha",
                              R"({"status":"active","lines":["x"]})");
       },
       200, R"({"error":"session changed by another writer on each of 32 tries"})"},
      {"finish", Op::KVCompareAndDelete,
       [](World& w) { return pbtest::serve(w.plugin, "DELETE", "/api/v1/sessions/alpha"); }, 200,
       R"({"error":"session changed by another writer on each of 32 tries"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World clean;
    ASSERT_EQ(c.run(clean).status, c.status);

    World once;
    once.host.ConflictNth(c.op, 0);
    EXPECT_EQ(c.run(once).status, c.status);
    auto cleanKV = pbtest::withoutNodes(clean.host.KV());
    auto onceKV = pbtest::withoutNodes(once.host.KV());
    cleanKV.erase(std::string(pulseboard::kActiveIndexKey));
    onceKV.erase(std::string(pulseboard::kActiveIndexKey));
    EXPECT_EQ(onceKV, cleanKV);
    expectIndexed(once.host.KV());

    World always;
    const auto before = always.host.KV();
    always.host.ConflictAll(c.op);
    const auto a = c.run(always);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, c.giveUp + "\n");
    EXPECT_EQ(always.host.KV(), before);
    // A finish announces each try (its post and event come before the removal); the others
    // announce nothing that did not happen.
    if (c.op != Op::KVCompareAndDelete) {
      EXPECT_TRUE(always.host.Events().empty());
    }
  }
}

TEST(Conflicts, SweepLeavesEveryRecordThatKeepsChanging) {
  World w;
  const auto before = w.host.KV();
  w.host.ConflictAll(Op::KVCompareAndSet);
  EXPECT_FALSE(w.plugin.OnDeactivate());
  EXPECT_EQ(pbtest::withoutNodes(w.host.KV()), pbtest::withoutNodes(before));
  EXPECT_TRUE(w.host.Events().empty());
}

}  // namespace

namespace {

using pbtest::PluginTest;

// A create whose record write failed, or a finish whose record went, each with the index write
// after it failed too, leaves a key in the index with no record behind it. It may be a create
// under way on another node, so it holds its place for a while; not for good.
TEST_F(PluginTest, AKeyLeftWithoutItsRecordStopsHoldingAPlace) {
  configure(R"({"SharedSecret":"s3cret","MaxActiveSessions":2})");
  const auto open = [&](const std::string& key) {
    return send("POST", "/api/v1/sessions", R"({"session_key":")" + key + R"(","channel_id":"c1"})")
        .status;
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& key)> leave;  // leaves `key` indexed, no record
  };
  const std::vector<Case> cases = {
      {"a create whose record and undo failed",
       [&](const std::string& key) {
         host.FailNth(Op::KVSet, 0);            // the record
         host.FailNth(Op::KVCompareAndSet, 1);  // the join lands, its undo does not
         EXPECT_EQ(open(key), 500);
       }},
      {"a finish whose unindex failed",
       [&](const std::string& key) {
         EXPECT_EQ(open(key), 201);
         host.FailNth(Op::KVCompareAndSet, 0);  // the record goes, its key stays
         EXPECT_EQ(send("DELETE", "/api/v1/sessions/" + key).status, 200);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    ASSERT_EQ(open("a" + tag), 201);
    c.leave("gone" + tag);
    host.ClearFailures();
    ASSERT_FALSE(stored("gone" + tag));
    ASSERT_TRUE(indexed() && std::ranges::binary_search(*indexed(), "pb_session_gone" + tag));
    // For now it may be a create under way: the limit counts it.
    EXPECT_EQ(open("b" + tag), 429);
    host.AdvanceClock(pulseboard::kOrphanMs);
    EXPECT_EQ(open("b" + tag), 201);
    EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_a" + tag, "pb_session_b" + tag}));
    EXPECT_EQ(send("GET", "/api/v1/health").body,
              R"({"active_sessions":2,"plugin_id":"com.ferncove.pulseboard","status":"healthy"})"
              "\n");
    for (const std::string& k : {"a" + tag, "b" + tag}) {
      EXPECT_EQ(send("DELETE", "/api/v1/sessions/" + k).status, 200);
    }
  }
}

}  // namespace
