// Session records, their JSON forms, and the store over the key-value store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "host/memory/memory_host.h"
#include "plugin/server/store.h"

namespace {

using host::memory::Op;
using pulseboard::encodeKey;
using pulseboard::SessionData;
using pulseboard::Store;

TEST(EncodeKey, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string allControls;
  std::string allControlsWant = "pb_session_";
  for (int b = 0; b < 0x20; ++b) {
    allControls += static_cast<char>(b);
    static const char* hex = "0123456789ABCDEF";
    allControlsWant += '%';
    allControlsWant += hex[b >> 4];
    allControlsWant += hex[b & 0xF];
  }
  const std::vector<Case> cases = {
      {"a b/c", "pb_session_a%20b%2Fc"},
      {"A-z_0.9~$&+:=@", "pb_session_A-z_0.9~$&+:=@"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "pb_session_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {"-._~$&+:=@", "pb_session_-._~$&+:=@"},
      {"\xC3\xA9", "pb_session_%C3%A9"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "pb_session_%E2%82%AC%F0%9F%98%80"},
      {"", "pb_session_"},
      {" ", "pb_session_%20"},
      {";,?%#", "pb_session_%3B%2C%3F%25%23"},
      {"!\"'()*<>[]\\^`{|}", "pb_session_%21%22%27%28%29%2A%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"a\nb", "pb_session_a%0Ab"},
      {std::string("\0x", 2), "pb_session_%00x"},
      {"\x7F\x80\xFF", "pb_session_%7F%80%FF"},
      {allControls, allControlsWant},
      {"%20", "pb_session_%2520"},
      {"Run-42", "pb_session_Run-42"},  // no case folding
  };
  for (const Case& c : cases) EXPECT_EQ(encodeKey(c.in), c.want) << "input: " << c.in;
}

TEST(SessionJSON, ExampleTexts) {
  SessionData s;
  s.SessionKey = "run-42";
  s.PostID = "p1";
  s.ChannelID = "c1";
  s.AgentID = "agent-7";
  s.Status = "active";
  s.Lines.emplace();
  EXPECT_EQ(json::Marshal(s),
            R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7",)"
            R"("status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0})");

  s.Status = "running";
  s.Lines = std::vector<std::string>{"a<b"};
  s.ElapsedMs = 1500;
  s.TokenCount = 20;
  EXPECT_EQ(json::Marshal(s),
            R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7",)"
            R"("status":"running","lines":["a\u003cb"],"elapsed_ms":1500,"token_count":20,)"
            R"("start_time_ms":0})");

  SessionData child;
  child.SessionKey = "sub";
  s.RootID = "r1";
  s.Lines.reset();
  s.ElapsedMs = 0;
  s.TokenCount = 0;
  s.Children = std::vector<SessionData>{child};
  EXPECT_EQ(json::Marshal(s),
            R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","root_id":"r1",)"
            R"("agent_id":"agent-7","status":"running","lines":null,"elapsed_ms":0,)"
            R"("token_count":0,"children":[{"session_key":"sub","post_id":"","channel_id":"",)"
            R"("agent_id":"","status":"","lines":null,"elapsed_ms":0,"token_count":0,)"
            R"("start_time_ms":0}],"start_time_ms":0})");

  // Present but empty children are left out like absent ones.
  s.Children.emplace();
  EXPECT_EQ(json::Marshal(s).find("children"), std::string::npos);
}

TEST(SessionJSON, Reading) {
  struct Case {
    std::string text;
    bool ok;
    std::string errPrefix;
  };
  const std::vector<Case> cases = {
      {R"({"SESSION_KEY":"x"})", true, ""},
      {R"({"foo":1,"session_key":"x"})", true, ""},
      {R"({"session_key":"x","elapsed_ms":-3})", true, ""},
      {R"({"session_key":"x","elapsed_ms":1.5})", false, "json: cannot unmarshal number 1.5"},
      {R"({"session_key":"x","elapsed_ms":"5"})", false, "json: cannot unmarshal string"},
      {R"({"session_key":"x","elapsed_ms":9223372036854775808})", false,
       "json: cannot unmarshal number 9223372036854775808"},
      {R"({"a":1} x)", false, "invalid character 'x' after top-level value"},
      {"", false, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SessionData s;
    auto err = json::Unmarshal(c.text, s);
    EXPECT_EQ(!err.has_value(), c.ok) << c.text;
    if (err) {
      EXPECT_TRUE(err->text.starts_with(c.errPrefix)) << c.text << " gave " << err->text;
    } else if (c.text.find("x") != std::string::npos) {
      EXPECT_EQ(s.SessionKey, "x") << c.text;
    }
  }

  SessionData s;
  ASSERT_FALSE(json::Unmarshal(R"({"lines":["a",null]})", s));
  EXPECT_EQ(s.Lines, (std::vector<std::string>{"a", ""}));
  ASSERT_FALSE(json::Unmarshal(R"({"lines":null})", s));
  EXPECT_FALSE(s.Lines.has_value());
  ASSERT_FALSE(json::Unmarshal(R"({"lines":[]})", s));
  ASSERT_TRUE(s.Lines.has_value());
  EXPECT_TRUE(s.Lines->empty());
}

class StoreTest : public ::testing::Test {
 protected:
  host::memory::MemoryHost host;
  Store store{&host};
};

TEST_F(StoreTest, SaveGetDeleteRoundTrip) {
  SessionData s = pbtest::opened("a b/c");
  s.Status = "weird <&> status";
  s.Children = std::vector<SessionData>{pbtest::opened("kid")};
  ASSERT_FALSE(store.SaveSession("a b/c", s));
  EXPECT_EQ(host.Get("pb_session_a%20b%2Fc"), json::Marshal(s));

  auto got = store.GetSession("a b/c");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, s);

  // Absent and empty lines stay apart; empty children come back absent.
  s.Lines.reset();
  s.Children.emplace();
  ASSERT_FALSE(store.SaveSession("a b/c", s));
  got = store.GetSession("a b/c");
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->Lines.has_value());
  EXPECT_FALSE((*got)->Children.has_value());

  ASSERT_FALSE(store.DeleteSession("a b/c"));
  got = store.GetSession("a b/c");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST_F(StoreTest, SaveUsesTheArgumentKeyNotTheRecords) {
  ASSERT_FALSE(store.SaveSession("outer", pbtest::opened("inner")));
  EXPECT_TRUE(host.Get("pb_session_outer").has_value());
  EXPECT_FALSE(host.Get("pb_session_inner").has_value());
}

TEST_F(StoreTest, InvalidUTF8ComesBackReplaced) {
  SessionData s = pbtest::opened("k");
  s.Status = "a\xFF";
  ASSERT_FALSE(store.SaveSession("k", s));
  auto got = store.GetSession("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Status, "a\xEF\xBF\xBD");
}

TEST_F(StoreTest, Errors) {
  host.FailNth(Op::KVSet, 0);
  auto saveErr = store.SaveSession("k", pbtest::opened("k"));
  ASSERT_TRUE(saveErr);
  EXPECT_EQ(saveErr->text, "kv set: MemoryHost.KVSet: injected failure");

  host.FailNth(Op::KVGet, 0, host::AppError::Make("W", "<untranslated>", "detail"));
  auto getErr = store.GetSession("k");
  ASSERT_FALSE(getErr);
  EXPECT_EQ(getErr.error().text, "kv get: W: detail");

  host.Put("pb_session_bad", "{not json");
  getErr = store.GetSession("bad");
  ASSERT_FALSE(getErr);
  EXPECT_EQ(getErr.error().text,
            "unmarshal session: invalid character 'n' looking for beginning of object key string");

  // A present but empty value counts as a value and fails to read.
  host.Put("pb_session_empty", "");
  getErr = store.GetSession("empty");
  ASSERT_FALSE(getErr);
  EXPECT_EQ(getErr.error().text, "unmarshal session: unexpected end of JSON input");

  host.FailNth(Op::KVDelete, 0);
  auto delErr = store.DeleteSession("k");
  ASSERT_TRUE(delErr);
  EXPECT_EQ(delErr->text, "kv delete: MemoryHost.KVDelete: injected failure");
}

TEST_F(StoreTest, ListingWalksPagesUntilAnEmptyOne) {
  for (int i = 0; i < 250; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    ASSERT_FALSE(store.SaveSession(key, pbtest::opened(key)));
  }
  host.ClearCalls();
  auto list = store.WalkActiveSessions();
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->size(), 250u);
  EXPECT_EQ((*list)->front().SessionKey, "k000");
  EXPECT_EQ((*list)->back().SessionKey, "k249");
  std::vector<std::string> pages;
  std::size_t gets = 0;
  for (const auto& c : host.Calls()) {
    if (c.op == Op::KVList) pages.push_back(c.arg);
    if (c.op == Op::KVGet) ++gets;
  }
  // Listed twice, the second time to see that nothing moved; each key is read once.
  EXPECT_EQ(pages, (std::vector<std::string>{"0,100", "1,100", "2,100", "3,100", "0,100", "1,100",
                                             "2,100", "3,100"}));
  EXPECT_EQ(gets, 250u);
}

TEST_F(StoreTest, EmptyStoreListsNothing) {
  auto list = store.WalkActiveSessions();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->has_value());
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{"KVList 0,100", "KVList 0,100"}));
}

