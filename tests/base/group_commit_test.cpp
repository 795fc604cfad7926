#include "base/group_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/gate.h"

namespace base {
namespace {

struct Job {
  int caller = 0;        // which thread queued it
  int seq = 0;           // its place among that thread's jobs
  int committedIn = -1;  // the commit that wrote it, set by the commit function
};

// What the commit functions saw, checked once the threads are done.
struct Ledger {
  std::atomic<int> commits{0};
  std::atomic<int> inside{0};  // commits under way at once
  std::atomic<bool> overlapped{false};
  std::atomic<bool> leaderWithoutOwnJob{false};
  std::atomic<bool> leaderTooLong{false};
  std::atomic<bool> outOfOrder{false};
};

// Per thread: which caller it is and how many batches it committed during its current Submit.
thread_local int tCaller = -1;
thread_local int tRounds = 0;

struct Case {
  const char* name;
  GroupCommitOptions options;
};

class GroupCommitUnderLoad : public ::testing::TestWithParam<Case> {};

// Many callers at once, some queueing several jobs in one call: every job is committed exactly
// once and its result is there when Submit returns; commits never overlap; a Submit's jobs are
// one run in one batch, in order; a leader's first batch holds its own jobs, and it leads no more
// batches in a row than allowed.
TEST_P(GroupCommitUnderLoad, EveryJobCommitsOnceInOrderAndLeadersKeepTheirBound) {
  const GroupCommitOptions options = GetParam().options;
  GroupCommit<Job> gc(options);
  Ledger ledger;
  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  auto commit = [&](std::span<Job* const> batch) noexcept {
    if (ledger.inside.fetch_add(1) != 0) ledger.overlapped = true;
    const int n = ledger.commits.fetch_add(1);
    if (++tRounds == 1) {
      bool own = false;
      for (const Job* j : batch) own = own || j->caller == tCaller;
      if (!own) ledger.leaderWithoutOwnJob = true;
    }
    if (tRounds > options.leadRounds) ledger.leaderTooLong = true;
    for (Job* j : batch) j->committedIn = n;
    // A call's later jobs follow its first, in the order it gave them.
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i]->seq > 0 && (i == 0 || batch[i - 1]->caller != batch[i]->caller ||
                                batch[i - 1]->seq != batch[i]->seq - 1))
        ledger.outOfOrder = true;
    ledger.inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tCaller = t;
      for (int call = 0; call < kCalls; ++call) {
        // Every fourth call queues three jobs at once.
        std::vector<Job> jobs(call % 4 == 0 ? 3 : 1);
        for (std::size_t i = 0; i < jobs.size(); ++i) jobs[i] = Job{t, static_cast<int>(i), -1};
        tRounds = 0;
        if (!gc.Submit(std::span<Job>(jobs), commit)) wrong.fetch_add(1);
        for (const Job& j : jobs)
          if (j.committedIn < 0 || j.committedIn != jobs[0].committedIn) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "a job left uncommitted, or split over commits";
  EXPECT_FALSE(ledger.overlapped.load());
  EXPECT_FALSE(ledger.leaderWithoutOwnJob.load());
  EXPECT_FALSE(ledger.leaderTooLong.load());
  EXPECT_FALSE(ledger.outOfOrder.load());
}

INSTANTIATE_TEST_SUITE_P(
    Options, GroupCommitUnderLoad,
    ::testing::Values(Case{"OneRoundSleeping", {1, std::chrono::nanoseconds(0), 1}},
                      Case{"EightRoundsSleeping", {8, std::chrono::nanoseconds(0), 1}},
                      Case{"EightRoundsSpinning", {8, std::chrono::milliseconds(1), 2}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

using basetest::Gate;

TEST(GroupCommit, JobsQueuedDuringACommitShareTheNextOne) {
  GroupCommit<Job> gc;
  std::promise<void> release;
  Gate gate{{}, release.get_future().share()};
  std::atomic<int> commits{0};
  auto commit = [&](std::span<Job* const> batch) noexcept {
    gate.pass();
    const int n = commits.fetch_add(1);
    for (Job* j : batch) j->committedIn = n;
  };
  Job first;
  std::thread leader([&] { ASSERT_TRUE(gc.Submit(first, commit)); });
  gate.entered.get_future().wait();
  constexpr int kFollowers = 6;
  std::vector<Job> jobs(kFollowers);
  std::vector<std::thread> followers;
  for (int i = 0; i < kFollowers; ++i)
    followers.emplace_back([&, i] { ASSERT_TRUE(gc.Submit(jobs[i], commit)); });
  // No observable tells that a follower has queued; the pause only gives them time to. A late
  // one makes a commit of its own, which the bound below allows for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set_value();
  leader.join();
  for (auto& f : followers) f.join();
  EXPECT_EQ(first.committedIn, 0);
  for (const Job& j : jobs) EXPECT_GT(j.committedIn, 0);
  EXPECT_LT(commits.load(), 1 + kFollowers) << "the followers' jobs never shared a commit";
}

TEST(GroupCommit, CloseWaitsForWhatIsQueuedAndRefusesTheRest) {
  GroupCommit<Job> gc;
  std::promise<void> release;
  Gate gate{{}, release.get_future().share()};
  std::atomic<int> committed{0};
  auto commit = [&](std::span<Job* const> batch) noexcept {
    gate.pass();
    committed.fetch_add(static_cast<int>(batch.size()));
  };
  Job first;
  std::thread leader([&] { ASSERT_TRUE(gc.Submit(first, commit)); });
  gate.entered.get_future().wait();
  Job queued;
  std::atomic<bool> queuedTaken{false};
  std::thread follower([&] { queuedTaken = gc.Submit(queued, commit); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gc.Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "Close returned during a commit";
  release.set_value();
  closer.join();
  // Whatever was taken before the close is committed by the time it returns.
  const int atClose = committed.load();
  follower.join();
  leader.join();
  EXPECT_EQ(atClose, queuedTaken ? 2 : 1);
  Job late;
  bool ran = false;
  EXPECT_FALSE(gc.Submit(late, [&](std::span<Job* const>) noexcept { ran = true; }));
  EXPECT_FALSE(ran);
  gc.Close();  // a second close returns at once
}

// A post finds the lead taken and returns at once; the leader commits it before its own submit
// returns, even when it may lead one batch only and nobody else comes.
TEST(GroupCommit, APostQueuedBehindALeaderIsCommittedByIt) {
  GroupCommit<Job> gc({.leadRounds = 1});
  std::promise<void> release;
  Gate gate{{}, release.get_future().share()};
  std::vector<int> seen;  // the callers of every job committed, one commit at a time
  auto commit = [&](std::span<Job* const> batch) noexcept {
    gate.pass();
    for (const Job* j : batch) seen.push_back(j->caller);
  };
  Job first{1};
  std::thread leader([&] { ASSERT_TRUE(gc.Submit(first, commit)); });
  gate.entered.get_future().wait();
  EXPECT_TRUE(gc.Post(Job{2}, commit));  // returns with the leader still held
  EXPECT_TRUE(gc.Post(Job{3}, commit));
  release.set_value();
  leader.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(GroupCommit, APostWithNoLeaderCommitsBeforeItReturns) {
  GroupCommit<Job> gc;
  int committed = 0;
  auto commit = [&](std::span<Job* const> batch) noexcept {
    committed += static_cast<int>(batch.size());
  };
  EXPECT_TRUE(gc.Post(Job{}, commit));
  EXPECT_EQ(committed, 1);
  gc.Close();
  EXPECT_FALSE(gc.Post(Job{}, commit));
  EXPECT_EQ(committed, 1);
}

// Posts and submits from many threads: once they all returned, every posted job was committed,
// exactly once (and none leaked: the sanitizer runs would say).
TEST(GroupCommit, EveryPostIsCommittedOnceByTheTimeAllCallersReturned) {
  GroupCommit<Job> gc({.leadRounds = 1});
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::vector<std::atomic<int>> times(kThreads * kCalls);
  auto commit = [&](std::span<Job* const> batch) noexcept {
    for (const Job* j : batch)
      if (j->seq >= 0) times[j->caller * kCalls + j->seq].fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < kCalls; ++call) {
        if (call % 2 == 0) {
          ASSERT_TRUE(gc.Post(Job{t, call}, commit));
        } else {
          Job waited{t, -1};
          ASSERT_TRUE(gc.Submit(waited, commit));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int call = 0; call < kCalls; call += 2)
      EXPECT_EQ(times[t * kCalls + call].load(), 1) << "thread " << t << ", post " << call;
}

}  // namespace
}  // namespace base
