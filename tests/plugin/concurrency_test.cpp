// Overlapping requests from many threads, with configuration reloads in between. Run under the
// thread sanitizer build to catch data races; the assertions catch lost or resurrected sessions.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "plugin/server/store.h"
#include "tests/base/one_thread.h"

namespace {

using pulseboard::SessionData;

// Stored session records, the index and the nodes' entries not counted.
std::size_t sessionRecords(const host::memory::MemoryHost& host) {
  auto kv = pbtest::withoutNodes(host.KV());
  return kv.size() - kv.count(std::string(pulseboard::kActiveIndexKey));
}

constexpr int kLimit = 8;
constexpr int kShared = 3;
constexpr int kCreators = 4;
constexpr int kUpdaters = 4;
constexpr int kRounds = 60;

std::string settings(int lines) {
  return R"({"SharedSecret":"s3cret","MaxActiveSessions":)" + std::to_string(kLimit) +
         R"(,"MaxStatusLines":)" + std::to_string(lines) + "}";
}

std::int64_t activeFromHealth(const std::string& body) {
  const std::string tag = "{\"active_sessions\":";
  if (!body.starts_with(tag)) return -1;
  return std::stoll(body.substr(tag.size()));
}

// Activates `plugin` over `api` (which may wrap `mem`) with recording off, so memory stays flat.
void activate(host::memory::MemoryHost& mem, host::API& api, pulseboard::Plugin& plugin) {
  mem.SetSettings(settings(30));
  mem.SetRecording(false);
  plugin.SetAPI(&api);
  ASSERT_FALSE(plugin.OnConfigurationChange());
  ASSERT_FALSE(plugin.OnActivate());
}

TEST(Concurrency, OverlappingRequestsKeepTheInvariants) {
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;
  activate(host, host, plugin);

  for (int i = 0; i < kShared; ++i) {
    auto a =
        pbtest::serve(plugin, "POST", "/api/v1/sessions",
                      R"({"session_key":"shared-)" + std::to_string(i) + R"(","channel_id":"c"})");
    ASSERT_EQ(a.status, 201);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> maxSeen{0};
  std::mutex failMu;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failMu);
    failures.push_back(std::move(what));
  };
  // Set once a finish of a shared key answered 200; updates that start later must find nothing.
  std::array<std::atomic<bool>, kShared> finished{};

  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(round % 4);
        auto c = pbtest::serve(
            plugin, "POST", "/api/v1/sessions",
            R"({"session_key":")" + key + R"(","channel_id":"c)" + std::to_string(t) + "\"}");
        if (c.status != 201 && c.status != 429) fail("create " + key + ": " + c.body);
        if (c.status != 201) continue;
        auto u = pbtest::serve(
            plugin, "PUT", "/api/v1/sessions/" + key,
            R"({"status":"active","lines":["x"],"elapsed_ms":)" + std::to_string(round) + "}");
        if (u.status != 200) fail("update own " + key + ": " + u.body);
        auto d = pbtest::serve(plugin, "DELETE", "/api/v1/sessions/" + key);
        if (d.status != 200) fail("finish own " + key + ": " + d.body);
        auto again = pbtest::serve(plugin, "PUT", "/api/v1/sessions/" + key, "{}");
        if (again.status != 404) fail("finished " + key + " came back: " + again.body);
      }
    });
  }
  for (int t = 0; t < kUpdaters; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int i = (t + round) % kShared;
        const std::string key = "shared-" + std::to_string(i);
        if (round == kRounds / 2 + t) {
          auto d = pbtest::serve(plugin, "DELETE", "/api/v1/sessions/" + key);
          if (d.status == 200) finished[i].store(true);
          if (d.status != 200 && d.status != 404) fail("finish " + key + ": " + d.body);
          continue;
        }
        const bool wasFinished = finished[i].load();
        auto u =
            pbtest::serve(plugin, "PUT", "/api/v1/sessions/" + key,
                          R"({"status":"active","token_count":)" + std::to_string(round) + "}");
        if (u.status != 200 && u.status != 404) fail("update " + key + ": " + u.body);
        if (wasFinished && u.status != 404) fail("finished " + key + " was updated");
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto h = pbtest::serve(plugin, "GET", "/api/v1/health");
      const auto n = activeFromHealth(h.body);
      if (h.status != 200 || n < 0) fail("health: " + h.body);
      if (n > maxSeen.load()) maxSeen.store(static_cast<int>(n));
      auto l = pbtest::serve(plugin, "GET", "/api/v1/sessions");
      if (l.status != 200) fail("list: " + l.body);
    }
  });
  threads.emplace_back([&] {
    for (int round = 0; !stop.load(); ++round) {
      host.SetSettings(settings(1 + round % 50));
      if (plugin.OnConfigurationChange()) fail("reload failed");
      auto c = plugin.getConfiguration();
      if (c->SharedSecret != "s3cret" || c->MaxActiveSessions != kLimit) fail("torn configuration");
      // A new activation swaps the store under running requests; those keep the one they have.
      if (round % 16 == 0 && plugin.OnActivate()) fail("activation failed");
      std::this_thread::yield();
    }
  });

  for (std::size_t i = 0; i + 2 < threads.size(); ++i) threads[i].join();
  stop.store(true);
  threads[threads.size() - 2].join();
  threads.back().join();

  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_LE(maxSeen.load(), kLimit);

  // Nothing finished is stored; every stored record reads and is one of the shared sessions.
  for (const auto& [k, v] : pbtest::withoutNodes(host.KV())) {
    if (k == pulseboard::kActiveIndexKey) continue;
    SessionData s;
    EXPECT_FALSE(json::Unmarshal(v, s)) << k;
    EXPECT_TRUE(k.starts_with("pb_session_shared-")) << k;
    const int i = k.back() - '0';
    EXPECT_FALSE(finished[static_cast<std::size_t>(i)].load()) << k << " was finished";
  }
}

