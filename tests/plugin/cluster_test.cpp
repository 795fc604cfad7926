// Two plugin processes on one key-value store, as on the nodes of a cluster: each node is a
// plugin object of its own over its own view of one in-memory host. A gate lets one node run a
// whole request between two host calls of the other, so each interleaving is played exactly.
#include <gtest/gtest.h>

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

// One node's deactivation marks every active session interrupted, also those the other node
// serves; the agent's next update makes its session active again on either node.
TEST_F(Cluster, SweepOnOneNodeAndTheNextUpdate) {
  create(a, "k");
  EXPECT_FALSE(b.OnDeactivate());
  EXPECT_EQ(stored("k")->Status, "interrupted");
  EXPECT_EQ(health(a), activeCount(0));
  EXPECT_EQ(send(a, "PUT", "/api/v1/sessions/k", R"({"status":"active"})").status, 200);
  EXPECT_EQ(health(a), activeCount(1));
}

}  // namespace
