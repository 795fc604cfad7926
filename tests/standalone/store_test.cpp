#include "host/standalone/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/host/contract.h"
#include "tests/standalone/temp_dir.h"

namespace standalone {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    store_.reset();
    auto s = Store::Open((dir_ / "db").string());
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  TempDir dir_{"pb-store"};
  std::unique_ptr<Store> store_;  // closed before the folder goes
};

TEST_F(StoreTest, ASecondOpenerOfTheSameFileFailsUnderAnyName) {
  ASSERT_TRUE(store_->KVSet("k", "v"));
  std::filesystem::create_hard_link(dir_ / "db", dir_ / "hard");
  std::filesystem::create_symlink(dir_ / "db", dir_ / "soft");
  for (const char* name : {"db", "hard", "soft"}) {
    auto second = Store::Open((dir_ / name).string());
    ASSERT_FALSE(second) << name;
    EXPECT_NE(second.error().message.find("in use"), std::string::npos) << second.error().message;
  }
  // The refused opener changed nothing, and once the first is gone the file opens again.
  auto got = store_->KVGet("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "v");
  store_.reset();
  auto again = Store::Open((dir_ / "hard").string());
  ASSERT_TRUE(again) << again.error().message;
  got = (*again)->KVGet("k");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "v");
}

TEST_F(StoreTest, ValuesPastTheCacheAndAfterAReopenReadFromDisk) {
  // More than the store keeps in memory, so some values are read back from SQLite: after the
  // cache let them go, and all of them after a reopen (which loads keys only).
  constexpr int kCount = 400;
  auto value = [](int i, char c) { return std::string(20000, c) + std::to_string(i); };
  auto key = [](int i) {
    std::string n = std::to_string(i);
    return "pb_session_" + std::string(4 - n.size(), '0') + n;
  };
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(store_->KVSet(key(i), value(i, 'a')));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) {
      auto got = store_->KVGet(key(i));
      ASSERT_TRUE(got && *got) << key(i);
      ASSERT_EQ(**got, value(i, 'a')) << key(i);
    }
    auto keys = store_->KVList(0, 1000);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), static_cast<std::size_t>(kCount));
    reopen();
  }
  // Writes on keys whose values are on disk only.
  auto swapped = store_->KVCompareAndSet(key(1), value(1, 'a'), value(1, 'b'));
  ASSERT_TRUE(swapped && *swapped);
  auto refused = store_->KVCompareAndSet(key(2), value(2, 'x'), value(2, 'b'));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  ASSERT_TRUE(store_->KVDelete(key(3)));
  auto deleted = store_->KVCompareAndDelete(key(4), value(4, 'a'));
  ASSERT_TRUE(deleted && *deleted);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(**store_->KVGet(key(1)), value(1, 'b'));
    EXPECT_EQ(**store_->KVGet(key(2)), value(2, 'a'));
    EXPECT_FALSE(*store_->KVGet(key(3)));
    EXPECT_FALSE(*store_->KVGet(key(4)));
    EXPECT_EQ(store_->KVList(0, 1000)->size(), static_cast<std::size_t>(kCount - 2));
    reopen();
  }
}

TEST_F(StoreTest, KeyValueRoundTripKeepsBytes) {
  const std::string binary("a\0b\xff\n", 5);
  struct Case {
    std::string key, value;
  } cases[] = {{"plain", "v"},
               {"pb_session_a%20b", "{\"x\":1}"},
               {"bin", binary},
               {std::string("k\0ey", 4), "nul in key"},
               {"é", "utf-8 key"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->KVSet(c.key, c.value));
    auto got = store_->KVGet(c.key);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->has_value()) << c.key;
    EXPECT_EQ(**got, c.value) << c.key;
  }
  // Replacing keeps one row.
  ASSERT_TRUE(store_->KVSet("plain", "second"));
  EXPECT_EQ(**store_->KVGet("plain"), "second");
}

TEST_F(StoreTest, MissingDeletedAndEmptyValues) {
  EXPECT_FALSE(store_->KVGet("never")->has_value());
  ASSERT_TRUE(store_->KVSet("k", "v"));
  ASSERT_TRUE(store_->KVDelete("k"));
  EXPECT_FALSE(store_->KVGet("k")->has_value());
  EXPECT_TRUE(store_->KVDelete("k")) << "deleting a missing key is no failure";
  // As on Mattermost, setting an empty value removes the key.
  ASSERT_TRUE(store_->KVSet("e", "v"));
  ASSERT_TRUE(store_->KVSet("e", ""));
  EXPECT_FALSE(store_->KVGet("e")->has_value());
}

