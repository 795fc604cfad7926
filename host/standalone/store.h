// The embedded store: the plugin's key-value entries and the posts, in one SQLite file in WAL mode.
//
// The key-value entries are also held in memory, updated in commit order once their transaction
// committed, so the plugin's listings (a read of every entry) cost no SQL; so are the posts
// inserted lately, so a session's post is read back at each snapshot with no SQL. Other reads
// run on a pool of reader connections, so they never wait for writes. Writes share the one
// writer connection and commit whatever is queued in one transaction (group commit), on a
// thread of the store's own under load; a write returns only after its transaction committed,
// so what a caller was told is stored survives a crash of the process. Every operation may be
// called from many threads at once. A write from a scheduled fiber (base/fiber.h) suspends the
// fiber, not its thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/commit_thread.h"
#include "base/thread_annotations.h"
#include "host/standalone/error.h"
#include "host/standalone/kv_index.h"

struct sqlite3;
struct sqlite3_stmt;

namespace standalone {

// A post as stored; `Props` is the JSON text of the property object, empty when it has none.
struct PostRow {
  std::string Id;
  std::int64_t CreateAt = 0;
  std::int64_t UpdateAt = 0;
  std::int64_t EditAt = 0;
  std::string UserId;
  std::string ChannelId;
  std::string RootId;
  std::string Message;
  std::string Type;
  std::string Props;
};

struct ChannelRow {
  std::string Id;
  std::int64_t PostCount = 0;
  std::int64_t LastPostAt = 0;
};

class Store {
 public:
  // Opens or creates the database at `path`. Fails while another store has the same file open,
  // in this process or another, under any name.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for queued writes, then closes every connection. Calls after it fail.
  void Close();

  // An empty value removes the key.
  [[nodiscard]] Status KVSet(std::string_view key, std::string_view value);
  // std::nullopt when the key is not stored.
  [[nodiscard]] Result<std::optional<std::string>> KVGet(std::string_view key);
  // Deleting a key that is not stored is no failure.
  [[nodiscard]] Status KVDelete(std::string_view key);
  // One transaction each, durable like KVSet. With no `oldValue` (or an empty one) the key must
  // not be stored; an empty `newValue` removes the key. True when the value was changed.
  [[nodiscard]] Result<bool> KVCompareAndSet(std::string_view key,
                                             std::optional<std::string_view> oldValue,
                                             std::string_view newValue);
  [[nodiscard]] Result<bool> KVCompareAndDelete(std::string_view key, std::string_view oldValue);
  // Keys in byte order, page `page` of `perPage` keys.
  [[nodiscard]] Result<std::vector<std::string>> KVList(std::int64_t page, std::int64_t perPage);

  // Inserts `row` as given (the caller sets its id and times).
  [[nodiscard]] Status InsertPost(const PostRow& row);
  // std::nullopt when there is no such post.
  [[nodiscard]] Result<std::optional<PostRow>> GetPost(std::string_view id);
  // Replaces message and properties of the post `row.Id`; false when there is no such post.
  [[nodiscard]] Result<bool> UpdatePost(const PostRow& row);
  // Newest first; `hasNext` tells whether a later page holds more.
  [[nodiscard]] Result<std::vector<PostRow>> ChannelPosts(std::string_view channelId,
                                                          std::int64_t page, std::int64_t perPage,
                                                          bool* hasNext = nullptr);
  // Channels that have posts, by id.
  [[nodiscard]] Result<std::vector<ChannelRow>> Channels(std::int64_t page, std::int64_t perPage);

  struct Conn;

 private:
  // One write: its SQL, and what the cache learns once its transaction committed.
  struct Job {
    std::function<std::expected<int, std::string>(Conn&)> fn;
    // The key now holds `value`, or with an empty one is gone; with no key the cache is not
    // concerned. With `onlyIfChanged`, only when `fn` returned other than 0. Both are the
    // caller's, who waits in write() until the cache took its copy.
    const std::string* key = nullptr;
    std::string_view value = {};
    bool onlyIfChanged = false;
    // A post `fn` inserted, or updated when it returned other than 0, for the cache of recent
    // posts; the caller's, as `key` is.
    const PostRow* post = nullptr;
    bool postInserted = false;
    std::expected<int, std::string> result{0};
  };
  explicit Store(std::string path);
  std::expected<std::unique_ptr<Conn>, std::string> openConn(bool writer, bool queryOnly = true);