TEST(Concurrency, CreatesNeverOvershootTheLimit) {
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;
  activate(host, host, plugin);

  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < kEach; ++j) {
        auto a = pbtest::serve(
            plugin, "POST", "/api/v1/sessions",
            R"({"session_key":"k)" + std::to_string(t * 100 + j) + R"(","channel_id":"c"})");
        if (a.status == 201) created.fetch_add(1);
        EXPECT_TRUE(a.status == 201 || a.status == 429) << a.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), kLimit);
  EXPECT_EQ(sessionRecords(host), static_cast<std::size_t>(kLimit));
  EXPECT_EQ(host.PostCount(), static_cast<std::size_t>(kLimit));
}

// Counts, per session key, the requests between their read and their write or delete; two at
// once means two read-modify-write sequences interleaved.
class OverlapSpy final : public pbtest::Forwarding {
 public:
  using Forwarding::Forwarding;
  std::expected<std::optional<std::string>, host::AppError> KVGet(std::string_view k) override {
    if (armed_.load() && k == "pb_session_one") {
      if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
      // Sanitizer bait, not proof: the pause widens the window a racing request needs, so a
      // missing lock shows up often, and ThreadSanitizer sees it when it does.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return inner.KVGet(k);
  }
  std::optional<host::AppError> KVSet(std::string_view k, std::string_view v) override {
    auto r = inner.KVSet(k, v);
    if (armed_.load() && k == "pb_session_one") leave();
    return r;
  }
  std::optional<host::AppError> KVDelete(std::string_view k) override {
    auto r = inner.KVDelete(k);
    if (armed_.load() && k == "pb_session_one") leave();
    return r;
  }
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view k,
                                                      std::optional<std::string_view> o,
                                                      std::string_view v) override {
    auto r = inner.KVCompareAndSet(k, o, v);
    if (armed_.load() && k == "pb_session_one") leave();
    return r;
  }
  std::expected<bool, host::AppError> KVCompareAndDelete(std::string_view k,
                                                         std::string_view o) override {
    auto r = inner.KVCompareAndDelete(k, o);
    if (armed_.load() && k == "pb_session_one") leave();
    return r;
  }
  void arm() { armed_.store(true); }
  void leave() { inside_.fetch_sub(1); }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

TEST(Concurrency, RequestsOnOneSessionDoNotInterleave) {
  host::memory::MemoryHost mem;
  OverlapSpy spy(mem);
  pulseboard::Plugin plugin;
  activate(mem, spy, plugin);
  ASSERT_EQ(
      pbtest::serve(plugin, "POST", "/api/v1/sessions", R"({"session_key":"one","channel_id":"c"})")
          .status,
      201);
  spy.arm();  // the create wrote without a read of its own, so counting starts after it

  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < 40; ++j) {
        const std::string v = std::to_string(t + 1);
        auto a =
            pbtest::serve(plugin, "PUT", "/api/v1/sessions/one",
                          R"({"status":"active","lines":[")" + v + R"("],"elapsed_ms":)" + v + "}");
        EXPECT_EQ(a.status, 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(spy.overlaps(), 0);

  // The finish reads, then deletes; an update after it finds nothing and writes nothing.
  std::vector<std::thread> racers;
  std::atomic<int> finishes{0};
  for (int t = 0; t < kThreads; ++t) {
    racers.emplace_back([&, t] {
      if (t == 0) {
        if (pbtest::serve(plugin, "DELETE", "/api/v1/sessions/one").status == 200) ++finishes;
      } else {
        auto a = pbtest::serve(plugin, "PUT", "/api/v1/sessions/one", R"({"status":"active"})");
        EXPECT_TRUE(a.status == 200 || a.status == 404) << a.body;
      }
    });
  }
  for (auto& th : racers) th.join();
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_FALSE(mem.Get("pb_session_one"));
}

// Stops the first create that reaches the chosen host call until the test opens the gate, so a
// second request runs while the first is in flight at a known point.
class Gate final : public pbtest::Forwarding {
 public:
  enum class At { BeforeSave, AfterSave, IndexWrite };
  Gate(host::memory::MemoryHost& target, At at) : Forwarding(target), at_(at) {}

  std::optional<host::AppError> KVSet(std::string_view k, std::string_view v) override {
    if (at_ == At::BeforeSave) hold();
    return inner.KVSet(k, v);
  }
  // The event follows the save, so holding it leaves a saved record whose create has not
  // answered yet.
  void PublishWebSocketEvent(std::string_view e, const json::Object& p,
                             const host::WebsocketBroadcast& b) override {
    if (at_ == At::AfterSave) hold();
    inner.PublishWebSocketEvent(e, p, b);
  }
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view k,
                                                      std::optional<std::string_view> o,
                                                      std::string_view v) override {
    if (at_ == At::IndexWrite && k == pulseboard::kActiveIndexKey) hold();
    return inner.KVCompareAndSet(k, o, v);
  }

  void arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether the held call has not gone on yet.
  bool holding() {
    std::lock_guard lock(mu_);
    return held_ && !released_;
  }

 private:
  // Generous, so a slow machine never trips it; only a create that waits for the held one does.
  static constexpr auto kPatience = std::chrono::seconds(20);

  void hold() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kPatience, [&] { return open_; });
    released_ = true;
  }

  const At at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
  bool open_ = false;
};

