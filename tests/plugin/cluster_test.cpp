// Two plugin processes on one key-value store, as on the nodes of a cluster: each node is a
// plugin object of its own over its own view of one in-memory host. A gate lets one node run a
// whole request between two host calls of the other, so each interleaving is played exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::MemoryHost;
using host::memory::Op;
using pulseboard::Plugin;
using pulseboard::SessionData;

class Node final : public pbtest::Forwarding {
 public:
  using Forwarding::Forwarding;

  // Runs `f` once, just before the first call of one of `ops` on `key` passes through.
  void gate(std::vector<Op> ops, std::string key, std::function<void()> f) {
    ops_ = std::move(ops);
    key_ = std::move(key);
    gate_ = std::move(f);
  }

  std::optional<host::AppError> KVSet(std::string_view k, std::string_view v) override {
    pass(Op::KVSet, k);
    return inner.KVSet(k, v);
  }
  std::optional<host::AppError> KVDelete(std::string_view k) override {
    pass(Op::KVDelete, k);
    return inner.KVDelete(k);
  }
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view k,
                                                      std::optional<std::string_view> o,
                                                      std::string_view v) override {
    pass(Op::KVCompareAndSet, k);
    return inner.KVCompareAndSet(k, o, v);
  }
  std::expected<bool, host::AppError> KVCompareAndDelete(std::string_view k,
                                                         std::string_view o) override {
    pass(Op::KVCompareAndDelete, k);
    return inner.KVCompareAndDelete(k, o);
  }
  std::expected<host::Post, host::AppError> CreatePost(const host::Post& p) override {
    pass(Op::CreatePost, {});
    return inner.CreatePost(p);
  }

 private:
  void pass(Op op, std::string_view key) {
    if (!gate_ || std::ranges::find(ops_, op) == ops_.end() || (!key_.empty() && key != key_))
      return;
    auto f = std::move(gate_);
    gate_ = nullptr;
    f();
  }

  std::vector<Op> ops_;
  std::string key_;
  std::function<void()> gate_;
};

// The record writes and removals, whichever operation makes them.
const std::vector<Op> kRecordWrite = {Op::KVSet, Op::KVCompareAndSet};
const std::vector<Op> kRecordRemoval = {Op::KVDelete, Op::KVCompareAndDelete};

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override { start(R"({"SharedSecret":"s3cret"})"); }

  void start(const std::string& settings) {
    store.SetSettings(settings);
    for (auto [plugin, view] : {std::pair{&a, &viewA}, std::pair{&b, &viewB}}) {
      plugin->SetAPI(view);
      ASSERT_FALSE(plugin->OnConfigurationChange());
      ASSERT_FALSE(plugin->OnActivate());
    }
  }

  pbtest::Answer send(Plugin& node, std::string method, std::string path,
                      std::optional<std::string> body = std::nullopt) {
    return pbtest::serve(node, std::move(method), std::move(path), std::move(body));
  }

  std::string create(Plugin& node, const std::string& key) {
    auto r = send(node, "POST", "/api/v1/sessions",
                  R"({"session_key":")" + key + R"(","channel_id":"c1","agent_id":"a"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.body;
  }

  std::optional<SessionData> stored(std::string_view key) {
    auto text = store.Get(pulseboard::encodeKey(key));
    if (!text) return std::nullopt;
    SessionData s;
    EXPECT_FALSE(json::Unmarshal(*text, s));
    return s;
  }

  std::string health(Plugin& node) { return send(node, "GET", "/api/v1/health").body; }

  std::vector<std::string> indexed() {
    auto keys = pbtest::indexKeys(store);
    EXPECT_TRUE(keys) << store.Get(pulseboard::kActiveIndexKey).value_or("(none)");
    return keys.value_or(std::vector<std::string>{});
  }

  // The store keys of the records whose status is "active", in byte order.
  std::vector<std::string> activeRecords() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : store.KV()) {
      SessionData s;
      if (k.starts_with(pulseboard::kSessionKeyPrefix) && !json::Unmarshal(v, s) &&
          s.Status == "active")
        keys.push_back(k);
    }
    return keys;
  }

  MemoryHost store;
  Node viewA{store}, viewB{store};
  Plugin a, b;
};

