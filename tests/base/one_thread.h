// Fibers run by the test's own thread, one after another, as a host's I/O thread runs its
// requests: what readies a fiber queues it, and Drain runs the queue until it is empty.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fiber.h"

namespace basetest {

class OneThread {
 public:
  // A fiber running `body`, queued to run.
  base::Fiber& Spawn(std::function<void()> body) {
    fibers_.push_back(std::make_unique<base::Fiber>(std::move(body), [this](base::Fiber& f) {
      std::lock_guard lock(mu_);
      ready_.push_back(&f);
    }));
    fibers_.back()->Ready();
    return *fibers_.back();
  }
  // Runs queued fibers until none is queued; how many ended.
  int Drain() {
    int ended = 0;
    for (;;) {
      base::Fiber* f = nullptr;
      {
        std::lock_guard lock(mu_);
        if (ready_.empty()) return ended;
        f = ready_.front();
        ready_.pop_front();
      }
      if (f->Run()) ++ended;
    }
  }

 private:
  std::mutex mu_;
  std::deque<base::Fiber*> ready_;
  std::vector<std::unique_ptr<base::Fiber>> fibers_;
};

}  // namespace basetest
