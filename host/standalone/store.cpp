#include "host/standalone/store.h"

#include <atomic>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <utility>

namespace standalone {

struct Store::Conn {
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> stmts;  // keyed by the SQL literal's address

  ~Conn() {
    for (auto& [sql, st] : stmts) sqlite3_finalize(st);
    if (db) sqlite3_close_v2(db);
  }

  std::string error(std::string_view what) const {
    std::string s(what);
    s += ": ";
    s += db ? sqlite3_errmsg(db) : "database closed";
    return s;
  }

  // A cached statement, reset and with its bindings cleared; nullptr on failure.
  sqlite3_stmt* prepare(const char* sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      return nullptr;
    stmts.emplace(sql, st);
    return st;
  }

  // Runs a cached statement that takes no bindings, such as BEGIN, without parsing it again.
  bool step(const char* sql) {
    sqlite3_stmt* st = prepare(sql);
    if (!st) return false;
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }

  bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
};

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS posts (
  id TEXT PRIMARY KEY,
  create_at INTEGER NOT NULL,
  update_at INTEGER NOT NULL,
  edit_at INTEGER NOT NULL DEFAULT 0,
  user_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  root_id TEXT NOT NULL,
  message TEXT NOT NULL,
  type TEXT NOT NULL,
  props TEXT NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS posts_by_channel ON posts (channel_id, create_at, id);
)sql";

constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kKVSet =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2";
constexpr const char* kKVGet = "SELECT value FROM kv WHERE key = ?1";
// Bytes of values kept in memory: room for the live sessions many times over.
constexpr std::size_t kCacheBudget = 4u << 20;
constexpr const char* kKVDelete = "DELETE FROM kv WHERE key = ?1";
constexpr const char* kPostInsert =
    "INSERT INTO posts (id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, "
    "type, props) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kPostColumns =
    "SELECT id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, type, props "
    "FROM posts WHERE id = ?1";
constexpr const char* kPostUpdate =
    "UPDATE posts SET edit_at = CASE WHEN message <> ?2 THEN ?4 ELSE edit_at END, message = ?2, "
    "props = ?3, update_at = max(?4, update_at + 1) WHERE id = ?1";
constexpr const char* kChannelPosts =
    "SELECT id, create_at, update_at, edit_at, user_id, channel_id, root_id, message, type, props "
    "FROM posts WHERE channel_id = ?1 ORDER BY create_at DESC, id DESC LIMIT ?2 OFFSET ?3";
constexpr const char* kChannels =
    "SELECT channel_id, count(*), max(create_at) FROM posts GROUP BY channel_id "
    "ORDER BY channel_id LIMIT ?1 OFFSET ?2";

// Resets a statement when the scope ends, so a reader never keeps a read transaction open.
struct Resetter {
  sqlite3_stmt* st;
  ~Resetter() {
    if (st) sqlite3_reset(st);
  }
};

void bindText(sqlite3_stmt* st, int i, std::string_view v) {
  // SQLITE_TRANSIENT: the statement may outlive the caller's buffer.
  sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// Valid until the statement steps or resets.
std::string_view columnView(sqlite3_stmt* st, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  const int n = sqlite3_column_bytes(st, i);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

PostRow readPost(sqlite3_stmt* st) {
  PostRow r;
  r.Id = columnText(st, 0);
  r.CreateAt = sqlite3_column_int64(st, 1);
  r.UpdateAt = sqlite3_column_int64(st, 2);
  r.EditAt = sqlite3_column_int64(st, 3);
  r.UserId = columnText(st, 4);
  r.ChannelId = columnText(st, 5);
  r.RootId = columnText(st, 6);
  r.Message = columnText(st, 7);
  r.Type = columnText(st, 8);
  r.Props = columnText(st, 9);
  return r;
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

// A WAL this long (pages of 4 KiB) is checkpointed by the writer itself.
constexpr int kWalLongPages = 4000;

// How many batches in a row one caller commits before it hands the lead on.
constexpr int kLeadRounds = 8;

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
      // Waiters spin through commits shorter than 40 µs, at most half the cores at once: the
      // others stay for the leader and for whatever else runs.
      commits_({.leadRounds = kLeadRounds,
                .spinBelow = std::chrono::microseconds(40),
                .maxSpinners = std::max(1u, std::thread::hardware_concurrency() / 2)}) {}

std::expected<std::unique_ptr<Store::Conn>, std::string> Store::openConn(bool writer,
                                                                         bool queryOnly) {
  auto c = std::make_unique<Conn>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (writer ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr) != SQLITE_OK)
    return std::unexpected(c->error("open " + path_));
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, 10000);
  if (writer) {
    // NORMAL keeps every committed transaction across a crash of the process (the WAL is written
    // before COMMIT returns); only a power loss may drop the last ones.
    if (!c->exec("PRAGMA journal_mode=WAL") || !c->exec("PRAGMA synchronous=NORMAL") ||
        !c->exec("PRAGMA wal_autocheckpoint=0") || !c->exec(kSchema))
      return std::unexpected(c->error("prepare database " + path_));
    // SQLite opens a file it may not write read-only without a word, and a folder that is not
    // writable shows only at the first commit; one real commit now tells before anything is
    // served.
    if (sqlite3_db_readonly(c->db, "main") == 1)
      return std::unexpected("the store cannot be written: " + path_ + " is read-only");
    if (!c->exec("BEGIN IMMEDIATE; PRAGMA user_version = 1; COMMIT"))
      return std::unexpected(c->error("the store cannot be written: " + path_));
  } else if (queryOnly && !c->exec("PRAGMA query_only=1")) {
    return std::unexpected(c->error("open reader"));
  }
  return c;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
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
  sqlite3_wal_hook(s->writer_->db, &Store::onWalCommit, s.get());
  s->ckptThread_ = std::thread([p = s.get()] { p->checkpointLoop(); });
  return s;
}

Status Store::loadCache() {
  Conn& c = *checkpointer_;
  // Keys only: a value is read when it is first asked for.
  sqlite3_stmt* st = c.prepare("SELECT key FROM kv");
  if (!st) return std::unexpected(c.error("load kv"));
  Resetter reset{st};
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) kv_.get(columnText(st, 0));
  if (rc != SQLITE_DONE) return std::unexpected(c.error("load kv"));
  return {};
}

int Store::onWalCommit(void* self, sqlite3*, const char*, int pages) {
  auto* s = static_cast<Store*>(self);
  if (pages >= kWalLongPages) s->walLong_.store(true, std::memory_order_relaxed);
  // SQLite's own default threshold, but acted on elsewhere.
  if (pages >= 1000) {
    {
      std::lock_guard lock(s->ckptMu_);
      s->ckptWanted_ = true;
    }
    s->ckptCv_.notify_one();
  }
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  std::unique_lock lock(ckptMu_);
  for (;;) {
    ckptCv_.wait_for(lock, std::chrono::seconds(1), [&] { return ckptStop_ || ckptWanted_; });
    if (ckptStop_) return;
    ckptWanted_ = false;
    lock.unlock();
    // PASSIVE never blocks the writer or the readers; what it cannot copy now waits for the
    // next round.
    sqlite3_wal_checkpoint_v2(checkpointer_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
    lock.lock();
  }
}

Store::~Store() {
  Close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Store::Close() {
  // Writes already queued still land.
  commits_.Close();
  {
    std::lock_guard lock(ckptMu_);
    ckptStop_ = true;
  }
  ckptCv_.notify_all();
  if (ckptThread_.joinable()) ckptThread_.join();
  checkpointer_.reset();
  {
    std::lock_guard lock(readersMu_);
    closed_ = true;
    idleReaders_.clear();
  }
  // The writer closes last, so SQLite checkpoints the WAL into the main file and removes it.
  std::unique_lock lock(cacheMu_);
  writer_.reset();
  kv_.clear();
  cachedBytes_ = 0;
}

void Store::commitBatch(std::span<Job* const> batch) {
  Conn& c = *writer_;
  // The WAL starts over from its beginning only when a write begins with all of it copied back,
  // which under steady writes the checkpoint thread never sees: it would grow without end, and
  // every commit would extend the file. Between two batches no frame can be added, so a
  // checkpoint here copies the little the thread has not, and the write below restarts the WAL.
  if (walLong_.exchange(false, std::memory_order_relaxed))
    sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  std::string failed;
  if (!c.step(kBegin)) failed = c.error("begin");
  if (failed.empty()) {
    for (Job* job : batch) {
      job->result = job->fn(c);
      // An I/O error rolls the whole transaction back; those before it are lost with it.
      if (sqlite3_get_autocommit(c.db)) {
        failed = c.error("write");
        break;
      }
    }
  }
  if (failed.empty() && !c.step(kCommit)) {
    failed = c.error("commit");
    c.step(kRollback);
  }
  // A failed transaction stored none of the batch.
  if (!failed.empty()) {
    for (Job* job : batch) job->result = std::unexpected(failed);
    return;
  }
  std::unique_lock lock(cacheMu_);
  for (Job* job : batch)
    if (job->result && job->after && (!job->afterOnlyIfChanged || *job->result != 0)) job->after();
}

std::expected<int, std::string> Store::write(
    std::function<std::expected<int, std::string>(Conn&)> fn, std::function<void()> after,
    bool afterOnlyIfChanged) {
  // An uncontended write commits on its caller's thread; contended ones share a transaction.
  Job job{std::move(fn), std::move(after), afterOnlyIfChanged};
  if (!commits_.Submit(job, [this](std::span<Job* const> batch) noexcept { commitBatch(batch); }))
    return std::unexpected(std::string("store closed"));
  return std::move(job.result);
}

Store::Reader Store::borrowReader() {
  {
    std::lock_guard lock(readersMu_);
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
  std::lock_guard lock(readersMu_);
  if (!closed_) idleReaders_.push_back(std::move(c));
}

Status Store::KVSet(std::string_view key, std::string_view value) {
  if (value.empty()) return KVDelete(key);
  if (!fits(key) || !fits(value)) return std::unexpected(Error("kv set: value too large"));
  // One reference to capture keeps both functions small enough to be held without an allocation.
  struct {
    std::string k, v;
  } e{std::string(key), std::string(value)};
  auto r = write(
      [&e](Conn& c) -> std::expected<int, std::string> {
        sqlite3_stmt* st = c.prepare(kKVSet);
        if (!st) return std::unexpected(c.error("kv set"));
        bindText(st, 1, e.k);
        bindBlob(st, 2, e.v);
        if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("kv set"));
        return sqlite3_changes(c.db);
      },
      // After the commit: the statement is done with both.
      [this, &e] { cacheWrite(e.k, std::move(e.v)); });
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Store::KVDelete(std::string_view key) {
  if (!fits(key)) return {};  // never stored
  std::string k(key);
  auto r = write(
      [&k](Conn& c) -> std::expected<int, std::string> {
        sqlite3_stmt* st = c.prepare(kKVDelete);
        if (!st) return std::unexpected(c.error("kv delete"));
        bindText(st, 1, k);
        if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("kv delete"));
        return sqlite3_changes(c.db);
      },
      [this, &k] { cacheErase(k); });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<bool> Store::KVCompareAndSet(std::string_view key, std::optional<std::string_view> oldValue,
                                    std::string_view newValue) {
  if (oldValue && oldValue->empty()) oldValue.reset();
  if (!fits(key) || !fits(newValue) || (oldValue && !fits(*oldValue)))
    return std::unexpected(Error("kv compare and set: value too large"));
  // Both functions run while this call waits for them, so they read the caller's texts in place;
  // one reference to capture keeps them small enough to be held without an allocation.
  const std::string owned(key);
  struct {
    const std::string& k;
    std::string_view v;
    std::optional<std::string_view> want;
  } e{owned, newValue, oldValue};
  // The comparison reads through the writer, inside the group transaction, so it sees the
  // writes queued before it in the same batch; the cache learns of the change only at commit.
  auto r = write(
      [&e](Conn& c) -> std::expected<int, std::string> {
        const auto& [k, v, want] = e;
        bool matches = false;
        {
          sqlite3_stmt* get = c.prepare(kKVGet);
          if (!get) return std::unexpected(c.error("kv compare and set"));
          // Reset before the write below, so no read cursor stays open on the table it changes.
          Resetter reset{get};
          bindText(get, 1, k);
          const int rc = sqlite3_step(get);
          if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return std::unexpected(c.error("kv compare and set"));
          matches = rc == SQLITE_ROW ? want && columnView(get, 0) == *want : !want;
        }
        if (!matches) return 0;
        sqlite3_stmt* st = c.prepare(v.empty() ? kKVDelete : kKVSet);
        if (!st) return std::unexpected(c.error("kv compare and set"));
        bindText(st, 1, k);
        if (!v.empty()) bindBlob(st, 2, v);
        if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("kv compare and set"));
        return 1;
      },
      [this, &e] {
        if (e.v.empty()) {
          cacheErase(e.k);
        } else {
          cacheWrite(e.k, std::string(e.v));
        }
      },
      /*afterOnlyIfChanged=*/true);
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
    std::shared_lock lock(cacheMu_);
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
    sqlite3_stmt* st = c->prepare(kKVGet);
    if (!st) return std::unexpected(c->error("kv get"));
    Resetter reset{st};
    bindText(st, 1, key);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      out = columnText(st, 0);
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(c->error("kv get"));
    }
  }
  return out;
}

Result<std::vector<std::string>> Store::KVList(std::int64_t page, std::int64_t perPage) {
  if (page < 0 || perPage <= 0)
    return std::unexpected(std::string("kv list: page must not be negative, per page positive"));
  std::shared_lock lock(cacheMu_);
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
  auto r = write([&row](Conn& c) -> std::expected<int, std::string> {
    sqlite3_stmt* st = c.prepare(kPostInsert);
    if (!st) return std::unexpected(c.error("create post"));
    bindText(st, 1, row.Id);
    sqlite3_bind_int64(st, 2, row.CreateAt);
    sqlite3_bind_int64(st, 3, row.UpdateAt);
    sqlite3_bind_int64(st, 4, row.EditAt);
    bindText(st, 5, row.UserId);
    bindText(st, 6, row.ChannelId);
    bindText(st, 7, row.RootId);
    bindText(st, 8, row.Message);
    bindText(st, 9, row.Type);
    bindText(st, 10, row.Props);
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("create post"));
    return 1;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::optional<PostRow>> Store::GetPost(std::string_view id) {
  auto rd = borrowReader();
  Conn* c = rd.get();
  if (!c) return std::unexpected(rd.error());
  sqlite3_stmt* st = c->prepare(kPostColumns);
  if (!st) return std::unexpected(c->error("get post"));
  Resetter reset{st};
  bindText(st, 1, id);
  const int rc = sqlite3_step(st);
  std::optional<PostRow> out;
  if (rc == SQLITE_ROW) {
    out = readPost(st);
  } else if (rc != SQLITE_DONE) {
    return std::unexpected(c->error("get post"));
  }
  return out;
}

Result<bool> Store::UpdatePost(const PostRow& row) {
  if (!fits(row.Message) || !fits(row.Props))
    return std::unexpected(std::string("update post: post too large"));
  auto r = write([&row](Conn& c) -> std::expected<int, std::string> {
    sqlite3_stmt* st = c.prepare(kPostUpdate);
    if (!st) return std::unexpected(c.error("update post"));
    bindText(st, 1, row.Id);
    bindText(st, 2, row.Message);
    bindText(st, 3, row.Props);
    sqlite3_bind_int64(st, 4, row.UpdateAt);
    if (sqlite3_step(st) != SQLITE_DONE) return std::unexpected(c.error("update post"));
    return sqlite3_changes(c.db);
  });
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
  sqlite3_stmt* st = c->prepare(kChannelPosts);
  if (!st) return std::unexpected(c->error("channel posts"));
  Resetter reset{st};
  bindText(st, 1, channelId);
  // One more row than asked tells whether a next page exists.
  sqlite3_bind_int64(st, 2, perPage + 1);
  sqlite3_bind_int64(st, 3, *off);
  std::vector<PostRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.push_back(readPost(st));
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
  sqlite3_stmt* st = c->prepare(kChannels);
  if (!st) return std::unexpected(c->error("channels"));
  Resetter reset{st};
  sqlite3_bind_int64(st, 1, perPage);
  sqlite3_bind_int64(st, 2, *off);
  std::vector<ChannelRow> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    out.push_back({columnText(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)});
  if (rc != SQLITE_DONE) return std::unexpected(c->error("channels"));
  return out;
}

}  // namespace standalone
