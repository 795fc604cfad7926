// Group commit without a committing thread: callers queue their jobs, one of them (the leader)
// commits every job queued in one go, and the others wait for the word that their batch is done.
//
// THE ALGORITHM
//
// A caller queues its jobs under the mutex, all in the batch that is filling, and notes the
// batch's number. If no leader is at work, it becomes the leader: it takes the whole queue as
// one batch, numbers the next batch, lets go of the mutex and commits the batch with the
// caller's function. It then marks each waiter of the batch done, looks under the mutex whether
// more queued meanwhile, and either commits that too (up to `leadRounds` batches in a row) or
// hands the lead on. An uncontended job thus costs no hand-off between threads, and contended
// ones share one commit.
//
// A caller that finds a leader at work waits: for its batch to be marked done (the leader
// committed it), or for the lead to fall free: it then takes the mutex again and leads, unless
// a caller quicker to the mutex took the lead and committed its batch meanwhile.
//
// At most two batches are open at any time, the one being committed and the one filling, so
// two wake words suffice: the waiters of a batch sleep on the word of its number's parity. The
// leader changes a word, and wakes its sleepers, when that batch was committed or when the
// lead is free for it; a commit thus wakes its own waiters only, all with one call, and none
// of them needs the mutex to learn that it is done.
//
// Sleeping is the futex itself, not std::atomic::wait: that spins and yields first, which under
// a steady load of commits costs more than the wait it saves. Each word has a count of its
// sleepers, so a leader whose waiters are all awake makes no system call. A waiter counts
// itself, then reads the word, then checks its condition, and sleeps only while the word still
// reads the same; the leader changes the word, then reads the count. Whichever order the two
// meet in, the waiter either sees the change or is woken by it.
//
// When commits are short, a waiter may instead spin for about the commit under way and its own
// (at most `maxSpinners` at once, so the leader keeps a core): it then answers sooner, and the
// leader saves the wake-up call. The commit time is a running average kept by the leaders, so
// one slow commit does not stop the spinning for long.
//
// A waiter on a fiber with a scheduler (base/fiber.h) must not block its thread: the leader may
// be another fiber of that thread. It suspends instead, and the leader readies every such fiber
// each time it looked at the queue after a commit; each then checks its condition again.
//
// A job may also be posted: queued without its caller waiting, when a leader is at work. A
// leader never hands the lead on while only posted jobs are queued (nobody would come to lead
// them), so it commits them before it returns; with no leader at work, a post leads as a
// submit does.
//
// `Close` refuses new jobs and returns once the last queued one was committed.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/fiber.h"
#include "base/thread_annotations.h"

namespace base {

struct GroupCommitOptions {
  // How many batches in a row one leader commits before it hands the lead on: the bound on how
  // long the leader's own caller waits for its answer.
  int leadRounds = 1;
  // Waiters spin, rather than sleep, while commits take less than this on average; 0 never.
  std::chrono::nanoseconds spinBelow{0};
  unsigned maxSpinners = 1;
};

template <class Job>
class GroupCommit {
 public:
  explicit GroupCommit(GroupCommitOptions options = {}) : options_(options) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues `jobs`, all in one batch, and returns once a commit of that batch ended: `commit`
  // called with the batch (a std::span<Job* const>, in the order the jobs were queued) by
  // whichever caller leads it, perhaps this one. The jobs' results are what `commit` left in
  // them. `commit` must not throw: a leader that never came back would stall every caller.
  // False, with nothing queued, once Close began.
  template <class Commit>
  [[nodiscard]] bool Submit(std::span<Job> jobs, Commit&& commit) EXCLUDES(mu_);
  template <class Commit>
  [[nodiscard]] bool Submit(Job& job, Commit&& commit) EXCLUDES(mu_) {
    return Submit(std::span<Job>(&job, 1), commit);
  }

  // Queues `job` (moved into the queue) and returns at once when a leader is at work: that
  // leader, or one after it, commits it in a later batch, with whatever `commit` function it
  // was given, and its result is dropped. With none at work, commits it as Submit does before it
  // returns. False, with nothing queued, once Close began.
  template <class Commit>
  [[nodiscard]] bool Post(Job job, Commit&& commit) EXCLUDES(mu_);

  // Refuses jobs from now on; returns once every job queued before was committed.
  void Close() EXCLUDES(mu_);

 private:
  // One caller's jobs, on its stack; gone as soon as `done` is seen set.
  struct Waiter {
    std::span<Job> jobs;
    std::atomic<bool> done{false};
    bool posted = false;  // a Posted, which the leader deletes once committed
  };
  struct Posted : Waiter {
    explicit Posted(Job j) : job(std::move(j)) {
      this->jobs = std::span<Job>(&job, 1);
      this->posted = true;
    }
    Job job;
  };
  struct alignas(64) Wake {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};
  };
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);

  // Waits while a leader is at work; true once `me` is done, false when the lead is free.
  bool await(Waiter& me, Wake& mine);
  static void wake(Wake& w);

  const GroupCommitOptions options_;
  Mutex mu_;
  std::condition_variable idle_;  // Close waits on it for the last batch
  std::vector<Waiter*> queue_ GUARDED_BY(mu_);
  std::size_t postedQueued_ GUARDED_BY(mu_) = 0;  // of queue_, the posted ones
  std::uint32_t filling_ GUARDED_BY(mu_) = 0;     // the number of the batch queue_ holds
  bool closing_ GUARDED_BY(mu_) = false;
  // Changed under mu_; read without it by waiters.
  std::atomic<bool> leading_{false};
  Wake wake_[2];
  alignas(64) std::atomic<std::int64_t> commitNs_{0};
  std::atomic<unsigned> spinners_{0};
  // The leader's alone, kept from one batch to the next so a commit allocates nothing: the
  // batch's waiters (swapped with queue_, which thus keeps a capacity too) and its jobs.
  std::vector<Waiter*> leaderWaiters_;
  std::vector<Job*> leaderBatch_;
  // Fibers of waiters, suspended until the leader next looked at the queue.
  std::vector<Fiber*> parked_ GUARDED_BY(mu_);
};

