// Overlapping requests from many threads, with configuration reloads in between. Run under the
// thread sanitizer build to catch data races; the assertions catch lost or resurrected sessions.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using pulseboard::SessionData;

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
    for (int round = 0; !stop.load(); ++round) {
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
  for (const auto& [k, v] : host.KV()) {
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
  EXPECT_EQ(host.KV().size(), static_cast<std::size_t>(kLimit));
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
      // Widen the window that a racing request would need.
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

}  // namespace
