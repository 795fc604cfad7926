#include "host/standalone/store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "host/standalone/store_sql.h"

namespace standalone {

namespace {

// Bytes of values kept in memory: room for the live sessions many times over.
constexpr std::size_t kCacheBudget = 4u << 20;
constexpr std::size_t kPostCacheBudget = 2u << 20;

// How long the committing thread looks for the next write before it sleeps: longer than the
// gaps between batches under load, so it seldom has to be woken then.
constexpr std::chrono::microseconds kCommitSpin{100};

std::size_t bytesOf(const PostRow& p) {
  return sizeof(PostRow) + p.Id.size() + p.UserId.size() + p.ChannelId.size() + p.RootId.size() +
         p.Message.size() + p.Type.size() + p.Props.size();
}

// Offsets past what SQLite can count are treated as "nothing there".
std::optional<std::int64_t> offsetOf(std::int64_t page, std::int64_t perPage) {
  if (page < 0 || perPage <= 0) return std::nullopt;
  if (page > (INT64_MAX / perPage)) return std::nullopt;
  return page * perPage;
}

// Large text cannot be bound by an int length; refuse it clearly.
bool fits(std::string_view v) {
  return v.size() < static_cast<std::size_t>(1) << 30;
}

}  // namespace

class Store::Reader {
 public:
  Reader(Store* s, std::unique_ptr<Conn> c, std::string err)
      : store_(s), conn_(std::move(c)), err_(std::move(err)) {}
  Reader(Reader&& o) noexcept = default;
  ~Reader() {
    if (conn_) store_->returnReader(std::move(conn_));
  }
  Conn* get() { return conn_.get(); }
  const std::string& error() const { return err_; }

 private:
  Store* store_;
  std::unique_ptr<Conn> conn_;
  std::string err_;
};

Store::Store(std::string path)
    : path_(std::move(path)),
      commits_([this](std::span<Job* const> batch) noexcept { commitBatch(batch); }, kCommitSpin) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // SQLite counts every allocation of every connection under one process-wide mutex; with no
  // reader of those counts, the request threads' statements need not take it. Only possible
  // before SQLite starts, so once.
  static const bool counted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK;
  (void)counted;
  std::unique_ptr<Store> s(new Store(path));
  // Taken before SQLite touches the file: a second opener through a hard link would otherwise
  // keep its own write-ahead log beside its own name and both would write the same pages.
  s->lockFd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (s->lockFd_ < 0) return std::unexpected(Error(path + ": " + std::strerror(errno)));
  while (::flock(s->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      return std::unexpected(Error(path + " is in use by another host (perhaps under another "
                                          "name: a hard link or a symbolic link)"));
    return std::unexpected(Error("cannot lock " + path + ": " + std::strerror(errno)));
  }
  auto w = s->openConn(true);
  if (!w) return std::unexpected(w.error());
  s->writer_ = std::move(*w);
  auto ck = s->openConn(false, false);
  if (!ck) return std::unexpected(ck.error());
  s->checkpointer_ = std::move(*ck);
  if (auto ok = s->loadCache(); !ok) return std::unexpected(ok.error());
  s->startCheckpoints();
  return s;
}

Status Store::loadCache() {
  Conn& c = *checkpointer_;
  // Keys only: a value is read when it is first asked for.
  sqlite3_stmt* st = c.prepare("SELECT key FROM kv");
  if (!st) return std::unexpected(c.error("load kv"));
  sql::Resetter reset{st};
  // Nothing else runs yet; the lock is for the rule that the index is touched under it.
  base::WriterLock lock(cacheMu_);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) kv_.get(sql::columnText(st, 0));
  if (rc != SQLITE_DONE) return std::unexpected(c.error("load kv"));
  return {};
}