std::string activeCount(int n) {
  return "{\"active_sessions\":" + std::to_string(n) +
         ",\"plugin_id\":\"com.ferncove.pulseboard\",\"status\":\"healthy\"}\n";
}

// B read the record for an update; A finishes the session; B's write must not bring it back.
TEST_F(Cluster, FinishDuringAnUpdateIsNotUndone) {
  create(a, "k");
  viewB.gate(kRecordWrite, "pb_session_k",
             [&] { EXPECT_EQ(send(a, "DELETE", "/api/v1/sessions/k").status, 200); });
  auto r = send(b, "PUT", "/api/v1/sessions/k", R"({"status":"active","lines":["late"]})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"session not found\"}\n");
  EXPECT_FALSE(stored("k"));
  EXPECT_EQ(health(a), activeCount(0));
  EXPECT_EQ(health(b), activeCount(0));
}

// A updates while B finishes: the finish takes the newer values with it.
TEST_F(Cluster, UpdateDuringAFinishIsFinishedWithIt) {
  create(a, "k");
  viewB.gate(kRecordRemoval, "pb_session_k", [&] {
    EXPECT_EQ(
        send(a, "PUT", "/api/v1/sessions/k", R"({"status":"active","lines":["newer"]})").status,
        200);
  });
  EXPECT_EQ(send(b, "DELETE", "/api/v1/sessions/k").status, 200);
  EXPECT_FALSE(stored("k"));
  const auto posts = store.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(*posts[0].GetProp("final_lines"), json::Value(json::Array{"newer"}));
  EXPECT_EQ(health(a), activeCount(0));
}

// Two updates at once: the one that lands second is applied to what the first stored.
TEST_F(Cluster, TwoUpdatesAtOnceLoseNeither) {
  create(a, "k");
  viewB.gate(kRecordWrite, "pb_session_k", [&] {
    EXPECT_EQ(send(a, "PUT", "/api/v1/sessions/k",
                   R"({"status":"active","lines":["a"],"start_time_ms":555})")
                  .status,
              200);
  });
  EXPECT_EQ(send(b, "PUT", "/api/v1/sessions/k", R"({"status":"active","lines":["b"]})").status,
            200);
  auto s = stored("k");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Lines, (std::vector<std::string>{"b"}));
  EXPECT_EQ(s->StartTimeMs, 555);
}

// B passed the limit check and is creating its post; A's create must see B's place taken.
TEST_F(Cluster, CreatesOnTwoNodesKeepTheLimit) {
  start(R"({"SharedSecret":"s3cret","MaxActiveSessions":1})");
  viewB.gate({Op::CreatePost}, "", [&] {
    auto r = send(a, "POST", "/api/v1/sessions", R"({"session_key":"x","channel_id":"c1"})");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "{\"error\":\"max active sessions reached\"}\n");
  });
  create(b, "y");
  EXPECT_EQ(health(a), activeCount(1));
  EXPECT_FALSE(stored("x"));
}

// Two creates join the index at once: neither key is lost, and both sessions are listed.
TEST_F(Cluster, TwoJoinsAtOnceLoseNoEntry) {
  viewB.gate({Op::KVCompareAndSet}, std::string(pulseboard::kActiveIndexKey),
             [&] { create(a, "x"); });
  create(b, "y");
  auto list = send(a, "GET", "/api/v1/sessions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[" + *store.Get("pb_session_x") + "," + *store.Get("pb_session_y") + "]\n");
  EXPECT_EQ(health(b), activeCount(2));
}

// A node that finds the session gone while it takes a key out of the index must not take out
// the key of a new session under the same key that another node is opening.
TEST_F(Cluster, RemovalDoesNotDropASessionOpenedMeanwhile) {
  create(a, "k");
  // A's finish has removed the record and is about to take the key out of the index; B opens
  // the same session key again right then.
  viewA.gate({Op::KVCompareAndSet}, std::string(pulseboard::kActiveIndexKey),
             [&] { create(b, "k"); });
  EXPECT_EQ(send(a, "DELETE", "/api/v1/sessions/k").status, 200);
  ASSERT_TRUE(stored("k"));
  EXPECT_EQ(health(a), activeCount(1));
  EXPECT_EQ(send(a, "GET", "/api/v1/sessions").body, "[" + *store.Get("pb_session_k") + "]\n");
}