// Keys removed or added before the walk's position shift the pages under it, as on Mattermost:
// the walk still finds every record stored throughout, once each.
TEST_F(StoreTest, WalkFindsEveryKeyWhilePagesShift) {
  struct Case {
    std::string name;
    int removed;  // of the "a" keys, which sort first, before page 1 is cut
    int added;    // "b" keys, which sort before the "k" keys, at the same moment
  };
  const std::vector<Case> cases = {
      {"removals skip keys", 30, 0}, {"additions repeat keys", 0, 30}, {"both", 20, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::memory::MemoryHost h;
    Store st(&h);
    char key[16];
    for (int i = 0; i < 100; ++i) {
      std::snprintf(key, sizeof key, "a%03d", i);
      h.Put(encodeKey(key), json::Marshal(pbtest::opened(key)));
    }
    std::vector<std::string> stable;
    for (int i = 0; i < 150; ++i) {
      std::snprintf(key, sizeof key, "k%03d", i);
      h.Put(encodeKey(key), json::Marshal(pbtest::opened(key)));
      stable.push_back(key);
    }
    bool moved = false;
    h.BeforeKVList([&](int page) {
      if (page != 1 || std::exchange(moved, true)) return;
      char k[16];
      for (int i = 0; i < c.removed; ++i) {
        std::snprintf(k, sizeof k, "a%03d", i);
        h.Erase(encodeKey(k));
      }
      for (int i = 0; i < c.added; ++i) {
        std::snprintf(k, sizeof k, "b%03d", i);
        h.Put(encodeKey(k), json::Marshal(pbtest::opened(k)));
      }
    });
    auto list = st.WalkActiveSessions();
    ASSERT_TRUE(list && *list);
    std::vector<std::string> found;
    for (const SessionData& s : **list) found.push_back(s.SessionKey);
    std::vector<std::string> sorted = found;
    std::ranges::sort(sorted);
    EXPECT_EQ(std::ranges::unique(sorted).size(), 0u) << "a key listed twice";
    std::vector<std::string> kept;
    for (const auto& k : sorted)
      if (k.starts_with("k")) kept.push_back(k);
    EXPECT_EQ(kept, stable);
  }
}

// Hosts may hand out short pages; only an empty one ends the walk.
class ShortPages final : public pbtest::Forwarding {
 public:
  using Forwarding::Forwarding;
  std::expected<std::vector<std::string>, host::AppError> KVList(int page, int) override {
    return inner.KVList(page, 1);
  }
};

TEST_F(StoreTest, ShortPagesDoNotEndTheWalk) {
  for (const char* k : {"a", "b", "c"}) ASSERT_FALSE(store.SaveSession(k, pbtest::opened(k)));
  ShortPages shortPages(host);
  Store shortStore(&shortPages);
  auto list = shortStore.WalkActiveSessions();
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->size(), 3u);
}

