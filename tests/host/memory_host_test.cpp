// The in-memory host that the plugin's tests stand on.
#include "host/memory/memory_host.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "tests/host/contract.h"

namespace {

using host::memory::FailingBody;
using host::memory::GeneratedBody;
using host::memory::MemoryHost;
using host::memory::Op;
using host::memory::Recorder;

// Drives MemoryHost through the host calls a plugin makes and checks the outcome in its stored
// state and its record of calls; the body and recorder helpers are tested alone at the end. Each
// test builds its own host, so failure rules and recorded calls do not carry over. Mind the two
// kinds of result: a call that returns just an error is true when it failed, while a call that
// returns a value is true when it succeeded. EXPECT_FALSE on KVSet therefore means success, and on
// KVList failure.
TEST(MemoryHostKV, SetGetDeleteAndEmptyValues) {
  MemoryHost h;
  EXPECT_FALSE(h.KVSet("a", "1"));
  EXPECT_FALSE(h.KVSet("a", "2"));
  EXPECT_EQ(h.KVGet("a").value(), std::optional<std::string>("2"));
  EXPECT_EQ(h.KVGet("missing").value(), std::nullopt);
  EXPECT_FALSE(h.KVSet("a", ""));  // an empty value removes the key, as on the real server
  EXPECT_EQ(h.KVGet("a").value(), std::nullopt);
  EXPECT_FALSE(h.KVSet("b", "x"));
  EXPECT_FALSE(h.KVDelete("b"));
  EXPECT_FALSE(h.KVDelete("b"));  // deleting a missing key is no error
  EXPECT_TRUE(h.KV().empty());
}

// Compare-and-set and compare-and-delete as Mattermost's plugin API has them.
TEST(MemoryHostKV, CompareAndSetAndDelete) {
  const auto& cases = hosttest::CompareAndSetCases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost h;
    if (c.stored) h.Put("k", *c.stored);
    // An absent next selects the delete, which dereferences old, so a delete row in the table must
    // have an old value. An empty next is still present and goes to KVCompareAndSet.
    auto r = c.next ? h.KVCompareAndSet("k", c.old, *c.next) : h.KVCompareAndDelete("k", *c.old);
    // This checks that the call went through. A refused comparison is an answer of false, not an
    // error.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(h.Get("k"), c.after);
    // The exact match also shows that Put and Get leave no entry in the trace, and that a refused
    // call is recorded like a successful one.
    EXPECT_EQ(h.Trace(), (std::vector<std::string>{
                             std::string(c.next ? "KVCompareAndSet k" : "KVCompareAndDelete k")}));
  }
}

TEST(MemoryHostKV, CompareAndSetFailsAndConflictsOnDemand) {
  MemoryHost h;
  h.Put("k", "a");
  // Indexes count from 0 among the calls of that operation made after the rule is set, so 0 hits
  // the next one.
  h.FailNth(Op::KVCompareAndSet, 0);
  auto r = h.KVCompareAndSet("k", "a", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "MemoryHost.KVCompareAndSet: injected failure");
  // A conflict answers as if another writer had changed the value: false, nothing changed.
  h.ConflictNth(Op::KVCompareAndSet, 0);
  // The stored value equals old here, so false can come from the conflict rule alone. An error
  // would not compare equal to false.
  EXPECT_EQ(h.KVCompareAndSet("k", "a", "b"), false);
  EXPECT_EQ(h.Get("k"), "a");
  EXPECT_EQ(h.KVCompareAndSet("k", "a", "b"), true);
  // Unlike ConflictNth, this rule is not used up: three deletes with the matching value "b" are
  // all refused.
  h.ConflictAll(Op::KVCompareAndDelete);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.KVCompareAndDelete("k", "b"), false);
  EXPECT_EQ(h.Get("k"), "b");
  const auto calls = h.Calls();
  // One failed set, one conflicting set, one successful set and three refused deletes make six.
  // The conflict is recorded as not failed, since the caller got an answer.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_TRUE(calls[0].failed);
  EXPECT_FALSE(calls[1].failed);
}

