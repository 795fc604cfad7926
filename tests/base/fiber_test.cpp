#include "base/fiber.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace base