TEST_F(StoreTest, ListingFailureOnALaterPageDropsEverything) {
  for (int i = 0; i < 150; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    ASSERT_FALSE(store.SaveSession(key, pbtest::opened(key)));
  }
  host.FailNth(Op::KVList, 1, host::AppError::Make("SqlKV.List", "boom", "", 500));
  auto list = store.WalkActiveSessions();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text, "kv list: SqlKV.List: boom");
}

TEST_F(StoreTest, ListingSkipRules) {
  auto withStatus = [](std::string key, std::string status) {
    SessionData s = pbtest::opened(std::move(key));
    s.Status = std::move(status);
    return s;
  };
  host.Put("short", "{}");  // under 11 bytes: no read at all
  host.Put("pb_session", json::Marshal(withStatus("x", "active")));  // one byte short of the prefix
  host.Put("PB_SESSION_upper", json::Marshal(withStatus("y", "active")));
  host.Put("other_prefix_key", R"({"status":"active"})");
  host.Put("pb_session_", json::Marshal(withStatus("", "active")));  // the empty session key
  host.Put("pb_session_bad", "not json");
  host.Put("pb_session_gone", "");  // MemoryHost.Put keeps it: an empty value is unreadable
  for (const char* status : {"interrupted", "done", "", "Active", "active "}) {
    SessionData s = withStatus(std::string("s-") + status, status);
    host.Put(encodeKey(s.SessionKey), json::Marshal(s));
  }
  SessionData live = withStatus("live", "active");
  host.Put(encodeKey("live"), json::Marshal(live));
  host.Put("pb_session_failing", json::Marshal(withStatus("failing", "active")));

  // Make the read of one listed key fail: it is skipped silently.
  std::size_t failingIndex = 0;
  {
    std::size_t i = 0;
    for (const auto& [k, v] : host.KV()) {
      if (k.starts_with("pb_session_")) {
        if (k == "pb_session_failing") failingIndex = i;
        ++i;
      }
    }
  }
  host.FailNth(Op::KVGet, failingIndex);

  auto list = store.WalkActiveSessions();
  ASSERT_TRUE(list && *list);
  std::vector<std::string> keys;
  for (const auto& s : **list) keys.push_back(s.SessionKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "live"}));
  for (const auto& c : host.Calls()) {
    if (c.op == Op::KVGet) {
      EXPECT_TRUE(c.arg.starts_with("pb_session_")) << c.arg;
    }
  }
}