// A host may run requests as fibers of one thread: one that waits for a session's lock gives way
// to the others, among them the one that holds it, rather than hold the thread.
TEST(Concurrency, SessionLockWaitOnOneThreadGivesWay) {
  pulseboard::SessionLock lock;
  basetest::OneThread t;
  std::vector<std::string> order;
  t.Spawn([&] {
    lock.lock();
    order.push_back("first holds");
    (void)base::GiveWay();  // as over a host call that waits
    order.push_back("first lets go");
    lock.unlock();
  });
  t.Spawn([&] {
    lock.lock();
    order.push_back("second holds");
    lock.unlock();
  });
  EXPECT_EQ(t.Drain(), 2);
  EXPECT_EQ(order, (std::vector<std::string>{"first holds", "first lets go", "second holds"}));
}

// A key whose session lock differs from `other`'s, so its create never waits on that stripe.
std::string keyBesides(std::string_view other) {
  pulseboard::SessionLocks locks;
  for (int i = 0;; ++i) {
    std::string key = "second-" + std::to_string(i);
    if (&locks.For(key) != &locks.For(other)) return key;
  }
}

std::string createBody(std::string_view key) {
  return R"({"session_key":")" + std::string(key) + R"(","channel_id":"c"})";
}

// A create in flight counts toward the limit exactly once, whether its record has landed or not,
// and does not hold up another create while it writes.
TEST(Concurrency, CreatesInFlightCountOnce) {
  struct Case {
    const char* name;
    Gate::At at;
    int limit;
    int second;  // status of the create that runs while the first is held
  };
  const Case cases[] = {
      {"not saved yet, limit reached", Gate::At::BeforeSave, 1, 429},
      {"not saved yet, room for one more", Gate::At::BeforeSave, 2, 201},
      {"saved, limit reached", Gate::At::AfterSave, 1, 429},
      {"saved, room for one more", Gate::At::AfterSave, 2, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::memory::MemoryHost mem;
    Gate gate(mem, c.at);
    pulseboard::Plugin plugin;
    mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":)" + std::to_string(c.limit) +
                    "}");
    plugin.SetAPI(&gate);
    ASSERT_FALSE(plugin.OnConfigurationChange());
    ASSERT_FALSE(plugin.OnActivate());

    gate.arm();
    int first = 0;
    std::thread held([&] {
      first = pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody("first")).status;
    });
    const bool reached = gate.waitHeld();
    const std::string other = keyBesides("first");
    const auto second = pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody(other));
    gate.open();
    held.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(first, 201);
    EXPECT_EQ(second.status, c.second) << second.body;
    EXPECT_EQ(sessionRecords(mem), c.second == 201 ? 2U : 1U);
  }
}

