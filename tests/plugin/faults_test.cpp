// Every host operation of every endpoint and of the sweep made to fail in turn: the answer is the
// expected one for that failure, nothing crashes, and each stored record is either what it was
// before or what a clean run leaves, never anything in between.
#include <gtest/gtest.h>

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
  // The status expected when `op` fails (ops not listed: the clean run's status).
  std::map<Op, int> statusOnFailure;
  // Whether the event still goes out when `op` fails (ops not listed: as in the clean run).
  std::map<Op, bool> eventOnFailure;
};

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

    const auto st = sc.statusOnFailure.find(failed);
    EXPECT_EQ(out.status, st == sc.statusOnFailure.end() ? cleanStatus : st->second);
    const auto ev = sc.eventOnFailure.find(failed);
    if (ev != sc.eventOnFailure.end()) {
      EXPECT_EQ(out.events > 0, ev->second);
    }
    EXPECT_LE(out.events, cleanEvents);

    // Every key holds its old value or its clean-run value; every record still reads.
    std::map<std::string, bool> keys;
    for (const auto& [k, v] : kvBefore) keys[k] = true;
    for (const auto& [k, v] : kvAfter) keys[k] = true;
    for (const auto& [k, v] : out.kv) keys[k] = true;
    for (const auto& [k, unused] : keys) {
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

const std::vector<Scenario> kScenarios = {
    {"health",
     [](World& w) { return request(w, "GET", "/api/v1/health"); },
     {{Op::KVList, 503}},
     {}},
    {"list",
     [](World& w) { return request(w, "GET", "/api/v1/sessions"); },
     {{Op::KVList, 500}},
     {}},
    {"create",
     [](World& w) {
       return request(w, "POST", "/api/v1/sessions", R"({"session_key":"gamma","channel_id":"c"})");
     },
     {{Op::CreatePost, 500}, {Op::KVSet, 500}},
     {{Op::CreatePost, false}, {Op::KVSet, false}}},
    {"create replacing",
     [](World& w) {
       return request(w, "POST", "/api/v1/sessions", R"({"session_key":"alpha","channel_id":"c"})");
     },
     {{Op::CreatePost, 500}, {Op::KVSet, 500}},
     {{Op::CreatePost, false}, {Op::KVSet, false}}},
    {"update",
     [](World& w) {
       return request(w, "PUT", "/api/v1/sessions/alpha",
                      R"({"status":"running","lines":["a","b"],"elapsed_ms":5})");
     },
     {{Op::KVGet, 500}, {Op::KVSet, 500}},
     {{Op::KVGet, false}, {Op::KVSet, false}}},
    {"finish",
     [](World& w) { return request(w, "DELETE", "/api/v1/sessions/alpha"); },
     {{Op::KVGet, 500}, {Op::KVDelete, 500}},
     {{Op::KVGet, false}, {Op::GetPost, true}, {Op::UpdatePost, true}, {Op::KVDelete, true}}},
    {"read",
     [](World& w) { return request(w, "GET", "/api/v1/sessions/alpha"); },
     {{Op::KVGet, 500}},
     {}},
    {"read as a user",
     [](World& w) {
       return pbtest::serveWith(w.plugin, "GET", "/api/v1/sessions/alpha",
                                {{"Mattermost-User-Id", "reader"}})
           .status;
     },
     {{Op::KVGet, 404}, {Op::HasPermissionToChannel, 404}},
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
     {{Op::KVList, false}, {Op::KVSet, true}}},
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
