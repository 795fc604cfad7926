// The store's checkpoints: copying the write-ahead log back into the database file, on a thread
// of its own, and by the writer between two batches when the log grew long.
#include <sqlite3.h>

#include <chrono>

#include "host/standalone/store_sql.h"

namespace standalone {

namespace {

// A WAL this long (pages of 4 KiB) is checkpointed by the writer itself.
constexpr int kWalLongPages = 4000;

}  // namespace

void Store::startCheckpoints() {
  sqlite3_wal_hook(writer_->db, &Store::onWalCommit, this);
  ckptThread_ = std::thread([this] { checkpointLoop(); });
}

void Store::stopCheckpoints() {
  {
    base::MutexLock lock(ckptMu_);
    ckptStop_ = true;
  }
  ckptCv_.notify_all();
  if (ckptThread_.joinable()) ckptThread_.join();
  checkpointer_.reset();
}

int Store::onWalCommit(void* self, sqlite3*, const char*, int pages) {
  auto* s = static_cast<Store*>(self);
  if (pages >= kWalLongPages) s->walLong_.store(true, std::memory_order_relaxed);
  // SQLite's own default threshold, but acted on elsewhere.
  if (pages >= 1000) {
    {
      base::MutexLock lock(s->ckptMu_);
      s->ckptWanted_ = true;
    }
    s->ckptCv_.notify_one();
  }
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  base::MutexLock lock(ckptMu_);
  for (;;) {
    // Wanted, or a second passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ckptStop_ && !ckptWanted_ && lock.WaitUntil(ckptCv_, until)) {
    }
    if (ckptStop_) return;
    ckptWanted_ = false;
    lock.Unlock();
    // PASSIVE never blocks the writer or the readers; what it cannot copy now waits for the
    // next round.
    sqlite3_wal_checkpoint_v2(checkpointer_->db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
    lock.Lock();
  }
}

void Store::checkpointIfLong(Conn& c) {
  // The WAL starts over from its beginning only when a write begins with all of it copied back,
  // which under steady writes the checkpoint thread never sees: it would grow without end, and
  // every commit would extend the file. Between two batches no frame can be added, so a
  // checkpoint here copies the little the thread has not, and the write that follows restarts
  // the WAL.
  if (walLong_.exchange(false, std::memory_order_relaxed))
    sqlite3_wal_checkpoint_v2(c.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace standalone