TEST_F(StoreTest, ListedKeysAreReadAsListed) {
  // The key is never decoded or escaped again.
  host.Put("pb_session_a%20b", json::Marshal(pbtest::opened("a b")));
  auto list = store.WalkActiveSessions();
  ASSERT_TRUE(list && *list);
  EXPECT_EQ(host.Trace(),
            (std::vector<std::string>{"KVList 0,100", "KVGet pb_session_a%20b", "KVList 1,100",
                                      "KVList 0,100", "KVList 1,100"}));
}

// ---- the active index ----

// A store with history: active records among many that are not, plus keys a walk skips.
void fillWithHistory(host::memory::MemoryHost& host) {
  for (int i = 0; i < 300; ++i) {
    SessionData s = pbtest::opened("h" + std::to_string(i));
    s.Status = i % 3 == 0 ? "interrupted" : (i % 3 == 1 ? "done" : "Active");
    host.Put(encodeKey(s.SessionKey), json::Marshal(s));
  }
  for (const char* k : {"live-b", "live-a", "a b", "z"}) {
    host.Put(encodeKey(k), json::Marshal(pbtest::opened(k)));
  }
  host.Put("pb_session_bad", "not json");
  host.Put("other", R"({"status":"active"})");
}

std::string marshalled(const json::List<SessionData>& list) {
  return json::Marshal(list);
}

