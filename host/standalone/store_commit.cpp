// The store's writes: every write runs in the next group transaction on the one writer
// connection, committed by the store's committing thread, or by a lone writer itself
// (base/commit_thread.h).
#include <sqlite3.h>

#include <utility>

#include "host/standalone/store_sql.h"

namespace standalone {

std::expected<int, std::string> Store::write(Job job) {
  // A caller on a fiber is suspended until its batch committed, not its thread.
  if (!commits_.Submit(job)) return std::unexpected(std::string("store closed"));
  return std::move(job.result);
}

void Store::commitBatch(std::span<Job* const> batch) {
  Conn& c = *writer_;
  checkpointIfLong(c);
  std::string failed;
  if (!c.step(sql::kBegin)) failed = c.error("begin");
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
  if (failed.empty() && !c.step(sql::kCommit)) {
    failed = c.error("commit");
    c.step(sql::kRollback);
  }
  // A failed transaction stored none of the batch.
  if (!failed.empty()) {
    for (Job* job : batch) job->result = std::unexpected(failed);
    return;
  }
  {
    // Apart from the entries' lock, which every read of an entry takes; the leader commits one
    // batch at a time, so posts are cached in commit order too.
    base::MutexLock lock(postsMu_);
    for (Job* job : batch)
      if (job->post && job->result && *job->result > 0) cachePost(*job->post, job->postInserted);
  }
  base::WriterLock lock(cacheMu_);
  for (Job* job : batch) {
    if (!job->result || !job->key || (job->onlyIfChanged && *job->result == 0)) continue;
    if (job->value.empty()) {
      cacheErase(*job->key);
    } else {
      cacheWrite(*job->key, std::string(job->value));
    }
  }
}

}  // namespace standalone
