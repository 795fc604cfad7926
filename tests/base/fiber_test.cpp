#include "base/fiber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/group_commit.h"
#include "tests/base/one_thread.h"

namespace base {
namespace {

TEST(Fiber, SuspendsAndGoesOnFromThereOnAnotherThread) {
  std::vector<std::string> trace;
  Fiber f([&] {
    trace.push_back("a");
    EXPECT_EQ(Fiber::Current() != nullptr, true);
    Fiber::Current()->Suspend();
    trace.push_back("b");
    // A throw that nobody catches inside ends the fiber, not the process.
    throw std::runtime_error("dropped");
  });
  EXPECT_FALSE(f.Scheduled());
  EXPECT_FALSE(f.Run());
  EXPECT_EQ(Fiber::Current(), nullptr);
  bool ended = false;
  std::thread([&] { ended = f.Run(); }).join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
}

// Stacks go back to a pool and come out again, those left idle for a while with their pages
// given back: fibers alive together never share one, and a stack taken again works as new.
TEST(Fiber, FibersAliveTogetherKeepStacksOfTheirOwn) {
  constexpr int kAlive = 80;    // more than the pool keeps
  constexpr int kWords = 2048;  // several pages deep
  const auto together = [&] {
    std::vector<std::unique_ptr<Fiber>> fibers;
    std::vector<std::uintptr_t> where(kAlive);
    int intact = 0;
    for (int i = 0; i < kAlive; ++i) {
      fibers.push_back(std::make_unique<Fiber>([i, &where, &intact] {
        int mine[kWords];
        volatile int* v = mine;
        where[i] = reinterpret_cast<std::uintptr_t>(mine);
        for (int n = 0; n < kWords; ++n) v[n] = i;
        Fiber::Current()->Suspend();
        bool same = true;
        for (int n = 0; n < kWords; ++n) same = same && v[n] == i;
        if (same) ++intact;
      }));
      ASSERT_FALSE(fibers.back()->Run());
    }
    // Two on one stack would run over each other: not run on once seen.
    std::vector<std::uintptr_t> sorted = where;
    std::ranges::sort(sorted);
    for (int i = 1; i < kAlive; ++i) ASSERT_GE(sorted[i] - sorted[i - 1], sizeof(int) * kWords);
    for (auto& f : fibers) EXPECT_TRUE(f->Run());
    EXPECT_EQ(intact, kAlive);
  };
  together();
  // The kept stacks wait past the idle time; each request after gives one of them back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (int i = 0; i < kAlive; ++i) EXPECT_TRUE(Fiber([] {}).Run());
  together();
}

TEST(Fiber, GiveWayOnlyWhereAScheduleRunsItAgain) {
  EXPECT_FALSE(GiveWay()) << "a plain thread";
  bool unscheduled = true;
  Fiber plain([&] { unscheduled = GiveWay(); });
  EXPECT_TRUE(plain.Run());
  EXPECT_FALSE(unscheduled);

  basetest::OneThread t;
  std::vector<int> order;
  t.Spawn([&] {
    order.push_back(1);
    EXPECT_TRUE(GiveWay());
    order.push_back(3);
  });
  t.Spawn([&] { order.push_back(2); });
  EXPECT_EQ(t.Drain(), 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The leader of a batch suspends inside its commit (as a request does on a host call that
// waits) while other fibers of the same thread queue their jobs: they must wait without holding
// the thread, or the leader would never run again. All jobs commit, the later ones together.
TEST(Fiber, GroupCommitWaitersOnTheLeadersThreadDoNotHoldIt) {
  struct Job {
    int batch = -1;
  };
  GroupCommit<Job> gc;
  int commits = 0;
  auto commit = [&](std::span<Job* const> batch) noexcept {
    const int n = commits++;
    for (Job* j : batch) j->batch = n;
    (void)GiveWay();
  };
  basetest::OneThread t;
  constexpr int kFibers = 8;
  std::vector<Job> jobs(kFibers);
  std::atomic<int> done{0};
  for (int i = 0; i < kFibers; ++i)
    t.Spawn([&, i] {
      EXPECT_TRUE(gc.Submit(jobs[i], commit));
      ++done;
    });
  EXPECT_EQ(t.Drain(), kFibers);
  EXPECT_EQ(done.load(), kFibers);
  EXPECT_EQ(jobs[0].batch, 0);
  for (int i = 1; i < kFibers; ++i) EXPECT_EQ(jobs[i].batch, 1) << i;
  // A thread queueing beside the fibers still gets its job committed.
  Job plain;
  EXPECT_TRUE(gc.Submit(plain, commit));
  EXPECT_EQ(plain.batch, 2);
}

// Fibers run by two threads, each readied by a third thread that ends their waits, often just
// before they suspend: through the gate no fiber runs on two threads at once, and every ready
// leads to a run (the fibers all end).
TEST(Fiber, ARunGateNeverRunsAFiberTwiceAtOnceNorLosesAReady) {
  constexpr int kFibers = 16;
  constexpr int kWaits = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> runnable;  // fibers to run, by index
  std::deque<int> waiting;   // fibers whose wait the readier is to end
  std::vector<RunGate> gates(kFibers);
  std::vector<std::atomic<int>> inRun(kFibers);
  std::vector<std::unique_ptr<Fiber>> fibers;
  std::atomic<bool> overlapped{false};
  std::atomic<int> ended{0};
  auto schedule = [&](int i) {
    std::lock_guard lock(mu);
    runnable.push_back(i);
    cv.notify_all();
  };
  for (int i = 0; i < kFibers; ++i) {
    fibers.push_back(std::make_unique<Fiber>(
        [&, i] {
          for (int n = 0; n < kWaits; ++n) {
            {
              std::lock_guard lock(mu);
              waiting.push_back(i);
              cv.notify_all();
            }
            // The wait may end here, before the fiber suspends.
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < (n % 7) * 50) {
            }
            Fiber::Current()->Suspend();
          }
        },
        [&, i](Fiber&) {
          if (gates[i].Readied()) schedule(i);
        }));
  }
  auto runner = [&] {
    for (;;) {
      int i = -1;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !runnable.empty() || ended.load() == kFibers; });
        if (runnable.empty()) return;
        i = runnable.front();
        runnable.pop_front();
      }
      gates[i].Running();
      if (inRun[i].fetch_add(1) != 0) overlapped = true;
      const bool done = fibers[i]->Run();
      inRun[i].fetch_sub(1);
      if (done) {
        if (++ended == kFibers) {
          std::lock_guard lock(mu);
          cv.notify_all();
        }
      } else if (gates[i].Suspended()) {
        schedule(i);
      }
    }
  };
  std::thread readier([&] {
    for (;;) {
      int i = -1;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !waiting.empty() || ended.load() == kFibers; });
        if (waiting.empty()) return;
        i = waiting.front();
        waiting.pop_front();
      }
      fibers[i]->Ready();
    }
  });
  for (auto& f : fibers) f->Ready();
  std::thread a(runner), b(runner);
  a.join();
  b.join();
  readier.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(ended.load(), kFibers);
}

}  // namespace
}  // namespace base