// A request that takes its key out of the index answers without waiting for a write of the
// index under way; the key leaves with a later write, before the request holding that write
// answers.
TEST(Concurrency, KeysLeaveTheIndexWithoutWaitingForAWriteUnderWay) {
  struct Case {
    const char* name;
    std::string method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"finish", "DELETE", std::nullopt},
      {"update to another status", "PUT", R"({"status":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::memory::MemoryHost mem;
    Gate gate(mem, Gate::At::IndexWrite);
    pulseboard::Plugin plugin;
    mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":10})");
    plugin.SetAPI(&gate);
    ASSERT_FALSE(plugin.OnConfigurationChange());
    ASSERT_FALSE(plugin.OnActivate());
    ASSERT_EQ(pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody("mine")).status, 201);

    gate.arm();
    const std::string other = keyBesides("mine");
    int created = 0;
    std::thread held([&] {
      created = pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody(other)).status;
    });
    const bool reached = gate.waitHeld();
    const auto a = pbtest::serve(plugin, c.method, "/api/v1/sessions/mine", c.body);
    const bool answeredWhileHeld = gate.holding();
    gate.open();
    held.join();
    ASSERT_TRUE(reached);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(answeredWhileHeld) << "it waited for the index write under way";
    EXPECT_EQ(created, 201);
    EXPECT_EQ(pbtest::indexKeys(mem), std::vector<std::string>{pulseboard::encodeKey(other)});
  }
}

// Holds the first write of the index once armed, by suspending the fiber that makes it until the
// test readies it: requests on one thread queue up behind it meanwhile.
class FiberIndexGate final : public pbtest::Forwarding {
 public:
  using Forwarding::Forwarding;
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view k,
                                                      std::optional<std::string_view> o,
                                                      std::string_view v) override {
    if (armed && k == pulseboard::kActiveIndexKey) {
      armed = false;
      held = base::Fiber::Current();
      held->Suspend();
    }
    return inner.KVCompareAndSet(k, o, v);
  }
  bool armed = false;
  base::Fiber* held = nullptr;
};

// At the limit, a finished session that leaves the index in the same write as a create joins
// does not count against it: its record is gone, so it is no create under way.
TEST(Concurrency, AFinishedSessionLeavingWithAJoinLeavesItsPlace) {
  host::memory::MemoryHost mem;
  FiberIndexGate gate(mem);
  pulseboard::Store st(&gate);
  for (const char* k : {"done", "other"}) {
    ASSERT_TRUE(st.JoinActive(k, 2).value_or(false));
    ASSERT_FALSE(st.SaveSession(k, pbtest::opened(k)));
  }
  auto was = st.ReadSession("done");
  ASSERT_TRUE(was && *was);
  const pulseboard::Store::IndexMark mark = st.Mark();
  ASSERT_TRUE(st.RemoveSession(**was).value_or(false));

  basetest::OneThread t;
  gate.armed = true;
  std::optional<std::expected<bool, pulseboard::Error>> joined;
  t.Spawn([&] { ASSERT_FALSE(st.IndexSession("other")); });  // held
  t.Spawn([&] { st.QueueUnindexSession("done", mark); });    // queued behind it
  t.Spawn([&] { joined = st.JoinActive("third", 2); });      // in the same batch
  t.Drain();
  ASSERT_NE(gate.held, nullptr);
  ASSERT_FALSE(joined);
  gate.held->Ready();
  t.Drain();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined) << joined->error().text;
  EXPECT_TRUE(**joined);
  EXPECT_EQ(pbtest::indexKeys(mem),
            (std::vector<std::string>{"pb_session_other", "pb_session_third"}));
}