namespace group_commit_detail {

inline void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

inline void futexWakeAll(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

// Tells the core that this thread spins, so it yields the pipeline to its sibling.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace group_commit_detail

template <class Job>
template <class Commit>
bool GroupCommit<Job>::Submit(std::span<Job> jobs, Commit&& commit) {
  static_assert(std::is_nothrow_invocable_v<Commit&, std::span<Job* const>>,
                "a commit function must be noexcept");
  Waiter me{jobs};
  MutexLock lock(mu_);
  if (closing_) return false;
  queue_.push_back(&me);
  Wake& mine = wake_[filling_ & 1];
  while (leading_.load()) {
    if (Fiber* f = Fiber::Current(); f != nullptr && f->Scheduled()) {
      // The leader may be another fiber of this thread, suspended in its commit: this one is
      // readied, exactly once, when the leader next looks at the queue.
      parked_.push_back(f);
      lock.Unlock();
      f->Suspend();
      lock.Lock();
      if (me.done.load()) return true;
      continue;
    }
    lock.Unlock();
    if (await(me, mine)) return true;
    lock.Lock();
    // Another caller may have taken the free lead and committed this batch meanwhile; one
    // that has not still holds the lead, or left these jobs in the queue.
    if (me.done.load()) return true;
  }
  // No leader at work: this caller leads.
  leading_.store(true);
  std::vector<Waiter*>& waiters = leaderWaiters_;
  std::vector<Job*>& batch = leaderBatch_;
  for (int round = 1;; ++round) {
    waiters.swap(queue_);
    postedQueued_ = 0;
    Wake& committing = wake_[filling_ & 1];
    ++filling_;
    lock.Unlock();
    for (Waiter* w : waiters)
      for (Job& j : w->jobs) batch.push_back(&j);
    const auto began = std::chrono::steady_clock::now();
    commit(std::span<Job* const>(batch));
    const std::int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now() - began)
                                  .count();
    commitNs_.store((commitNs_.load(std::memory_order_relaxed) * 7 + took) / 8,
                    std::memory_order_relaxed);
    // A waiter may be gone as soon as its flag is set: nothing of it is touched after.
    batch.clear();
    for (Waiter* w : waiters) {
      if (w->posted) {
        delete static_cast<Posted*>(w);
      } else {
        w->done.store(true);
      }
    }
    waiters.clear();
    lock.Lock();
    const bool more = !queue_.empty();
    // Posted jobs alone have no caller who would wake to lead them.
    const bool onlyPosted = more && postedQueued_ == queue_.size();
    const bool handOver = !more || (round >= options_.leadRounds && !onlyPosted);
    if (handOver) leading_.store(false);
    if (!more && closing_) idle_.notify_all();
    Wake& next = wake_[filling_ & 1];
    // Its own copy: once the lead is handed over, the next leader uses the members.
    std::vector<Fiber*> parked;
    parked.swap(parked_);
    lock.Unlock();
    // Outside the mutex, so the waiters woken here do not queue up on it.
    wake(committing);
    // Each looks again whether its batch is done or the lead free, and parks again if not.
    for (Fiber* f : parked) f->Ready();
    if (handOver) {
      // Whoever of the next batch wakes first leads it.
      if (more) wake(next);
      return true;
    }
    lock.Lock();
  }
}

template <class Job>
template <class Commit>
bool GroupCommit<Job>::Post(Job job, Commit&& commit) {
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    if (leading_.load()) {
      queue_.push_back(new Posted(std::move(job)));
      ++postedQueued_;
      return true;
    }
  }
  // No leader at work: this caller commits it, leading or (if one came meanwhile) waiting.
  return Submit(job, commit);
}

template <class Job>
bool GroupCommit<Job>::await(Waiter& me, Wake& mine) {
  using namespace std::chrono;
  const std::int64_t commitNs = commitNs_.load(std::memory_order_relaxed);
  if (commitNs < options_.spinBelow.count()) {
    if (spinners_.fetch_add(1) < options_.maxSpinners) {
      // For the commit under way and the one that follows it, with a little to spare.
      const auto until = steady_clock::now() + nanoseconds(3 * commitNs + 2000);
      // The clock is read once every few pauses: read at every one, it took more of the
      // spinning than the pauses did.
      for (unsigned n = 1; !me.done.load() && leading_.load(); ++n) {
        group_commit_detail::cpuRelax();
        if (n % 16 == 0 && steady_clock::now() >= until) break;
      }
    }
    spinners_.fetch_sub(1);
    if (me.done.load()) return true;
    if (!leading_.load()) return false;
  }
  // The count first, then the word (see the algorithm above).
  mine.sleepers.fetch_add(1);
  const std::uint32_t seen = mine.word.load();
  if (!me.done.load() && leading_.load()) group_commit_detail::futexWait(mine.word, seen);
  mine.sleepers.fetch_sub(1);
  return me.done.load();
}

template <class Job>
void GroupCommit<Job>::wake(Wake& w) {
  w.word.fetch_add(1);
  if (w.sleepers.load() > 0) group_commit_detail::futexWakeAll(w.word);
}

template <class Job>
void GroupCommit<Job>::Close() {
  MutexLock lock(mu_);
  closing_ = true;
  while (leading_.load() || !queue_.empty()) lock.Wait(idle_);
}

}  // namespace base