// A node's stop leaves the sessions alone while another node's heartbeat is fresh: that node
// serves them. The last node to stop, a stop during a disable (which stops every node, each still
// seeing the others' heartbeats), and a stop that cannot tell mark every active session
// interrupted, once.
TEST_F(Cluster, StopSweepsOnlyWhenNoOtherNodeServes) {
  struct Case {
    std::string name;
    std::function<void()> before;  // what happens before B stops
    bool sweeps;
  };
  const std::vector<Case> cases = {
      {"A still runs", [] {}, false},
      {"the plugin is being disabled", [this] { store.SetPluginEnabled(false); }, true},
      {"A died: its heartbeat ran out", [this] { store.Erase(a.nodes()->HeartbeatKey()); }, true},
      {"A stopped before", [this] { EXPECT_FALSE(a.OnDeactivate()); }, true},
      {"the nodes' list cannot be read", [this] { store.FailNth(Op::KVGet, 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : store.KV()) store.Erase(k);
    store.SetPluginEnabled(true);
    start(R"({"SharedSecret":"s3cret"})");
    create(a, "k");
    store.ClearEvents();
    c.before();
    EXPECT_FALSE(b.OnDeactivate());
    store.ClearFailures();
    EXPECT_EQ(stored("k")->Status, c.sweeps ? "interrupted" : "active");
    EXPECT_EQ(store.Events().size(), c.sweeps ? 1u : 0u);
    if (!c.sweeps) {
      // A goes on serving the session, and sweeps it when it stops last.
      EXPECT_EQ(health(a), activeCount(1));
      EXPECT_FALSE(a.OnDeactivate());
      EXPECT_EQ(stored("k")->Status, "interrupted");
      EXPECT_EQ(store.Events().size(), 1u);
    }
    // The last node out leaves no trace of the nodes behind.
    if (c.name != "A still runs" && c.name != "A stopped before") continue;
    EXPECT_FALSE(store.Get(pulseboard::kNodesKey));
  }
}

// The agent's next update after a sweep makes its session active again, on either node.
TEST_F(Cluster, UpdateAfterASweep) {
  create(a, "k");
  store.SetPluginEnabled(false);
  EXPECT_FALSE(b.OnDeactivate());
  EXPECT_EQ(stored("k")->Status, "interrupted");
  EXPECT_EQ(health(a), activeCount(0));
  EXPECT_EQ(send(a, "PUT", "/api/v1/sessions/k", R"({"status":"active"})").status, 200);
  EXPECT_EQ(health(a), activeCount(1));
}

// A node's plugin starts while another finishes and opens sessions. Its walk of the store pages
// by offset, so the finishes (keys that sort before the walk's position) shift the later pages
// under it and the creates shift them back: keys opened long before are skipped or seen twice.
// Whatever the schedule, the index afterwards names exactly the active records, once each, and
// the limit still holds on both nodes.
TEST_F(Cluster, ActivationDuringFinishesAndCreatesKeepsTheIndexExact) {
  struct Round {
    std::string name;
    int finishesPerPage;     // of the oldest "a0-" sessions, before each page of B's walk
    int createsPerPage;      // new "a1-" sessions, which sort before the old ones too
    std::vector<int> pages;  // counted over all the walk's listings; none: every page
  };
  const std::vector<Round> rounds = {
      {"finishes before the first pages", 20, 0, {1, 2, 3}},
      {"finishes and creates on every page", 16, 4, {0, 1, 2, 3, 4, 5}},
      {"creates only", 0, 10, {1, 2}},
      {"finishes during the second listing", 30, 2, {5, 6, 7, 8}},
      // No two listings agree, so the walk alone cannot be trusted: the index it merges into
      // still holds what the walk skipped.
      {"changes on every page of every listing", 8, 3, {}},
  };
  const std::string roomy = R"({"SharedSecret":"s3cret","MaxActiveSessions":1000})";
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    start(roomy);
    for (const auto& [k, v] : store.KV()) store.Erase(k);
    char key[32];
    for (int i = 0; i < 400; ++i) {
      std::snprintf(key, sizeof key, "a0-%04d", i);
      create(a, key);
    }
    for (int i = 0; i < 50; ++i) {
      std::snprintf(key, sizeof key, "z0-%03d", i);
      create(a, key);
    }
    int finished = 0, opened = 0, listed = 0;
    store.BeforeKVList([&](int) {
      // Counted over both of the walk's listings, which start again from page 0.
      const int seen = listed++;
      if (!round.pages.empty() && std::ranges::find(round.pages, seen) == round.pages.end()) return;
      char k[32];
      for (int i = 0; i < round.finishesPerPage && finished < 400; ++i, ++finished) {
        std::snprintf(k, sizeof k, "/api/v1/sessions/a0-%04d", finished);
        EXPECT_EQ(send(a, "DELETE", k).status, 200);
      }
      for (int i = 0; i < round.createsPerPage; ++i, ++opened) {
        std::snprintf(k, sizeof k, "a1-%04d", opened);
        create(a, k);
      }
    });
    ASSERT_FALSE(b.OnActivate());
    store.BeforeKVList(nullptr);
    ASSERT_GT(finished + opened, 0);

    const auto active = activeRecords();
    EXPECT_EQ(indexed(), active);
    const int n = static_cast<int>(active.size());
    EXPECT_EQ(health(a), activeCount(n));
    EXPECT_EQ(health(b), activeCount(n));
    auto list = send(b, "GET", "/api/v1/sessions");
    json::List<SessionData> sessions;
    ASSERT_FALSE(json::Unmarshal(list.body, sessions));
    EXPECT_EQ(sessions.value_or(std::vector<SessionData>{}).size(), active.size());

    // At the limit, neither node lets one more in.
    start(R"({"SharedSecret":"s3cret","MaxActiveSessions":)" + std::to_string(n) + "}");
    for (Plugin* node : {&a, &b}) {
      EXPECT_EQ(
          send(*node, "POST", "/api/v1/sessions", R"({"session_key":"over","channel_id":"c1"})")
              .status,
          429);
    }
    EXPECT_EQ(activeRecords().size(), active.size());
  }
}

// Duplicates in the stored index (as an older activation could write them) count once, and the
// next write of the index stores each key once.
TEST_F(Cluster, DuplicateEntryCountsOnceAndIsDroppedOnTheNextWrite) {
  create(a, "k");
  const std::string record = *store.Get("pb_session_k");
  store.Put(std::string(pulseboard::kActiveIndexKey),
            R"({"generation":7,"keys":["pb_session_k","pb_session_k"]})");
  EXPECT_EQ(health(a), activeCount(1));
  EXPECT_EQ(send(b, "GET", "/api/v1/sessions").body, "[" + record + "]\n");
  create(b, "m");
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_k", "pb_session_m"}));
  EXPECT_EQ(health(b), activeCount(2));
}

// A key lost from the index comes back with its session's next update, on either node; an
// update that finds it indexed writes nothing to the index.
TEST_F(Cluster, UpdateHealsAMissingEntry) {
  create(a, "k");
  create(a, "m");
  store.Put(std::string(pulseboard::kActiveIndexKey),
            R"({"generation":9,"keys":["pb_session_m"]})");
  EXPECT_EQ(health(b), activeCount(1));
  EXPECT_EQ(send(b, "PUT", "/api/v1/sessions/k", R"({"status":"active","lines":["x"]})").status,
            200);
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_k", "pb_session_m"}));
  EXPECT_EQ(health(a), activeCount(2));

  store.ClearCalls();
  EXPECT_EQ(send(a, "PUT", "/api/v1/sessions/m", R"({"status":"active"})").status, 200);
  for (const auto& c : store.Calls()) {
    if (c.arg == pulseboard::kActiveIndexKey) {
      EXPECT_EQ(c.op, Op::KVGet);
    }
  }
}

}  // namespace
