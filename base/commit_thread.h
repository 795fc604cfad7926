// Commits on a thread of its own while writes keep coming: callers queue a job and wait for the
// word that it was committed; the thread commits everything queued as one batch, then the next,
// back to back.
//
// Beside base/group_commit.h, where whichever caller finds no commit under way commits: there
// the commits move from core to core with their callers, and each move finds the committing
// code's working set cold (for a database, its pages, cursors and log index). On one thread it
// stays in that core's caches, and a caller on an I/O thread does not hold its thread for the
// commits of others.
//
// A hand-off costs two wake-ups, though, which a lone caller would pay for nothing. So a caller
// that finds the thread asleep and nothing queued commits its job itself, and callers that come
// meanwhile queue for the thread. After a batch the thread looks for more work for `spin` before
// it sleeps: under a steady load it is then seldom asleep, and commits stay on it.
//
// A caller on a fiber with a scheduler (base/fiber.h) suspends the fiber, not its thread; the
// committing thread readies it once its batch is committed. While it waits, nothing else may
// ready it: it may be gone as soon as it runs on. Other callers block their thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/fiber.h"
#include "base/thread_annotations.h"

namespace base {

template <class Job>
class CommitThread {
 public:
  // `commit` runs with each batch, in the order the jobs were queued, one batch at a time; on
  // the committing thread, or on a lone caller's. It must not throw, nor queue jobs here itself.
  CommitThread(std::function<void(std::span<Job* const>)> commit, std::chrono::nanoseconds spin)
      : spin_(spin), commit_(std::move(commit)), thread_([this] { run(); }) {}
  ~CommitThread() { Close(); }
  CommitThread(const CommitThread&) = delete;
  CommitThread& operator=(const CommitThread&) = delete;

  // Queues `job` and returns once it was committed (its result is what `commit` left in it).
  // False, with nothing queued, once Close began.
  [[nodiscard]] bool Submit(Job& job) EXCLUDES(mu_);

  // Refuses jobs from now on; returns once every job queued before was committed.
  void Close() EXCLUDES(mu_);

 private:
  struct Waiter {
    Job* job;
    Fiber* fiber;  // null: the caller's thread waits on done_
    std::atomic<bool> done{false};
  };

  void run() EXCLUDES(mu_);
  // Commits `batch` and lets go of the lead; with mu_ released.
  void commitAndRelease(std::span<Job* const> batch) EXCLUDES(mu_);

  const std::chrono::nanoseconds spin_;
  Mutex mu_;
  std::condition_variable work_;  // the committing thread sleeps on it
  std::condition_variable done_;  // callers that are not fibers wait on it
  std::vector<Waiter*> queue_ GUARDED_BY(mu_);
  // Set whenever queue_ is not empty: what the committing thread watches while it spins.
  std::atomic<bool> queued_{false};
  bool asleep_ GUARDED_BY(mu_) = false;   // the committing thread sleeps, or is about to
  bool leading_ GUARDED_BY(mu_) = false;  // a commit is under way
  bool closing_ GUARDED_BY(mu_) = false;
  const std::function<void(std::span<Job* const>)> commit_;
  std::thread thread_;  // last: it starts once the rest is there
};

template <class Job>
bool CommitThread<Job>::Submit(Job& job) {
  Fiber* f = Fiber::Current();
  Waiter me{&job, f != nullptr && f->Scheduled() ? f : nullptr};
  bool alone = false;
  bool wake = false;
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    alone = asleep_ && !leading_ && queue_.empty();
    if (alone) {
      leading_ = true;
    } else {
      queue_.push_back(&me);
      queued_.store(true);
      // A commit under way wakes the thread when it ends; one that is awake finds this job.
      wake = !leading_ && std::exchange(asleep_, false);
    }
  }
  if (alone) {
    Job* one = &job;
    commitAndRelease(std::span<Job* const>(&one, 1));
    return true;
  }
  if (wake) work_.notify_one();
  if (me.fiber != nullptr) {
    while (!me.done.load()) me.fiber->Suspend();
  } else {
    MutexLock lock(mu_);
    while (!me.done.load()) lock.Wait(done_);
  }
  return true;
}

template <class Job>
void CommitThread<Job>::commitAndRelease(std::span<Job* const> batch) {
  commit_(batch);
  bool wake = false;
  {
    MutexLock lock(mu_);
    leading_ = false;
    // Jobs queued behind a lone caller's commit, or a close waiting for it, need the thread.
    wake = (!queue_.empty() || closing_) && std::exchange(asleep_, false);
  }
  if (wake) work_.notify_one();
}

template <class Job>
void CommitThread<Job>::Close() {
  {
    MutexLock lock(mu_);
    closing_ = true;
    asleep_ = false;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

template <class Job>
void CommitThread<Job>::run() {
  // Kept from one batch to the next, so a commit allocates nothing.
  std::vector<Waiter*> waiters;
  std::vector<Waiter*> sleepers;
  std::vector<Job*> batch;
  for (;;) {
    // More work soon is likely under load; looking for it costs less than a sleep and a wake.
    for (const auto until = std::chrono::steady_clock::now() + spin_;
         !queued_.load() && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    {
      MutexLock lock(mu_);
      for (;;) {
        if (!leading_ && !queue_.empty()) break;
        if (!leading_ && closing_) return;  // with everything queued committed
        asleep_ = true;
        lock.Wait(work_);
      }
      asleep_ = false;
      leading_ = true;
      waiters.swap(queue_);
      queued_.store(false);
    }
    for (Waiter* w : waiters) batch.push_back(w->job);
    commitAndRelease(std::span<Job* const>(batch));
    batch.clear();
    // A waiter may be gone as soon as its flag is set: nothing of it is read after.
    for (Waiter* w : waiters) {
      if (Fiber* f = w->fiber) {
        w->done.store(true);
        f->Ready();
      } else {
        sleepers.push_back(w);
      }
    }
    if (!sleepers.empty()) {
      {
        // Under the mutex, so a waiter cannot miss the word between its look and its sleep.
        MutexLock lock(mu_);
        for (Waiter* w : sleepers) w->done.store(true);
      }
      done_.notify_all();
      sleepers.clear();
    }
    waiters.clear();
  }
}

}  // namespace base