// A create that fails after it passed the limit check gives its place back.
TEST(Concurrency, FailedCreatesGiveTheirPlaceBack) {
  const host::memory::Op failing[] = {host::memory::Op::CreatePost, host::memory::Op::KVSet};
  for (const auto op : failing) {
    SCOPED_TRACE(std::string(host::memory::OpName(op)));
    host::memory::MemoryHost mem;
    pulseboard::Plugin plugin;
    mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":1})");
    plugin.SetAPI(&mem);
    ASSERT_FALSE(plugin.OnConfigurationChange());
    ASSERT_FALSE(plugin.OnActivate());

    mem.FailNth(op, 0);
    EXPECT_EQ(pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody("a")).status, 500);
    EXPECT_EQ(pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody("b")).status, 201);
    EXPECT_EQ(pbtest::serve(plugin, "POST", "/api/v1/sessions", createBody("c")).status, 429);
  }
}

}  // namespace

namespace {

// Two plugin objects on one store, as two nodes of a cluster, each serving requests on many
// threads: creates keep the limit across both, and updates racing finishes never bring a
// finished session back.
TEST(Concurrency, TwoNodesOnOneStore) {
  constexpr int kNodeLimit = 10;
  host::memory::MemoryHost mem;
  pulseboard::Plugin nodes[2];
  mem.SetSettings(R"({"SharedSecret":"s3cret","MaxActiveSessions":)" + std::to_string(kNodeLimit) +
                  "}");
  for (auto& n : nodes) {
    n.SetAPI(&mem);
    ASSERT_FALSE(n.OnConfigurationChange());
    ASSERT_FALSE(n.OnActivate());
  }
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int j = 0; j < 8; ++j) {
        auto a = pbtest::serve(
            nodes[(t + j) % 2], "POST", "/api/v1/sessions",
            R"({"session_key":"k)" + std::to_string(t * 8 + j) + R"(","channel_id":"c"})");
        EXPECT_TRUE(a.status == 201 || a.status == 429) << a.body;
        if (a.status == 201) created.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), kNodeLimit);
  EXPECT_EQ(sessionRecords(mem), static_cast<std::size_t>(kNodeLimit));

  // Every stored session: updates on one node, the finish on the other.
  std::vector<std::string> keys;
  for (const auto& [k, v] : pbtest::withoutNodes(mem.KV())) {
    if (k != pulseboard::kActiveIndexKey)
      keys.push_back(k.substr(pulseboard::kSessionKeyPrefix.size()));
  }
  threads.clear();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        auto a = pbtest::serve(nodes[i % 2], "PUT", "/api/v1/sessions/" + keys[i],
                               R"({"status":"active","lines":["x"]})");
        EXPECT_TRUE(a.status == 200 || a.status == 404) << a.body;
      }
    });
    threads.emplace_back([&, i] {
      EXPECT_EQ(pbtest::serve(nodes[(i + 1) % 2], "DELETE", "/api/v1/sessions/" + keys[i]).status,
                200);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(sessionRecords(mem), 0u);
  for (auto& n : nodes) {
    EXPECT_EQ(pbtest::serve(n, "GET", "/api/v1/health").body,
              "{\"active_sessions\":0,\"plugin_id\":\"com.ferncove.pulseboard\",\"status\":"
              "\"healthy\"}\n");
  }
}

}  // namespace