Store::~Store() {
  Close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Store::Close() {
  // Writes already queued still land.
  commits_.Close();
  stopCheckpoints();
  {
    base::MutexLock lock(readersMu_);
    closed_ = true;
    idleReaders_.clear();
  }
  {
    // Nothing read after this, from memory or not.
    base::MutexLock lock(postsMu_);
    posts_.clear();
    postOrder_.clear();
    postBytes_ = 0;
  }
  // The writer closes last, so SQLite checkpoints the WAL into the main file and removes it.
  base::WriterLock lock(cacheMu_);
  writer_.reset();
  kv_.clear();
  cachedBytes_ = 0;
}

Store::Reader Store::borrowReader() {
  {
    base::MutexLock lock(readersMu_);
    if (closed_) return Reader(this, nullptr, "store closed");
    if (!idleReaders_.empty()) {
      auto c = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return Reader(this, std::move(c), {});
    }
  }
  auto c = openConn(false);
  if (!c) return Reader(this, nullptr, c.error());
  return Reader(this, std::move(*c), {});
}

void Store::returnReader(std::unique_ptr<Conn> c) {
  base::MutexLock lock(readersMu_);
  if (!closed_) idleReaders_.push_back(std::move(c));
}

Status Store::KVSet(std::string_view key, std::string_view value) {
  if (value.empty()) return KVDelete(key);
  if (!fits(key) || !fits(value)) return std::unexpected(Error("kv set: value too large"));
  // The statement and the cache read the caller's texts in place, while this call waits for
  // them; one reference to capture keeps the function small enough to be held without an
  // allocation.
  const std::string k(key);
  struct {
    const std::string& k;
    std::string_view v;
  } e{k, value};
  auto r = write({.fn = [&e](Conn& c) -> std::expected<int, std::string> {
                    sqlite3_stmt* st = c.prepare(sql::kKVSet);
                    if (!st) return std::unexpected(c.error("kv set"));
                    sql::bindText(st, 1, e.k);
                    sql::bindBlob(st, 2, e.v);
                    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("kv set"));
                    return sqlite3_changes(c.db);
                  },
                  .key = &k,
                  .value = value});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Store::KVDelete(std::string_view key) {
  if (!fits(key)) return {};  // never stored
  std::string k(key);
  auto r = write({.fn = [&k](Conn& c) -> std::expected<int, std::string> {
                    sqlite3_stmt* st = c.prepare(sql::kKVDelete);
                    if (!st) return std::unexpected(c.error("kv delete"));
                    sql::bindText(st, 1, k);
                    if (sqlite3_step(st) != SQLITE_DONE)
                      return std::unexpected(c.error("kv delete"));
                    return sqlite3_changes(c.db);
                  },
                  .key = &k});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> Store::KVCompareAndSet(std::string_view key, std::optional<std::string_view> oldValue,
                                    std::string_view newValue) {
  if (oldValue && oldValue->empty()) oldValue.reset();
  if (!fits(key) || !fits(newValue) || (oldValue && !fits(*oldValue)))
    return std::unexpected(Error("kv compare and set: value too large"));
  // As in KVSet: the caller's texts in place, one reference to capture.
  const std::string owned(key);
  struct {
    const std::string& k;
    std::string_view v;
    std::optional<std::string_view> want;
  } e{owned, newValue, oldValue};
  // The comparison reads through the writer, inside the group transaction, so it sees the
  // writes queued before it in the same batch; the cache learns of the change only at commit.
  auto statements = [&e](Conn& c) -> std::expected<int, std::string> {
    const auto& [k, v, want] = e;
    bool matches = false;
    {
      sqlite3_stmt* get = c.prepare(sql::kKVGet);
      if (!get) return std::unexpected(c.error("kv compare and set"));
      // Reset before the write below, so no read cursor stays open on the table it changes.
      sql::Resetter reset{get};
      sql::bindText(get, 1, k);
      const int rc = sqlite3_step(get);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return std::unexpected(c.error("kv compare and set"));
      matches = rc == SQLITE_ROW ? want && sql::columnView(get, 0) == *want : !want;
    }
    if (!matches) return 0;
    sqlite3_stmt* st = c.prepare(v.empty() ? sql::kKVDelete : sql::kKVSet);
    if (!st) return std::unexpected(c.error("kv compare and set"));
    sql::bindText(st, 1, k);
    if (!v.empty()) sql::bindBlob(st, 2, v);
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("kv compare and set"));
    return 1;
  };
  auto r = write({.fn = statements, .key = &owned, .value = newValue, .onlyIfChanged = true});
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

Result<bool> Store::KVCompareAndDelete(std::string_view key, std::string_view oldValue) {
  if (oldValue.empty()) return false;  // no key holds an empty value
  return KVCompareAndSet(key, oldValue, {});
}

void Store::cacheWrite(const std::string& key, std::string value) {
  auto it = kv_.get(key);
  KVEntry& e = it->second;
  if (e.cached) cachedBytes_ -= e.value.size();
  e.value = std::move(value);
  e.cached = true;
  e.recent.store(true, std::memory_order_relaxed);
  cachedBytes_ += e.value.size();
  if (cachedBytes_ > kCacheBudget) evict();
}

void Store::cachePost(const PostRow& row, bool inserted) {
  if (inserted) {
    auto [it, added] = posts_.try_emplace(row.Id, row);
    if (!added) return;
    postOrder_.push_back(row.Id);
    postBytes_ += bytesOf(row);
    while (postBytes_ > kPostCacheBudget && !postOrder_.empty()) {
      auto gone = posts_.find(postOrder_.front());
      postOrder_.pop_front();
      if (gone == posts_.end()) continue;
      postBytes_ -= bytesOf(gone->second);
      posts_.erase(gone);
    }
    return;
  }
  auto it = posts_.find(row.Id);
  if (it == posts_.end()) return;
  // What the update's SQL makes of the stored row.
  PostRow& p = it->second;
  postBytes_ -= bytesOf(p);
  if (p.Message != row.Message) p.EditAt = row.UpdateAt;
  p.Message = row.Message;
  p.Props = row.Props;
  p.UpdateAt = std::max(row.UpdateAt, p.UpdateAt + 1);
  postBytes_ += bytesOf(p);
}

void Store::cacheErase(const std::string& key) {
  auto it = kv_.find(key);
  if (it == kv_.end()) return;
  if (it->second.cached) cachedBytes_ -= it->second.value.size();
  kv_.erase(it);
}

void Store::evict() {
  // A clock sweep: a value used since the hand last passed gets another round, the others go.
  // Two rounds free at least everything not used in between.
  auto it = kv_.lower_bound(clockHand_);
  for (std::size_t n = 0, all = 2 * kv_.size(); n < all && cachedBytes_ > kCacheBudget / 4 * 3;
       ++n, ++it) {
    if (it == kv_.end()) it = kv_.begin();
    KVEntry& e = it->second;
    if (!e.cached) continue;
    if (e.recent.exchange(false, std::memory_order_relaxed)) continue;
    cachedBytes_ -= e.value.size();
    std::string().swap(e.value);
    e.cached = false;
  }
  clockHand_ = it == kv_.end() ? std::string() : it->first;
}

Result<std::optional<std::string>> Store::KVGet(std::string_view key) {
  {
    base::ReaderLock lock(cacheMu_);
    if (!writer_) return std::unexpected(std::string("store closed"));
    auto it = kv_.find(key);
    if (it == kv_.end()) return std::optional<std::string>();
    if (it->second.cached) {
      it->second.recent.store(true, std::memory_order_relaxed);
      return std::optional<std::string>(it->second.value);
    }
  }
  // Not written since the store opened, or not lately: read, and not cached, so reading through
  // the history (as the activation's walk does) leaves the written ones in memory.
  std::optional<std::string> out;
  {
    auto rd = borrowReader();
    Conn* c = rd.get();
    if (!c) return std::unexpected(rd.error());
    sqlite3_stmt* st = c->prepare(sql::kKVGet);
    if (!st) return std::unexpected(c->error("kv get"));
    sql::Resetter reset{st};
    sql::bindText(st, 1, key);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      out = sql::columnText(st, 0);
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(c->error("kv get"));
    }
  }
  return out;
}

Result<std::vector<std::string>> Store::KVList(std::int64_t page, std::int64_t perPage) {
  if (page < 0 || perPage <= 0)
    return std::unexpected(std::string("kv list: page must not be negative, per page positive"));
  base::ReaderLock lock(cacheMu_);
  if (!writer_) return std::unexpected(std::string("store closed"));
  const auto off = offsetOf(page, perPage);
  std::vector<std::string> keys;
  if (!off || static_cast<std::uint64_t>(*off) >= kv_.size()) return keys;
  auto it = kv_.nth(static_cast<std::size_t>(*off));
  for (std::int64_t n = 0; n < perPage && it != kv_.end(); ++n, ++it) keys.push_back(it->first);
  return keys;
}

Status Store::InsertPost(const PostRow& row) {
  if (!fits(row.Message) || !fits(row.Props))
    return std::unexpected(Error("create post: post too large"));
  const auto insert = [&row](Conn& c) -> std::expected<int, std::string> {
    sqlite3_stmt* st = c.prepare(sql::kPostInsert);
    if (!st) return std::unexpected(c.error("create post"));
    sql::bindText(st, 1, row.Id);
    sqlite3_bind_int64(st, 2, row.CreateAt);
    sqlite3_bind_int64(st, 3, row.UpdateAt);
    sqlite3_bind_int64(st, 4, row.EditAt);
    sql::bindText(st, 5, row.UserId);
    sql::bindText(st, 6, row.ChannelId);
    sql::bindText(st, 7, row.RootId);
    sql::bindText(st, 8, row.Message);
    sql::bindText(st, 9, row.Type);
    sql::bindText(st, 10, row.Props);
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("create post"));
    return 1;
  };
  auto r = write({.fn = insert, .post = &row, .postInserted = true});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<PostRow>> Store::GetPost(std::string_view id) {
  {
    base::MutexLock lock(postsMu_);
    auto it = posts_.find(id);
    if (it != posts_.end()) return std::optional<PostRow>(it->second);
  }
  auto rd = borrowReader();
  Conn* c = rd.get();
  if (!c) return std::unexpected(rd.error());
  sqlite3_stmt* st = c->prepare(sql::kPostColumns);
  if (!st) return std::unexpected(c->error("get post"));
  sql::Resetter reset{st};
  sql::bindText(st, 1, id);
  const int rc = sqlite3_step(st);
  std::optional<PostRow> out;
  if (rc == SQLITE_ROW) {
    out = sql::readPost(st);
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(c->error("get post"));
  }
  return out;
}

Result<bool> Store::UpdatePost(const PostRow& row) {
  if (!fits(row.Message) || !fits(row.Props))
    return std::unexpected(std::string("update post: post too large"));
  const auto update = [&row](Conn& c) -> std::expected<int, std::string> {
    sqlite3_stmt* st = c.prepare(sql::kPostUpdate);
    if (!st) return std::unexpected(c.error("update post"));
    sql::bindText(st, 1, row.Id);
    sql::bindText(st, 2, row.Message);
    sql::bindText(st, 3, row.Props);
    sqlite3_bind_int64(st, 4, row.UpdateAt);
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("update post"));
    return sqlite3_changes(c.db);
  };
  auto r = write({.fn = update, .post = &row});
  if (!r) return std::unexpected(r.error());
  return *r > 0;
}

