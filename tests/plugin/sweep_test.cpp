// The deactivation sweep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::Op;
using pbtest::PluginTest;
using pulseboard::SessionData;

// What a stop asks before it sweeps, once its command is withdrawn: whether the plugin is being
// disabled, and whether another node's heartbeat is fresh (this node's own taken out first).
std::vector<std::string> leaving(const pulseboard::Plugin& plugin, std::vector<std::string> then) {
  std::vector<std::string> t = {"UnregisterCommand pulseboard", "PluginEnabled",
                                "KVDelete " + plugin.nodes()->HeartbeatKey(), "KVGet pb_nodes",
                                "KVCompareAndSet pb_nodes"};
  t.insert(t.end(), then.begin(), then.end());
  return t;
}

TEST_F(PluginTest, SweepWithNothingActive) {
  SessionData s = pbtest::opened("old");
  s.Status = "running";
  store(s);
  EXPECT_FALSE(plugin.OnDeactivate());
  // A record that is not active is not even read.
  EXPECT_EQ(host.Trace(), leaving(plugin, {"KVGet pb_active_index",
                                           "LogInfo FernCove Pulse Board plugin deactivated"}));
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(stored("old")->Status, "running");
}

TEST_F(PluginTest, SweepListingFailure) {
  store(pbtest::opened("a"));
  // The index cannot be read, and neither can the walk that stands in for it.
  host.FailNth(Op::KVGet, 1);
  host.FailNth(Op::KVList, 0, host::AppError::Make("KVList", "db down", "", 500));
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(host.Trace(), leaving(plugin, {"KVGet pb_active_index", "KVList 0,100",
                                           "LogWarn Failed to list sessions on deactivate",
                                           "LogInfo FernCove Pulse Board plugin deactivated"}));
  auto logs = host.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, "warn");
  EXPECT_EQ(logs[0].pairs, (host::LogPairs{"error", "kv list: KVList: db down"}));
  EXPECT_TRUE(logs[1].pairs.empty());
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(stored("a")->Status, "active");
}

TEST_F(PluginTest, SweepSavesThenAnnouncesEachRecordInOrder) {
  SessionData a = pbtest::opened("a", "c1", "pa");
  a.Lines = std::vector<std::string>{"x"};
  a.ElapsedMs = 7;
  a.Children = std::vector<SessionData>{pbtest::opened("kid")};
  SessionData b = pbtest::opened("b", "c2", "pb");
  b.RootID = "root";
  SessionData c = pbtest::opened("c", "c1", "pc");
  SessionData off = pbtest::opened("off", "c3");
  off.Status = "paused";
  for (const auto& s : {a, b, c, off}) store(s);
  auto postsBefore = host.Posts();

  // The second save fails: its event still goes out and the sweep goes on. The swept records
  // leave the index together, in one write after the last save.
  host.FailNth(Op::KVCompareAndSet, 2);
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(
      host.Trace(),
      leaving(plugin,
              {"KVGet pb_active_index", "KVGet pb_session_a", "KVGet pb_session_b",
               "KVGet pb_session_c", "KVCompareAndSet pb_session_a", "PublishWebSocketEvent c1",
               "KVCompareAndSet pb_session_b", "PublishWebSocketEvent c2",
               "KVCompareAndSet pb_session_c", "PublishWebSocketEvent c1", "KVGet pb_active_index",
               "KVGet pb_session_a", "KVGet pb_session_c", "KVCompareAndSet pb_active_index",
               "LogInfo FernCove Pulse Board plugin deactivated"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_b"}));
  auto events = host.Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.payload.at("status"), json::Value("interrupted"));
  EXPECT_EQ(events[0].payload.at("elapsed_ms"), json::Value(std::int64_t{7}));

  SessionData wantA = a;
  wantA.Status = "interrupted";
  EXPECT_EQ(stored("a"), wantA);
  EXPECT_EQ(stored("b")->Status, "active");  // its save failed
  EXPECT_EQ(stored("c")->Status, "interrupted");
  EXPECT_EQ(stored("off")->Status, "paused");
  EXPECT_EQ(host.Posts().size(), postsBefore.size());
  EXPECT_EQ(host.Logs().size(), 1u);

  // A second sweep finds only the one whose save failed.
  reset();
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(host.Events().size(), 1u);
  reset();
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_TRUE(host.Events().empty());
}

// A record listed under another key than its own session key's (written by hand, or by a version
// that encoded keys otherwise) is written back where it was listed, on condition of the bytes read
// there; nothing is stored under the key of its session key. The listed key stays in the index: a
// listing reads it, finds the record no longer active and skips it.
TEST_F(PluginTest, SweepWritesARecordBackUnderTheKeyItWasListedUnder) {
  const SessionData y = pbtest::opened("y", "c9", "py");
  storeAt("pb_session_x", y);
  EXPECT_FALSE(plugin.OnDeactivate());

  SessionData want = y;
  want.Status = "interrupted";
  const auto kv = records();
  ASSERT_TRUE(kv.contains("pb_session_x"));
  SessionData saved;
  ASSERT_FALSE(json::Unmarshal(kv.at("pb_session_x"), saved));
  EXPECT_EQ(saved, want);
  EXPECT_FALSE(kv.contains("pb_session_y"));
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].broadcast.ChannelId, "c9");
  EXPECT_EQ(events[0].payload.at("session_key"), json::Value("y"));
  EXPECT_EQ(events[0].payload.at("status"), json::Value("interrupted"));

  // A second sweep finds nothing active.
  reset();
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(send("GET", "/api/v1/sessions").body, "null\n");
}

// A record changed since the listing read it (another process serves it) is left as it is now,
// and nothing is announced for it; the others are swept.
TEST_F(PluginTest, SweepLeavesARecordChangedSinceTheListing) {
  for (const char* k : {"a", "b"}) store(pbtest::opened(k));
  host.ConflictNth(Op::KVCompareAndSet, 1);  // the first is the nodes' list
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(stored("a")->Status, "active");
  EXPECT_EQ(stored("b")->Status, "interrupted");
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("session_key"), json::Value("b"));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_a"}));
}

TEST_F(PluginTest, SweepLeavesPostsAlone) {
  auto a = send("POST", "/api/v1/sessions", R"({"session_key":"k","channel_id":"c"})");
  ASSERT_EQ(a.status, 201);
  auto before = host.Posts();
  reset();
  EXPECT_FALSE(plugin.OnDeactivate());
  for (const auto& c : host.Calls()) {
    EXPECT_NE(c.op, Op::GetPost);
    EXPECT_NE(c.op, Op::UpdatePost);
  }
  auto after = host.Posts();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Props, before[0].Props);
  EXPECT_EQ(stored("k")->Status, "interrupted");
}

}  // namespace