// As on Mattermost: keys of 1 to 150 characters (not bytes) are stored, others refused.
TEST(MemoryHostKV, KeyLengthLimit) {
  std::string wide;
  // Adds one character of two UTF-8 bytes each time, giving 150 characters in 300 bytes. A limit
  // counted in bytes would refuse this key.
  for (int i = 0; i < 150; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string key;
    bool stored;
  };
  const std::vector<Case> cases = {
      {std::string(150, 'k'), true}, {wide, true}, {std::string(151, 'k'), false},
      {wide + "k", false},           {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    MemoryHost h;
    auto err = h.KVSet(c.key, "v");
    EXPECT_EQ(!err, c.stored);
    EXPECT_EQ(h.Get(c.key).has_value(), c.stored);
    if (err) {
      EXPECT_EQ(err->StatusCode, 400);
      EXPECT_EQ(err->Id, "model.plugin_key_value.is_valid.key.app_error");
    }
  }
}

// Pages count from 0 and start at page * perPage. With seven keys and pages of three, page 2
// starts at index 6 and holds k6 alone, and page 3 is empty without being an error, which lets a
// walk stop there.
TEST(MemoryHostKV, PagingIsStableAndEndsWithAnEmptyPage) {
  MemoryHost h;
  for (int i = 0; i < 7; ++i) h.Put("k" + std::to_string(i), "v");
  struct Case {
    int page, perPage;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, 3, {"k0", "k1", "k2"}},
      {1, 3, {"k3", "k4", "k5"}},
      {2, 3, {"k6"}},
      {3, 3, {}},
      {0, 100, {"k0", "k1", "k2", "k3", "k4", "k5", "k6"}},
      {99, 100, {}},
  };
  for (const Case& c : cases) {
    auto got = h.KVList(c.page, c.perPage);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.page << "," << c.perPage;
  }
  // A negative page or a page size of zero is an error, unlike a page past the end.
  EXPECT_FALSE(h.KVList(-1, 10));
  EXPECT_FALSE(h.KVList(0, 0));

  // Adding and removing keys between listings shows up in the next listing.
  ASSERT_FALSE(h.KVSet("k05", "v"));
  ASSERT_FALSE(h.KVDelete("k0"));
  ASSERT_FALSE(h.KVSet("k1", ""));
  h.Erase("k2");
  h.Put("a", "v");
  ASSERT_FALSE(h.KVSet("k3", "changed"));  // replacing a value keeps the order
  // Keys come in sorted order, not in order of insertion: "a" was put last but leads, and k05
  // sorts before k3. The keys k0, k1 and k2 are gone by three routes: a delete, an empty value and
  // Erase.
  EXPECT_EQ(h.KVList(0, 100).value(),
            (std::vector<std::string>{"a", "k05", "k3", "k4", "k5", "k6"}));
}

// A test moves keys just before a page is cut: the page comes out shifted, as on Mattermost.
TEST(MemoryHostKV, PagesShiftUnderAWalk) {
  MemoryHost h;
  for (int i = 0; i < 6; ++i) h.Put("k" + std::to_string(i), "v");
  // The hook runs before the page is cut, so the erased key is already missing from the page being
  // asked for.
  h.BeforeKVList([&](int page) {
    if (page == 1) h.Erase("k0");
  });
  EXPECT_EQ(h.KVList(0, 3).value(), (std::vector<std::string>{"k0", "k1", "k2"}));
  // With k0 gone the list is k1 to k5, and page 1 starts at index 3, which is k4. k3 has slid to
  // index 2, on the page already read.
  EXPECT_EQ(h.KVList(1, 3).value(), (std::vector<std::string>{"k4", "k5"}));  // k3 skipped
  h.BeforeKVList(nullptr);
  EXPECT_EQ(h.KVList(0, 3).value(), (std::vector<std::string>{"k1", "k2", "k3"}));
}