namespace {

// Index changes from many threads of two processes at once, queued and written several to a
// write: every key put in and not taken out is there at the end, and no other.
TEST(Concurrency, IndexChangesFromManyThreadsLoseNone) {
  host::memory::MemoryHost mem;
  pulseboard::Store stores[2] = {pulseboard::Store(&mem), pulseboard::Store(&mem)};
  ASSERT_FALSE(stores[0].MergeIndex());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto& st = stores[t % 2];
      for (int j = 0; j < 20; ++j) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(j);
        EXPECT_FALSE(st.IndexSession(key));
        // Every other key is taken out again; its record was never written, so it may leave.
        if (j % 2 == 1) {
          EXPECT_FALSE(st.UnindexSession(key));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto indexed = pbtest::indexKeys(mem);
  ASSERT_TRUE(indexed);
  std::vector<std::string> want;
  for (int t = 0; t < 8; ++t)
    for (int j = 0; j < 20; j += 2)
      want.push_back(pulseboard::encodeKey("t" + std::to_string(t) + "-" + std::to_string(j)));
  std::ranges::sort(want);
  EXPECT_EQ(*indexed, want);
}

// Reads of one key whose answer takes as long as a database's round trip to come back.
class SlowReads final : public pbtest::Forwarding {
 public:
  using Forwarding::Forwarding;
  std::expected<std::optional<std::string>, host::AppError> KVGet(std::string_view k) override {
    auto value = Forwarding::KVGet(k);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return value;
  }
};

// One process keeps writing the index, each write on its own last one, so it never reads; the
// other must read the index before each write. The second one's changes still all get through.
TEST(Concurrency, AProcessThatKeepsWritingTheIndexLetsAnotherOneIn) {
  host::memory::MemoryHost mem;
  SlowReads slow(mem);
  pulseboard::Store busy(&mem);
  pulseboard::Store other(&slow);
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // Bounded, so a process that never gets in fails the test instead of hanging it.
      for (int j = 0; j < 100000 && !done; ++j) {
        const std::string key = "busy" + std::to_string(t) + "-" + std::to_string(j);
        EXPECT_FALSE(busy.IndexSession(key));
        EXPECT_FALSE(busy.UnindexSession(key));
        ++written;
      }
    });
  }
  while (written < 100) std::this_thread::yield();
  std::vector<std::string> want;
  for (int j = 0; j < 10; ++j) {
    const std::string key = "other-" + std::to_string(j);
    EXPECT_FALSE(other.IndexSession(key)) << key;
    want.push_back(pulseboard::encodeKey(key));
  }
  done = true;
  for (auto& th : writers) th.join();
  const auto indexed = pbtest::indexKeys(mem);
  ASSERT_TRUE(indexed);
  std::ranges::sort(want);
  EXPECT_EQ(*indexed, want);
}

}  // namespace

// Agents use their tokens while the admin makes and revokes others: every token keeps its own
// rights throughout, and the listing ends up holding exactly the tokens not revoked.
TEST(Concurrency, TokensMadeAndRevokedWhileAgentsUseThem) {
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;
  activate(host, host, plugin);
  host.GrantSystem("admin", host::Permission::ManageSystem);
  host.AddChannel("c1", "O");
  host.AddChannel("c2", "O");
  const pbtest::HeaderList admin = {{"Mattermost-User-Id", "admin"}};
  const auto make = [&](const std::string& name) {
    auto a = pbtest::serveWith(plugin, "POST", "/api/v1/admin/tokens", admin,
                               R"({"name":")" + name + R"(","channel_ids":["c1"]})");
    json::Value v;
    EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_FALSE(json::Unmarshal(a.body, v));
    return v.get<json::Object>();
  };
  constexpr int kAgents = 4;
  std::vector<std::string> tokens;
  for (int i = 0; i < kAgents; ++i)
    tokens.push_back(make("agent-" + std::to_string(i))["token"].get<std::string>());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      const pbtest::HeaderList with = {{"X-Pulseboard-Secret", tokens[i]}};
      for (int r = 0; r < kRounds; ++r) {
        const std::string key = "t" + std::to_string(i) + "-" + std::to_string(r);
        const auto mine =
            pbtest::serveWith(plugin, "POST", "/api/v1/sessions", with,
                              R"({"session_key":")" + key + R"(","channel_id":"c1"})");
        const auto theirs =
            pbtest::serveWith(plugin, "POST", "/api/v1/sessions", with,
                              R"({"session_key":"x)" + key + R"(","channel_id":"c2"})");
        if ((mine.status != 201 && mine.status != 429) || theirs.status != 403) ++wrong;
        (void)pbtest::serveWith(plugin, "DELETE", "/api/v1/sessions/" + key, with);
      }
    });
  }
  std::vector<std::string> kept;
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds / 4; ++r) {
      json::Object t = make("churn-" + std::to_string(r));
      if (r % 2 == 0) {
        kept.push_back(t["id"].get<std::string>());
        continue;
      }
      auto gone = pbtest::serveWith(plugin, "DELETE",
                                    "/api/v1/admin/tokens/" + t["id"].get<std::string>(), admin);
      if (gone.status != 200) ++wrong;
      auto refused = pbtest::serveWith(plugin, "GET", "/api/v1/health",
                                       {{"X-Pulseboard-Secret", t["token"].get<std::string>()}});
      if (refused.status != 401) ++wrong;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  auto listed = pbtest::serveWith(plugin, "GET", "/api/v1/admin/tokens", admin);
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(listed.body, v));
  EXPECT_EQ(v.get<json::Array>().size(), static_cast<std::size_t>(kAgents) + kept.size());
  (void)plugin.OnDeactivate();
}
