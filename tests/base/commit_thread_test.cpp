#include "base/commit_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/base/gate.h"
#include "tests/base/one_thread.h"

namespace base {
namespace {

using namespace std::chrono_literals;

struct Job {
  int committedIn = -1;  // the commit that wrote it
  std::thread::id on;    // the thread that committed it
};

// Numbers the commits, and notes whether two ever ran at once.
struct Ledger {
  std::atomic<int> commits{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void commit(std::span<Job* const> batch) noexcept {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const int n = commits.fetch_add(1);
    for (Job* j : batch) {
      j->committedIn = n;
      j->on = std::this_thread::get_id();
    }
    inside.fetch_sub(1);
  }
};

using basetest::Gate;

// Threads writing at once, with and without the committing thread spinning between batches:
// every job is committed exactly once and its result is there when Submit returns, and commits
// never overlap, whether the thread or a lone caller ran them.
TEST(CommitThread, EveryJobCommitsOnceAndCommitsNeverOverlap) {
  for (const auto spin : {0us, 100us}) {
    Ledger ledger;
    CommitThread<Job> ct([&](std::span<Job* const> b) noexcept { ledger.commit(b); }, spin);
    constexpr int kThreads = 8;
    constexpr int kCalls = 500;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int call = 0; call < kCalls; ++call) {
          Job j;
          if (!ct.Submit(j) || j.committedIn < 0) wrong.fetch_add(1);
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << "spin " << spin.count();
    EXPECT_FALSE(ledger.overlapped.load()) << "spin " << spin.count();
    EXPECT_LE(ledger.commits.load(), kThreads * kCalls);
  }
}

// A caller who finds nobody else about commits on its own thread; whoever comes during that
// commit queues, and the committing thread commits them all together once it ended.
TEST(CommitThread, ALoneCallerCommitsItselfAndTheQueueGoesToTheThread) {
  std::promise<void> release;
  Gate gate{{}, release.get_future().share()};
  Ledger ledger;
  CommitThread<Job> ct(
      [&](std::span<Job* const> b) noexcept {
        gate.pass();
        ledger.commit(b);
      },
      0us);
  // Time for the committing thread to fall asleep: nothing tells when it did.
  std::this_thread::sleep_for(50ms);
  Job first;
  std::thread::id lone;
  std::thread leader([&] {
    lone = std::this_thread::get_id();
    ASSERT_TRUE(ct.Submit(first));
  });
  gate.entered.get_future().wait();
  constexpr int kFollowers = 6;
  std::vector<Job> jobs(kFollowers);
  std::vector<std::thread> followers;
  std::vector<std::thread::id> callers(kFollowers);
  for (int i = 0; i < kFollowers; ++i)
    followers.emplace_back([&, i] {
      callers[i] = std::this_thread::get_id();
      ASSERT_TRUE(ct.Submit(jobs[i]));
    });
  std::this_thread::sleep_for(100ms);  // time for the followers to queue
  release.set_value();
  leader.join();
  for (auto& f : followers) f.join();
  EXPECT_EQ(first.committedIn, 0);
  EXPECT_EQ(first.on, lone);
  for (int i = 0; i < kFollowers; ++i) {
    EXPECT_EQ(jobs[i].committedIn, 1) << "follower " << i << " did not share the next commit";
    EXPECT_NE(jobs[i].on, callers[i]);
    EXPECT_NE(jobs[i].on, lone);
  }
}

TEST(CommitThread, CloseWaitsForWhatIsQueuedAndRefusesTheRest) {
  std::promise<void> release;
  Gate gate{{}, release.get_future().share()};
  std::atomic<int> committed{0};
  CommitThread<Job> ct(
      [&](std::span<Job* const> b) noexcept {
        gate.pass();
        committed.fetch_add(static_cast<int>(b.size()));
      },
      0us);
  Job first;
  std::thread leader([&] { ASSERT_TRUE(ct.Submit(first)); });
  gate.entered.get_future().wait();
  Job queued;
  std::atomic<bool> queuedTaken{false};
  std::thread follower([&] { queuedTaken = ct.Submit(queued); });
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    ct.Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load()) << "Close returned during a commit";
  release.set_value();
  closer.join();
  const int atClose = committed.load();
  follower.join();
  leader.join();
  EXPECT_EQ(atClose, queuedTaken ? 2 : 1);
  Job late;
  EXPECT_FALSE(ct.Submit(late));
  EXPECT_EQ(committed.load(), atClose);
  ct.Close();  // a second close returns at once
}

// Fibers of one thread, as requests on an I/O thread: the first commits itself and gives way
// inside its commit; the others queue without holding the thread (or the first would never run
// again), and the committing thread readies each once its batch committed.
TEST(CommitThread, FibersWaitWithoutHoldingTheirThread) {
  Ledger ledger;
  CommitThread<Job> ct(
      [&](std::span<Job* const> b) noexcept {
        ledger.commit(b);
        (void)GiveWay();
      },
      0us);
  std::this_thread::sleep_for(50ms);
  basetest::OneThread t;
  constexpr int kFibers = 8;
  std::vector<Job> jobs(kFibers);
  for (int i = 0; i < kFibers; ++i) t.Spawn([&, i] { EXPECT_TRUE(ct.Submit(jobs[i])); });
  int ended = 0;
  for (int round = 0; ended < kFibers && round < 5000; ++round) {
    ended += t.Drain();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ended, kFibers);
  EXPECT_EQ(jobs[0].committedIn, 0);
  for (int i = 1; i < kFibers; ++i) EXPECT_EQ(jobs[i].committedIn, 1) << i;
  EXPECT_FALSE(ledger.overlapped.load());
}

}  // namespace
}  // namespace base