TEST(MemoryHostKV, ExpiringValuesAndThePluginSwitch) {
  MemoryHost h;
  ASSERT_FALSE(h.KVSetWithExpiry("beat", "1", 30));
  EXPECT_EQ(h.KVGet("beat").value(), "1");
  EXPECT_EQ(h.ExpiryOf("beat"), 30);
  // Bad input is refused and stores nothing.
  for (auto [value, seconds] : {std::pair{"", 30}, std::pair{"1", 0}, std::pair{"1", -5}}) {
    EXPECT_TRUE(h.KVSetWithExpiry("other", value, seconds)) << value << " " << seconds;
  }
  // The key limit of KVSet holds for expiring values too.
  EXPECT_TRUE(h.KVSetWithExpiry(std::string(151, 'k'), "1", 30));
  EXPECT_FALSE(h.Get("other"));
  // A plain write, or the test's expiring it, leaves no expiry behind.
  ASSERT_FALSE(h.KVSet("beat", "2"));
  EXPECT_FALSE(h.ExpiryOf("beat"));
  // Sets an expiry again, because the plain write dropped the first one and Erase would otherwise
  // have none to remove.
  ASSERT_FALSE(h.KVSetWithExpiry("beat", "3", 10));
  h.Erase("beat");
  EXPECT_FALSE(h.ExpiryOf("beat"));
  EXPECT_FALSE(h.KVGet("beat").value());

  EXPECT_TRUE(h.PluginEnabled().value());
  h.SetPluginEnabled(false);
  EXPECT_FALSE(h.PluginEnabled().value());

  // Both are recorded and can fail.
  h.ClearCalls();
  h.FailNth(Op::KVSetWithExpiry, 0);
  h.FailNth(Op::PluginEnabled, 0);
  // The arguments are valid, so the error can come from the injected rule alone. The key was
  // erased above, so its absence below shows that the failed call stored nothing.
  EXPECT_TRUE(h.KVSetWithExpiry("beat", "1", 30));
  EXPECT_FALSE(h.PluginEnabled());
  EXPECT_FALSE(h.Get("beat"));
  EXPECT_EQ(h.Trace(), (std::vector<std::string>{"KVSetWithExpiry beat", "PluginEnabled"}));
}

TEST(MemoryHostPosts, IdsPropsAndUpdates) {
  MemoryHost h;
  std::set<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    host::Post p;
    p.ChannelId = "c";
    p.AddProp("n", i);
    auto made = h.CreatePost(p);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Id.size(), 26u);
    EXPECT_GT(made->CreateAt, 0);
    ids.insert(made->Id);
  }
  // A set drops duplicates, so 20 entries mean 20 distinct ids.
  EXPECT_EQ(ids.size(), 20u);
  auto posts = h.Posts();
  ASSERT_EQ(posts.size(), 20u);
  // Posts are listed in the order they were created, so index 3 is the post made with n = 3.
  EXPECT_EQ(*posts[3].GetProp("n"), json::Value(3));

  auto got = h.GetPost(posts[0].Id);
  ASSERT_TRUE(got);
  got->AddProp("status", "done");
  ASSERT_TRUE(h.UpdatePost(*got));
  EXPECT_EQ(*h.PostById(posts[0].Id)->GetProp("status"), json::Value("done"));
  // The update was built on the post that GetPost returned, so n is kept beside the new status.
  EXPECT_EQ(*h.PostById(posts[0].Id)->GetProp("n"), json::Value(0));

  auto missing = h.GetPost("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().StatusCode, 404);
  host::Post ghost;
  ghost.Id = "nope";
  EXPECT_FALSE(h.UpdatePost(ghost));
}

TEST(MemoryHostPosts, ChannelPagesNewestFirstOnTheWallClock) {
  MemoryHost h;
  h.SetWallClock(5000);
  EXPECT_EQ(h.WallClockMs(), 5000);
  std::vector<std::string> c1;
  for (int i = 0; i < 5; ++i) {
    host::Post p;
    p.ChannelId = i % 2 == 0 ? "c1" : "c2";
    auto made = h.CreatePost(p);
    ASSERT_TRUE(made);
    // Putting each id in front builds the expected newest-first order. Posts 0, 2 and 4 go to c1,
    // and the late post below makes four.
    if (p.ChannelId == "c1") c1.insert(c1.begin(), made->Id);
  }
  // A clock set back cannot make a later post look older.
  h.SetWallClock(10);
  host::Post late;
  late.ChannelId = "c1";
  auto made = h.CreatePost(late);
  ASSERT_TRUE(made);
  // The clock now says 10, yet the new post is stamped after 5000. Without this, newest-first
  // paging would put it behind the older posts.
  EXPECT_GT(made->CreateAt, 5000);
  c1.insert(c1.begin(), made->Id);

  auto ids = [&](int page, int perPage) {
    std::vector<std::string> out;
    auto posts = h.GetPostsForChannel("c1", page, perPage);
    EXPECT_TRUE(posts.has_value());
    if (posts) {
      for (const host::Post& p : *posts) out.push_back(p.Id);
    }
    return out;
  };
  EXPECT_EQ(ids(0, 10), c1);
  EXPECT_EQ(ids(0, 3), (std::vector<std::string>(c1.begin(), c1.begin() + 3)));
  // Four posts in pages of three leave one for page 1 and none for page 2.
  EXPECT_EQ(ids(1, 3), (std::vector<std::string>(c1.begin() + 3, c1.end())));
  EXPECT_TRUE(ids(2, 3).empty());
  // A channel the host was never told about gives an empty page, not an error.
  EXPECT_TRUE(h.GetPostsForChannel("nowhere", 0, 10)->empty());
  for (auto [page, perPage] : {std::pair{-1, 10}, std::pair{0, 0}}) {
    auto bad = h.GetPostsForChannel("c1", page, perPage);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().StatusCode, 400);
  }
  h.FailNth(Op::GetPostsForChannel, 0);
  EXPECT_FALSE(h.GetPostsForChannel("c1", 0, 10));
  EXPECT_EQ(h.Trace().back(), "GetPostsForChannel c1,0,10");
}