Result<std::vector<PostRow>> Store::ChannelPosts(std::string_view channelId, std::int64_t page,
                                                 std::int64_t perPage, bool* hasNext) {
  if (hasNext) *hasNext = false;
  const auto off = offsetOf(page, perPage);
  if (!off || perPage == INT64_MAX) return std::vector<PostRow>();
  auto rd = borrowReader();
  Conn* c = rd.get();
  if (!c) return std::unexpected(rd.error());
  sqlite3_stmt* st = c->prepare(sql::kChannelPosts);
  if (!st) return std::unexpected(c->error("channel posts"));
  sql::Resetter reset{st};
  sql::bindText(st, 1, channelId);
  // One more row than asked tells whether a next page exists.
  sqlite3_bind_int64(st, 2, perPage + 1);
  sqlite3_bind_int64(st, 3, *off);
  std::vector<PostRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(sql::readPost(st));
  if (rc != SQLITE_DONE) return std::unexpected(c->error("channel posts"));
  if (out.size() > static_cast<std::size_t>(perPage)) {
    out.pop_back();
    if (hasNext) *hasNext = true;
  }
  return out;
}

Result<std::vector<ChannelRow>> Store::Channels(std::int64_t page, std::int64_t perPage) {
  const auto off = offsetOf(page, perPage);
  if (!off) return std::vector<ChannelRow>();
  auto rd = borrowReader();
  Conn* c = rd.get();
  if (!c) return std::unexpected(rd.error());
  sqlite3_stmt* st = c->prepare(sql::kChannels);
  if (!st) return std::unexpected(c->error("channels"));
  sql::Resetter reset{st};
  sqlite3_bind_int64(st, 1, perPage);
  sqlite3_bind_int64(st, 2, *off);
  std::vector<ChannelRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out.push_back(
        {sql::columnText(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)});
  if (rc != SQLITE_DONE) return std::unexpected(c->error("channels"));
  return out;
}

}  // namespace standalone