TEST_F(StoreTest, IndexedListingAnswersAsTheWalkAndReadsOnlyIndexedRecords) {
  fillWithHistory(host);
  ASSERT_FALSE(store.MergeIndex());
  const auto walked = store.WalkActiveSessions();
  ASSERT_TRUE(walked);
  host.ClearCalls();
  const auto listed = store.ListActiveSessions();
  ASSERT_TRUE(listed);
  EXPECT_EQ(marshalled(*listed), marshalled(*walked));
  EXPECT_EQ(host.Trace(),
            (std::vector<std::string>{"KVGet pb_active_index", "KVGet pb_session_a%20b",
                                      "KVGet pb_session_live-a", "KVGet pb_session_live-b",
                                      "KVGet pb_session_z"}));
}

// An index that is missing or cannot be read is written afresh from one walk; the listing
// answers from that walk. One whose read fails is left alone and the walk answers.
TEST_F(StoreTest, IndexRebuiltWhenMissingOrUnreadable) {
  struct Case {
    std::string name;
    std::optional<std::string> index;  // what is stored under the index key
    bool readFails;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, false, true},
      {"not JSON", "{not json", false, true},
      {"wrong shape", R"({"keys":"pb_session_z"})", false, true},
      {"read fails", R"({"generation":1,"keys":[]})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::memory::MemoryHost h;
    Store st(&h);
    fillWithHistory(h);
    if (c.index) h.Put(std::string(pulseboard::kActiveIndexKey), *c.index);
    const auto want = marshalled(*st.WalkActiveSessions());
    if (c.readFails) h.FailNth(Op::KVGet, 0);
    auto listed = st.ListActiveSessions();
    ASSERT_TRUE(listed);
    EXPECT_EQ(marshalled(*listed), want);
    auto text = h.Get(pulseboard::kActiveIndexKey);
    ASSERT_EQ(text.has_value(), c.index.has_value() || c.rewritten);
    if (!c.rewritten) {
      EXPECT_EQ(text, c.index);
      continue;
    }
    pulseboard::ActiveIndex index;
    ASSERT_FALSE(json::Unmarshal(*text, index)) << *text;
    EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_a%20b", "pb_session_live-a",
                                                    "pb_session_live-b", "pb_session_z"}));
    // From now on the listing reads the index and the indexed records only.
    h.ClearCalls();
    ASSERT_TRUE(st.ListActiveSessions());
    for (const auto& call : h.Calls()) EXPECT_EQ(call.op, Op::KVGet);
  }
}

// A key leaves the index only when its record is not active; an extra key costs a read and
// is not listed.
TEST_F(StoreTest, UnindexKeepsActiveRecordsAndListingRechecksEach) {
  for (const char* k : {"a", "b"}) ASSERT_FALSE(store.SaveSession(k, pbtest::opened(k)));
  ASSERT_FALSE(store.MergeIndex());
  SessionData paused = pbtest::opened("b");
  paused.Status = "paused";
  ASSERT_FALSE(store.SaveSession("b", paused));
  auto listed = store.ListActiveSessions();
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->front().SessionKey, "a");

  ASSERT_FALSE(store.UnindexSession("a"));  // still active: stays
  ASSERT_FALSE(store.UnindexSession("b"));
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_a"}));
}

// Each write of the index is made on condition of the reading it came from; one that lost a
// race is made again from a fresh reading, so two writers lose no key.
TEST_F(StoreTest, IndexWritesRetryOnConflict) {
  ASSERT_FALSE(store.MergeIndex());
  host.ConflictNth(Op::KVCompareAndSet, 0);
  ASSERT_FALSE(store.IndexSession("x"));
  Store other(&host);
  host.ConflictNth(Op::KVCompareAndSet, 0);
  ASSERT_FALSE(other.IndexSession("y"));
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_x", "pb_session_y"}));

  host.ConflictAll(Op::KVCompareAndSet);
  auto err = store.IndexSession("z");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "index session: gave up after 32 tries, each undone by another writer");
}