TEST(MemoryHostCommands, KeptByTriggerAndFailable) {
  MemoryHost h;
  host::Command c;
  c.Trigger = "pb";
  c.DisplayName = "first";
  EXPECT_FALSE(h.RegisterCommand(c));
  c.DisplayName = "second";
  EXPECT_FALSE(h.RegisterCommand(c));  // replaces
  ASSERT_EQ(h.Commands().size(), 1u);
  EXPECT_EQ(h.Commands().at("pb").DisplayName, "second");
  // Removing a trigger that was not registered is no error, as with deleting a missing key.
  EXPECT_FALSE(h.UnregisterCommand("other"));
  h.FailNth(Op::UnregisterCommand, 0);
  EXPECT_TRUE(h.UnregisterCommand("pb"));
  EXPECT_EQ(h.Commands().size(), 1u);  // a failed call changes nothing
  EXPECT_FALSE(h.UnregisterCommand("pb"));
  EXPECT_TRUE(h.Commands().empty());
  h.FailNth(Op::RegisterCommand, 0);
  EXPECT_TRUE(h.RegisterCommand(c));
  EXPECT_TRUE(h.Commands().empty());
  // Failed calls are in the trace too, so all six appear, in call order.
  EXPECT_EQ(h.Trace(), (std::vector<std::string>{"RegisterCommand pb", "RegisterCommand pb",
                                                 "UnregisterCommand other", "UnregisterCommand pb",
                                                 "UnregisterCommand pb", "RegisterCommand pb"}));
}

TEST(MemoryHostFailures, Rules) {
  MemoryHost h;
  // Index 1 lets the first KVGet through and fails the second; the third passes because the rule
  // is spent.
  h.FailNth(Op::KVGet, 1);
  EXPECT_TRUE(h.KVGet("a"));
  auto second = h.KVGet("a");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Error(), "MemoryHost.KVGet: injected failure");
  EXPECT_TRUE(h.KVGet("a"));  // one-shot

  // FailAll stays in force until ClearFailures and can carry its own error in place of the default
  // injected one.
  h.FailAll(Op::KVSet, host::AppError::Make("W", "m", "d", 507));
  for (int i = 0; i < 3; ++i) {
    auto e = h.KVSet("k", "v");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StatusCode, 507);
  }
  EXPECT_TRUE(h.KV().empty());  // a failed set changes nothing
  h.ClearFailures();
  EXPECT_FALSE(h.KVSet("k", "v"));

  // Counting every call: publishing and logging count but cannot fail.
  h.ClearCalls();
  // FailCallAt counts calls of every kind from the moment it is set: LogInfo is 0 and the delete
  // is 1.
  h.FailCallAt(1);
  h.LogInfo("x");
  EXPECT_TRUE(h.KVDelete("k"));  // the second call from the rule on
  h.FailCallAt(0);
  h.LogWarn("cannot fail");
  EXPECT_FALSE(h.KVDelete("k"));  // the rule was spent on the log line
  h.FailCallAt(0);
  // The key is already gone, and deleting a missing key is no error, so this failure comes from
  // the rule.
  EXPECT_TRUE(h.KVDelete("k"));
  auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 5u);
  // The log line that used up a rule, at index 2, is recorded as not failed.
  EXPECT_EQ((std::vector<bool>{calls[0].failed, calls[1].failed, calls[2].failed, calls[3].failed,
                               calls[4].failed}),
            (std::vector<bool>{false, true, false, false, true}));
}

