// Holds the first commit of a committer under test until released, so jobs queue behind it.
#pragma once

#include <atomic>
#include <future>

namespace basetest {

struct Gate {
  std::promise<void> entered;
  std::shared_future<void> open;
  std::atomic<bool> first{true};
  // Called by every commit: the first waits here until `open` is ready.
  void pass() noexcept {
    if (first.exchange(false)) {
      entered.set_value();
      open.wait();
    }
  }
};

}  // namespace basetest