// Compare-and-set as Mattermost's plugin API has it, each one transaction: kept across a reopen.
TEST_F(StoreTest, CompareAndSetAndDelete) {
  const auto& cases = hosttest::CompareAndSetCases();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(i);
    if (c.stored) {
      ASSERT_TRUE(store_->KVSet(key, *c.stored));
    }
    auto r = c.next ? store_->KVCompareAndSet(key, c.old, *c.next)
                    : store_->KVCompareAndDelete(key, *c.old);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(store_->KVGet(key).value(), c.after);
  }
  reopen();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(store_->KVGet("k" + std::to_string(i)).value(), cases[i].after) << cases[i].name;
  }
}

// Writers that read, change and write one key by compare-and-set, many of them landing in one
// group transaction: each sees the writes committed or queued before it, so no increment is lost.
TEST_F(StoreTest, CompareAndSetIncrementsFromManyThreadsLoseNone) {
  constexpr int kThreads = 8, kEach = 50;
  ASSERT_TRUE(store_->KVSet("n", "0"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        for (;;) {
          const std::string cur = store_->KVGet("n").value().value();
          auto done = store_->KVCompareAndSet("n", cur, std::to_string(std::stoi(cur) + 1));
          ASSERT_TRUE(done) << done.error().message;
          if (*done) break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store_->KVGet("n").value(), std::to_string(kThreads * kEach));
  reopen();
  EXPECT_EQ(store_->KVGet("n").value(), std::to_string(kThreads * kEach));
}

TEST_F(StoreTest, ListPagesInByteOrderAndEndsWithEmptyPage) {
  for (const char* k : {"b", "a", "c", "B", "aa", "\xc3\xa9"}) ASSERT_TRUE(store_->KVSet(k, "1"));
  std::vector<std::string> all;
  for (int page = 0;; ++page) {
    auto keys = store_->KVList(page, 4);
    ASSERT_TRUE(keys) << keys.error().message;
    if (keys->empty()) break;
    EXPECT_LE(keys->size(), 4u);
    all.insert(all.end(), keys->begin(), keys->end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"B", "a", "aa", "b", "c", "\xc3\xa9"}));
  // Pages are positions in key order as the keys are now: a replaced value moves nothing, a
  // removed key moves every later one.
  ASSERT_TRUE(store_->KVSet("b", "new"));
  ASSERT_TRUE(store_->KVDelete("a"));
  EXPECT_EQ(*store_->KVList(1, 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(*store_->KVList(2, 2), (std::vector<std::string>{"\xc3\xa9"}));
  EXPECT_FALSE(store_->KVList(-1, 10));
  EXPECT_FALSE(store_->KVList(0, 0));
  EXPECT_TRUE(store_->KVList(INT64_MAX / 2, 100)->empty()) << "a far page is just empty";
}

TEST_F(StoreTest, WritesSurviveReopen) {
  ASSERT_TRUE(store_->KVSet("k", "v"));
  PostRow p;
  p.Id = "p1";
  p.ChannelId = "c";
  p.CreateAt = p.UpdateAt = 5;
  p.Props = "{\"a\":1}";
  ASSERT_TRUE(store_->InsertPost(p));
  reopen();
  EXPECT_EQ(**store_->KVGet("k"), "v");
  auto got = store_->GetPost("p1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Props, "{\"a\":1}");
}

TEST_F(StoreTest, PostsUpdateAndChannelPages) {
  for (int i = 0; i < 5; ++i) {
    PostRow p;
    p.Id = "p" + std::to_string(i);
    p.ChannelId = i < 4 ? "c1" : "c2";
    p.CreateAt = p.UpdateAt = 100 + i;
    p.Message = "m";
    ASSERT_TRUE(store_->InsertPost(p));
  }
  PostRow dup;
  dup.Id = "p0";
  EXPECT_FALSE(store_->InsertPost(dup)) << "an id is used once";

  auto page0 = store_->ChannelPosts("c1", 0, 3);
  ASSERT_TRUE(page0);
  std::vector<std::string> ids;
  for (auto& p : *page0) ids.push_back(p.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"p3", "p2", "p1"})) << "newest first";
  bool more = false;
  ASSERT_TRUE(store_->ChannelPosts("c1", 0, 3, &more));
  EXPECT_TRUE(more);
  auto page1 = store_->ChannelPosts("c1", 1, 3, &more);
  ASSERT_EQ(page1->size(), 1u);
  EXPECT_EQ((*page1)[0].Id, "p0");
  EXPECT_FALSE(more);
  auto single = store_->ChannelPosts("c1", 2, 1, &more);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].Id, "p1") << "pages of one step one post at a time";
  EXPECT_TRUE(more);
  EXPECT_TRUE(store_->ChannelPosts("nope", 0, 60)->empty());

  PostRow up;
  up.Id = "p1";
  up.Message = "changed";
  up.Props = "{\"status\":\"done\"}";
  up.UpdateAt = 50;  // earlier than the post's own time: the update time still moves forward
  ASSERT_TRUE(*store_->UpdatePost(up));
  auto got = **store_->GetPost("p1");
  EXPECT_EQ(got.Message, "changed");
  EXPECT_EQ(got.Props, "{\"status\":\"done\"}");
  EXPECT_EQ(got.CreateAt, 101);
  EXPECT_GT(got.UpdateAt, 101);
  EXPECT_EQ(got.EditAt, 50);
  up.Id = "missing";
  EXPECT_FALSE(*store_->UpdatePost(up));

  auto channels = store_->Channels(0, 60);
  ASSERT_TRUE(channels);
  ASSERT_EQ(channels->size(), 2u);
  EXPECT_EQ((*channels)[0].Id, "c1");
  EXPECT_EQ((*channels)[0].PostCount, 4);
  EXPECT_EQ((*channels)[0].LastPostAt, 103);
  EXPECT_EQ((*channels)[1].Id, "c2");
}