TEST(MemoryHostPermissions, GrantedPerUserAndChannelAndCanFail) {
  MemoryHost h;
  const auto read = host::Permission::ReadChannel;
  EXPECT_EQ(h.HasPermissionToChannel("u1", "c1", read), false);  // nobody holds anything at first
  h.Grant("u1", "c1", read);
  EXPECT_EQ(h.HasPermissionToChannel("u1", "c1", read), true);
  EXPECT_EQ(h.HasPermissionToChannel("u1", "c2", read), false);
  EXPECT_EQ(h.HasPermissionToChannel("u2", "c1", read), false);
  h.FailNth(Op::HasPermissionToChannel, 0);
  auto failed = h.HasPermissionToChannel("u1", "c1", read);
  // An injected failure is an error, distinct from the answer false, so a test can tell a broken
  // check from a denied one.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Error(), "MemoryHost.HasPermissionToChannel: injected failure");
  EXPECT_EQ(h.Trace().back(), "HasPermissionToChannel u1,c1");
}

TEST(MemoryHostPermissions, SystemGrantsChannelsAndTheBotsMembership) {
  MemoryHost h;
  const auto admin = host::Permission::ManageSystem;
  EXPECT_EQ(h.HasPermissionTo("u1", admin), false);
  h.GrantSystem("u1", admin);
  EXPECT_EQ(h.HasPermissionTo("u1", admin), true);
  // A grant covers the named permission alone: ManageSystem does not imply ReadChannel.
  EXPECT_EQ(h.HasPermissionTo("u1", host::Permission::ReadChannel), false);
  EXPECT_EQ(h.HasPermissionTo("u2", admin), false);
  // A system grant is no channel grant.
  EXPECT_EQ(h.HasPermissionToChannel("u1", "c1", admin), false);

  auto unknown = h.GetChannel("c1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().StatusCode, 404);
  h.AddChannel("c1", "D");
  auto known = h.GetChannel("c1");
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(known->Id, "c1");
  EXPECT_EQ(known->Type, "D");

  // Adding a channel does not make the bot a member; that takes AddBotMember. An unknown channel,
  // such as c2 below, also answers false and is no error.
  EXPECT_EQ(h.BotIsChannelMember("c1"), false);
  h.AddBotMember("c1");
  EXPECT_EQ(h.BotIsChannelMember("c1"), true);
  EXPECT_EQ(h.BotIsChannelMember("c2"), false);

  // Rules for different operations wait side by side, each for the next call of its own operation.
  for (Op op : {Op::HasPermissionTo, Op::GetChannel, Op::BotIsChannelMember}) h.FailNth(op, 0);
  EXPECT_FALSE(h.HasPermissionTo("u1", admin).has_value());
  auto failed = h.GetChannel("c1");
  ASSERT_FALSE(failed.has_value());
  // The status separates an injected failure, 500, from an unknown channel, 404.
  EXPECT_EQ(failed.error().StatusCode, 500);
  EXPECT_FALSE(h.BotIsChannelMember("c1").has_value());
  const auto trace = h.Trace();
  EXPECT_EQ(
      std::vector<std::string>(trace.end() - 3, trace.end()),
      (std::vector<std::string>{"HasPermissionTo u1", "GetChannel c1", "BotIsChannelMember c1"}));
}

TEST(MemoryHostRecording, TraceEventsLogs) {
  MemoryHost h;
  EXPECT_FALSE(h.KVSet("k", "v"));
  host::WebsocketBroadcast b;
  b.ChannelId = "ch";
  h.PublishWebSocketEvent("update", json::Object{{"a", 1}}, b);
  h.LogWarn("Careful", {"error", "boom"});
  // A published event is traced by its channel, not by its event name.
  EXPECT_EQ(h.Trace(),
            (std::vector<std::string>{"KVSet k", "PublishWebSocketEvent ch", "LogWarn Careful"}));
  ASSERT_EQ(h.Events().size(), 1u);
  EXPECT_EQ(h.Events()[0].payload, (json::Object{{"a", 1}}));
  ASSERT_EQ(h.Logs().size(), 1u);
  EXPECT_EQ(h.Logs()[0].pairs, (host::LogPairs{"error", "boom"}));

  // Turning recording off stops calls, events and logs alike, and what was recorded before stays.
  h.SetRecording(false);
  h.LogInfo("quiet");
  h.PublishWebSocketEvent("update", {}, b);
  EXPECT_EQ(h.Calls().size(), 3u);
  EXPECT_EQ(h.Events().size(), 1u);
  EXPECT_EQ(h.Logs().size(), 1u);
}

struct Settings {
  std::string Name;
  std::int64_t Count = 0;
};

}  // namespace