// Index writes start from the index this process read or wrote last: no read before a write,
// one read after another process's write, and what that process wrote stays.
TEST_F(StoreTest, IndexWritesStartFromTheIndexSeenLast) {
  using Trace = std::vector<std::string>;
  const Trace write = {"KVCompareAndSet pb_active_index"};
  ASSERT_FALSE(store.IndexSession("a"));
  host.ClearCalls();
  ASSERT_FALSE(store.IndexSession("b"));
  EXPECT_EQ(host.Trace(), write);

  Store other(&host);
  ASSERT_FALSE(other.IndexSession("c"));
  host.ClearCalls();
  ASSERT_FALSE(store.IndexSession("d"));
  EXPECT_EQ(host.Trace(), (Trace{"KVCompareAndSet pb_active_index", "KVGet pb_active_index",
                                 "KVCompareAndSet pb_active_index"}));
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_a", "pb_session_b", "pb_session_c",
                                                  "pb_session_d"}));

  // A refusal is not made on a remembered index: the other process took "a" out meanwhile.
  Store single(&host);
  host.Erase(std::string(pulseboard::kActiveIndexKey));
  auto joined = single.JoinActive("a", 1);
  ASSERT_TRUE(joined && *joined);
  ASSERT_FALSE(other.UnindexSession("a"));
  joined = single.JoinActive("b", 1);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
}

// A finish takes its key out of the index without reading the record it removed again when
// every write of the index since was this process's own and none put the key back in: a create
// of the key anywhere else would have written the index too. Otherwise the record is read.
TEST(StoreLeave, ReadsTheRemovedRecordOnlyWhenTheIndexMayHaveTakenItBackSince) {
  struct Case {
    const char* name;
    std::function<void(host::memory::MemoryHost&, Store&)> between;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"nothing written since", [](auto&, Store&) {}, false},
      {"this process wrote other keys",
       [](auto&, Store& st) {
         ASSERT_FALSE(st.IndexSession("other"));
         ASSERT_FALSE(st.UnindexSession("other"));
       },
       false},
      {"this process put the key back",
       [](auto&, Store& st) { ASSERT_FALSE(st.IndexSession("k")); }, true},
      {"another process wrote",
       [](host::memory::MemoryHost& h, Store&) { ASSERT_FALSE(Store(&h).IndexSession("other")); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::memory::MemoryHost h;
    Store st(&h);
    ASSERT_FALSE(st.SaveSession("k", pbtest::opened("k")));
    ASSERT_FALSE(st.IndexSession("k"));
    auto was = st.ReadSession("k");
    ASSERT_TRUE(was && *was);
    const Store::IndexMark mark = st.Mark();
    auto removed = st.RemoveSession(**was);
    ASSERT_TRUE(removed && *removed);
    c.between(h, st);
    h.ClearCalls();
    ASSERT_FALSE(st.UnindexSession("k", mark));
    const auto trace = h.Trace();
    EXPECT_EQ(std::ranges::count(trace, "KVGet pb_session_k"), c.reads ? 1 : 0);
    pulseboard::ActiveIndex index;
    ASSERT_FALSE(json::Unmarshal(*h.Get(pulseboard::kActiveIndexKey), index));
    EXPECT_EQ(std::ranges::count(*index.Keys, "pb_session_k"), 0);
  }
}

// The keys stored under the base keys of the index.
std::vector<std::string> baseKeys(const host::memory::MemoryHost& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.KV())
    if (k.starts_with(std::string(pulseboard::kActiveIndexKey) + "_base_")) out.push_back(k);
  return out;
}