// Posts written lately are read back from memory: what they read must be what SQLite holds, as a
// reopened store (reading SQLite only) shows, after updates of every kind and for posts the
// memory let go.
TEST_F(StoreTest, PostsReadBackAsStoredAfterUpdates) {
  const auto row = [](std::string id, std::string props) {
    PostRow p;
    p.Id = std::move(id);
    p.ChannelId = "c";
    p.UserId = "u";
    p.CreateAt = p.UpdateAt = 100;
    p.Message = "m";
    p.Props = std::move(props);
    return p;
  };
  struct Update {
    std::string message;
    std::int64_t at;
  };
  const std::vector<Update> updates = {
      {"m", 200},        // same message: not an edit
      {"changed", 300},  // an edit
      {"changed", 250},  // earlier than the post's time: it still moves forward
      {"again", 10},
  };
  ASSERT_TRUE(store_->InsertPost(row("p0", "{}")));
  // Posts past what memory keeps: the first ones are let go, and read from SQLite.
  const std::string big(64 << 10, 'x');
  for (int i = 1; i <= 40; ++i)
    ASSERT_TRUE(store_->InsertPost(row("p" + std::to_string(i), "{\"a\":\"" + big + "\"}")));
  std::vector<PostRow> seen;
  for (const std::string id : {"p0", "p1", "p40"}) {
    for (const Update& u : updates) {
      PostRow up = row(id, "{\"n\":" + std::to_string(u.at) + "}");
      up.Message = u.message;
      up.UpdateAt = u.at;
      ASSERT_TRUE(*store_->UpdatePost(up));
    }
    seen.push_back(**store_->GetPost(id));
  }
  reopen();
  const std::vector<std::string> ids = {"p0", "p1", "p40"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const auto stored = **store_->GetPost(ids[i]);
    EXPECT_EQ(seen[i].Message, stored.Message);
    EXPECT_EQ(seen[i].Props, stored.Props);
    EXPECT_EQ(seen[i].UpdateAt, stored.UpdateAt);
    EXPECT_EQ(seen[i].EditAt, stored.EditAt);
    EXPECT_EQ(seen[i].CreateAt, stored.CreateAt);
    EXPECT_EQ(seen[i].UserId, stored.UserId);
    EXPECT_EQ(stored.Message, "again");
    EXPECT_EQ(stored.EditAt, 10);
    EXPECT_EQ(stored.UpdateAt, 302);
  }
}

// Many threads writing and reading at once: every write that returned is readable, none is lost.
TEST_F(StoreTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(store_->KVSet(key, key));
        auto got = store_->KVGet(key);
        ASSERT_TRUE(got && got->has_value());
        ASSERT_EQ(**got, key);
      }
    });
  for (auto& t : ts) t.join();
  std::size_t n = 0;
  for (int page = 0;; ++page) {
    auto keys = store_->KVList(page, 100);
    ASSERT_TRUE(keys);
    if (keys->empty()) break;
    n += keys->size();
  }
  EXPECT_EQ(n, static_cast<std::size_t>(kThreads * kEach));
}

// Racing writes to one key: what reads see afterwards is what the file holds after a reopen.
TEST_F(StoreTest, RacingWritesToOneKeyAgreeWithTheFile) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i)
          ASSERT_TRUE(store_->KVSet("same", "v" + std::to_string(t) + "-" + std::to_string(i)));
      });
    for (auto& t : ts) t.join();
    const std::string seen = **store_->KVGet("same");
    reopen();
    EXPECT_EQ(**store_->KVGet("same"), seen);
  }
}

TEST_F(StoreTest, CallsAfterCloseFailCleanly) {
  store_->Close();
  EXPECT_FALSE(store_->KVSet("k", "v"));
  EXPECT_FALSE(store_->KVGet("k"));
  EXPECT_FALSE(store_->KVList(0, 10));
}

}  // namespace
}  // namespace standalone