// This specialization has to stand outside the unnamed namespace, which does not enclose json, and
// before the first use of TargetFor<Settings>.
template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{json::field("Name", &Settings::Name), json::field("Count", &Settings::Count)};
};

namespace {

TEST(MemoryHostSettings, WrongKindIsNoFailureSyntaxIs) {
  MemoryHost h;
  Settings s;
  // The target writes into s, so each load below is checked by reading s.
  json::TargetFor<Settings> t(s);
  EXPECT_FALSE(h.LoadPluginConfiguration(t));  // "{}" by default

  h.SetSettings(R"({"Name":"n","Count":"many"})");
  EXPECT_FALSE(h.LoadPluginConfiguration(t));
  EXPECT_EQ(s.Name, "n");
  // The field of the wrong kind is passed over and Count keeps its initial 0, while Name beside it
  // is still filled.
  EXPECT_EQ(s.Count, 0);

  h.SetSettings(json::Object{{"Name", "obj"}, {"Count", 3}});
  EXPECT_FALSE(h.LoadPluginConfiguration(t));
  EXPECT_EQ(s.Name, "obj");
  EXPECT_EQ(s.Count, 3);

  h.SetSettings("{");
  auto e = h.LoadPluginConfiguration(t);
  ASSERT_TRUE(e);
  EXPECT_NE(e->Error().find("unexpected end of JSON input"), std::string::npos);
}

TEST(Bodies, FailingBodyFailsWhereTold) {
  struct Case {
    std::size_t failAt, chunk;
    std::string wantData;
    bool fails;
  };
  const std::vector<Case> cases = {
      {0, 4, "", true},
      {5, 2, "hello", true},
      {11, 4, "hello world", true},
      {100, 3, "hello world", false},
  };
  // failAt is the number of bytes delivered before the error. At 11, the full length, all the text
  // arrives and then an error takes the place of the end; at 100 the text ends first and no error
  // comes.
  for (const Case& c : cases) {
    FailingBody b("hello world", c.failAt, "reset", c.chunk);
    std::string got;
    char buf[64];
    bool failed = false;
    for (;;) {
      auto n = b.Read(buf);
      if (!n) {
        EXPECT_EQ(n.error(), "reset");
        failed = true;
        break;
      }
      // A read of zero bytes is the normal end, kept apart from an error.
      if (*n == 0) break;
      // The buffer has room for 64 bytes, so the limit on each read comes from chunk.
      EXPECT_LE(*n, c.chunk);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, c.wantData);
    EXPECT_EQ(failed, c.fails);
  }
}

TEST(Bodies, GeneratedBody) {
  GeneratedBody b("{}", 10, ' ');
  std::string got;
  char buf[3];
  while (auto n = b.Read(buf)) {
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // 10 is the total length with the prefix included: two bytes of text and eight of fill. The
  // 3-byte buffer makes the body span several reads.
  EXPECT_EQ(got, "{}        ");
}

TEST(RecorderTest, FirstStatusWinsAndWriteSendsTwoHundred) {
  Recorder w;
  w.Headers().Set("A", "1");
  // Writing before any WriteHeader sends status 200 and fixes the headers as they are now, so the
  // later change of A does not reach sentHeaders.
  ASSERT_TRUE(w.Write("x"));
  w.WriteHeader(500);
  w.Headers().Set("A", "2");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sentHeaders.Get("A"), "1");
  // The implied 200 and the ignored 500 both count, so a test can notice a handler that sets the
  // status twice.
  EXPECT_EQ(w.statusWrites, 2u);
  EXPECT_EQ(w.body, "x");
}

}  // namespace