// Past kMaxIndexDelta changed keys the index moves every key into a new base: the head that
// every change rewrites stays small, the keys stay exact, and only the base the head names is
// kept, also when a write of a new base loses to another writer.
TEST_F(StoreTest, IndexMovesItsKeysIntoABaseAndKeepsOnlyTheCurrentOne) {
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 3 * pulseboard::kMaxIndexDelta; ++i) {
    const std::string key = "k" + std::to_string(1000 + i);
    ASSERT_FALSE(store.IndexSession(key));
    want.push_back(encodeKey(key));
  }
  for (std::size_t i = 0; i < want.size(); i += 3) {
    ASSERT_FALSE(store.UnindexSession(want[i].substr(pulseboard::kSessionKeyPrefix.size())));
  }
  std::erase_if(want, [&](const std::string& k) {
    return (std::stoi(k.substr(pulseboard::kSessionKeyPrefix.size() + 1)) - 1000) % 3 == 0;
  });
  EXPECT_EQ(pbtest::indexKeys(host), want);
  pulseboard::ActiveIndex head;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), head));
  EXPECT_LE(head.Keys->size() + head.Gone.value_or(std::vector<std::string>{}).size(),
            pulseboard::kMaxIndexDelta);
  EXPECT_EQ(baseKeys(host), (std::vector<std::string>{head.Base}));

  // Another process reads the same index, from the base it remembers, and its writes land.
  Store other(&host);
  ASSERT_FALSE(other.IndexSession("late"));
  want.insert(std::ranges::lower_bound(want, "pb_session_late"), "pb_session_late");
  EXPECT_EQ(pbtest::indexKeys(host), want);

  // A new base written for a head that then lost to another writer is taken away again.
  for (std::size_t i = 0; i < 2 * pulseboard::kMaxIndexDelta; ++i) {
    if (i % 7 == 0) host.ConflictNth(Op::KVCompareAndSet, 0);
    const std::string key = "m" + std::to_string(1000 + i);
    ASSERT_FALSE((i % 2 ? store : other).IndexSession(key));
    want.insert(std::ranges::lower_bound(want, encodeKey(key)), encodeKey(key));
  }
  EXPECT_EQ(pbtest::indexKeys(host), want);
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), head));
  EXPECT_EQ(baseKeys(host), (std::vector<std::string>{head.Base}));
}

// A head whose base cannot be read is an index that cannot be read: rebuilt from a walk.
TEST_F(StoreTest, IndexWithoutItsBaseIsRebuilt) {
  host.Put(encodeKey("a"), json::Marshal(pbtest::opened("a")));
  host.Put(std::string(pulseboard::kActiveIndexKey),
           R"({"generation":7,"base":"pb_active_index_base_6_x","keys":["pb_session_b"]})");
  host.ClearCalls();
  auto listed = store.ListActiveSessions();
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->size(), 1u);
  EXPECT_EQ(pbtest::indexKeys(host), (std::vector<std::string>{"pb_session_a"}));
  // The head is read again once, in case a newer one named another base.
  const auto trace = host.Trace();
  EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + 4),
            (std::vector<std::string>{"KVGet pb_active_index", "KVGet pb_active_index_base_6_x",
                                      "KVGet pb_active_index", "KVGet pb_active_index_base_6_x"}));
}

// The index of earlier versions joins the merge: its keys whose records are active are indexed.
class HidingFromLists final : public pbtest::Forwarding {
 public:
  HidingFromLists(host::memory::MemoryHost& h, std::string key)
      : Forwarding(h), key_(std::move(key)) {}
  std::expected<std::vector<std::string>, host::AppError> KVList(int page, int perPage) override {
    auto keys = inner.KVList(page, perPage);
    if (keys) std::erase(*keys, key_);
    return keys;
  }

 private:
  std::string key_;
};

TEST_F(StoreTest, MergeTakesInTheEarlierVersionsIndex) {
  // A record the walk misses, as a shifting page may.
  HidingFromLists hiding(host, encodeKey("old"));
  Store st(&hiding);
  host.Put(encodeKey("old"), json::Marshal(pbtest::opened("old")));
  SessionData ended = pbtest::opened("ended");
  ended.Status = "done";
  host.Put(encodeKey("ended"), json::Marshal(ended));
  host.Put(std::string(pulseboard::kLegacyIndexKey),
           R"({"generation":3,"keys":["pb_session_ended","pb_session_gone","pb_session_old"]})");
  ASSERT_FALSE(st.MergeIndex());
  EXPECT_EQ(pbtest::indexKeys(host), (std::vector<std::string>{"pb_session_old"}));
  // Left for the earlier versions that may still run beside this one.
  EXPECT_TRUE(host.Get(pulseboard::kLegacyIndexKey));
}