  // Runs `job.fn` on the writer connection inside the next group transaction; returns its
  // result once that transaction committed, after the cache learnt of it (in commit order).
  std::expected<int, std::string> write(Job job) EXCLUDES(cacheMu_);
  Status loadCache() EXCLUDES(cacheMu_);

  // One group transaction (store_commit.cpp).
  void commitBatch(std::span<Job* const> batch) EXCLUDES(cacheMu_);

  // Checkpoints (store_checkpoint.cpp): the WAL is copied back into the database file on a
  // thread of its own, so the writer never waits for the fsyncs that a checkpoint does.
  void startCheckpoints();
  void stopCheckpoints();
  void checkpointLoop();
  static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);
  // Flags for the checkpoint thread, and its wake-up.
  base::Mutex ckptMu_;
  std::condition_variable ckptCv_;
  bool ckptWanted_ GUARDED_BY(ckptMu_) = false;
  bool ckptStop_ GUARDED_BY(ckptMu_) = false;
  // Between two batches, on the writer: catches up a WAL that grew long.
  void checkpointIfLong(Conn& writer);

  class Reader;
  Reader borrowReader() EXCLUDES(readersMu_);
  void returnReader(std::unique_ptr<Conn> c) EXCLUDES(readersMu_);

  std::string path_;
  // Open on the database file itself, with an flock, while the store is open: a second opener
  // fails whatever name it reaches the file by (a hard link, a symlink). Closed only after every
  // connection, since closing any descriptor of the file drops SQLite's own locks on it.
  int lockFd_ = -1;
  // Used by each commit (one at a time), by Open and by Close; reset with cacheMu_ held, once no
  // batch is left, so a reader of the cache that sees it set may go on.
  std::unique_ptr<Conn> writer_;

  base::Mutex readersMu_;
  std::vector<std::unique_ptr<Conn>> idleReaders_ GUARDED_BY(readersMu_);
  bool closed_ GUARDED_BY(readersMu_) = false;

  // Under load every write is committed on one thread, so SQLite's pages and the WAL index stay
  // in its core's caches: commits led by whichever request came took half as long again.
  base::CommitThread<Job> commits_;

  // Stores `value` as the key's latest (a write committed).
  void cacheWrite(const std::string& key, std::string value) REQUIRES(cacheMu_);
  void cacheErase(const std::string& key) REQUIRES(cacheMu_);
  // Drops cached values not used lately until the cache is back under its budget.
  void evict() REQUIRES(cacheMu_);

  base::SharedMutex cacheMu_;
  // Every key; the values written lately, up to kCacheBudget bytes: what the live paths use (the
  // active sessions and their index) stays in memory, history is read from SQLite on demand.
  KVIndex kv_ GUARDED_BY(cacheMu_);
  std::size_t cachedBytes_ GUARDED_BY(cacheMu_) = 0;
  std::string clockHand_ GUARDED_BY(cacheMu_);  // where the next eviction sweep starts

  // The posts inserted lately, up to kPostCacheBudget bytes, the oldest let go first, as SQLite
  // holds them: a session's post is read back at each snapshot of it, and that costs no SQL.
  void cachePost(const PostRow& row, bool inserted) REQUIRES(postsMu_);
  base::Mutex postsMu_;
  std::map<std::string, PostRow, std::less<>> posts_ GUARDED_BY(postsMu_);
  std::deque<std::string> postOrder_ GUARDED_BY(postsMu_);
  std::size_t postBytes_ GUARDED_BY(postsMu_) = 0;

  std::unique_ptr<Conn> checkpointer_;
  std::thread ckptThread_;
  // Set on a commit that left the WAL long: the next batch checkpoints before it begins.
  std::atomic<bool> walLong_{false};
};

}  // namespace standalone