// Whether an update's key is indexed is answered from what this process saw within
// kIndexFreshMs; a key lost since heals with the first update after that.
TEST_F(StoreTest, EnsureAnswersFromARecentIndexAndHealsOnceItIsOld) {
  ASSERT_FALSE(store.IndexSession("a"));
  host.ClearCalls();
  ASSERT_FALSE(store.EnsureIndexed("a"));
  EXPECT_TRUE(host.Trace().empty());

  // Lost by some other writer's fault.
  pulseboard::ActiveIndex lost;
  lost.Generation = 99;
  lost.Keys.emplace();
  host.Put(std::string(pulseboard::kActiveIndexKey), json::Marshal(lost));
  ASSERT_FALSE(store.EnsureIndexed("a"));
  EXPECT_TRUE(host.Trace().empty());
  host.AdvanceClock(pulseboard::kIndexFreshMs);
  ASSERT_FALSE(store.EnsureIndexed("a"));
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_a"}));
}

// Another process changes the index while a merge walks the store: the merge keeps what
// that process added and drops what it took out, rather than writing back what it walked.
class BeforeRead final : public pbtest::Forwarding {
 public:
  BeforeRead(host::memory::MemoryHost& h, std::string key, std::function<void()> f)
      : Forwarding(h), key_(std::move(key)), f_(std::move(f)) {}
  std::expected<std::optional<std::string>, host::AppError> KVGet(std::string_view k) override {
    if (f_ && k == key_) std::exchange(f_, nullptr)();
    return inner.KVGet(k);
  }

 private:
  std::string key_;
  std::function<void()> f_;
};

// The merge takes in what the walk found and drops an indexed key only when its record, read
// again, is stored and not active.
TEST_F(StoreTest, MergeDropsOnlyKeysWhoseRecordIsNotActive) {
  SessionData done = pbtest::opened("done");
  done.Status = "done";
  for (const SessionData& rec :
       {pbtest::opened("live"), done, pbtest::opened("failing"), pbtest::opened("unindexed")}) {
    host.Put(encodeKey(rec.SessionKey), json::Marshal(rec));
  }
  host.Put("pb_session_bad", "not json");
  // "opening" has no record yet: its create is under way.
  host.Put(std::string(pulseboard::kActiveIndexKey),
           R"({"generation":4,"keys":["pb_session_bad","pb_session_done","pb_session_failing",)"
           R"("pb_session_live","pb_session_opening"]})");
  // The walk reads the five records; the merge reads the earlier versions' index and the index,
  // then each key again, and its read of "failing" fails.
  host.FailNth(Op::KVGet, 9);
  ASSERT_FALSE(store.MergeIndex());
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Generation, 5);
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_failing", "pb_session_live",
                                                  "pb_session_opening", "pb_session_unindexed"}));
  ASSERT_EQ(host.Calls()[13].op, Op::KVGet);
  EXPECT_EQ(host.Calls()[13].arg, "pb_session_failing");
  EXPECT_TRUE(host.Calls()[13].failed);

  // Nothing to change: nothing written.
  host.ClearCalls();
  ASSERT_FALSE(store.MergeIndex());
  for (const auto& c : host.Calls()) EXPECT_NE(c.op, Op::KVCompareAndSet);
}

TEST_F(StoreTest, MergeKeepsChangesMadeDuringItsWalk) {
  for (const char* k : {"a", "b"}) ASSERT_FALSE(store.SaveSession(k, pbtest::opened(k)));
  ASSERT_FALSE(store.MergeIndex());
  BeforeRead gate(host, "pb_session_b", [&] {
    // "a" is finished and "new" is being created, after the walk read "a".
    ASSERT_FALSE(store.DeleteSession("a"));
    ASSERT_FALSE(store.UnindexSession("a"));
    ASSERT_FALSE(store.IndexSession("new"));
  });
  Store walking(&gate);
  ASSERT_FALSE(walking.MergeIndex());
  pulseboard::ActiveIndex index;
  ASSERT_FALSE(json::Unmarshal(*host.Get(pulseboard::kActiveIndexKey), index));
  EXPECT_EQ(index.Keys, (std::vector<std::string>{"pb_session_b", "pb_session_new"}));
}

}  // namespace
