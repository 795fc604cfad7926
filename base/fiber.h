// A function run on a stack of its own, which can stop part way (Suspend) and be run on from
// there later (Run), by the same thread or another. Hosts use it to keep a request's state while
// the request waits, without holding a thread for it.
//
// A fiber may have a scheduler: a function that gets the fiber to be run again, soon, on the
// scheduler's terms (Ready). Waits in this folder's primitives then give way to the scheduler's
// other fibers rather than block the thread, since the fiber that would end the wait may be one
// of those, suspended on the same thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace base {

class Fiber {
 public:
  // `ready`, when given, is called (from any thread) with the fiber each time it is to be run
  // again; it must see to it that Run is called, after the Run under way returned.
  explicit Fiber(std::function<void()> body, std::function<void(Fiber&)> ready = {});
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it ends (true) or suspends (false). Not while it runs elsewhere.
  bool Run();
  // From the body: stops here; the next Run goes on from here.
  void Suspend();
  // From anywhere, when the fiber has a scheduler: asks it to run the fiber again.
  void Ready() { ready_(*this); }
  bool Scheduled() const { return static_cast<bool>(ready_); }

  // The fiber running on the calling thread, or nullptr.
  static Fiber* Current();

 private:
  struct Impl;
  static void Main();
  void switchOut(bool finished);

  Impl* impl_;
  std::function<void()> body_;
  std::function<void(Fiber&)> ready_;
  bool finished_ = false;
};

// For a scheduler whose fibers may be readied from any thread, even while they run (a waiter
// is readied by whoever ends its wait, perhaps just before it suspends), and whose runs may
// take place on more than one thread: it keeps a ready that comes during a run until that run
// returned, so a fiber never runs on two threads at once and no ready is lost.
class RunGate {
 public:
  // From the fiber's `ready`: true when the caller is to have it run now.
  bool Readied() {
    int s = state_.load();
    for (;;) {
      if (s == kRunning) {
        if (state_.compare_exchange_weak(s, kReadiedWhileRunning)) return false;
      } else if (s != kIdle) {
        return false;  // a run is to come already
      } else if (state_.compare_exchange_weak(s, kScheduled)) {
        return true;
      }
    }
  }
  // Just before Run.
  void Running() { state_.store(kRunning); }
  // After a Run that suspended: true when the fiber was readied meanwhile and is to run again.
  bool Suspended() {
    int s = kRunning;
    if (state_.compare_exchange_strong(s, kIdle)) return false;
    state_.store(kScheduled);
    return true;
  }

 private:
  enum : int { kIdle, kScheduled, kRunning, kReadiedWhileRunning };
  std::atomic<int> state_{kIdle};
};

// On a fiber that has a scheduler: lets its other fibers run, then returns (true). Elsewhere it
// does nothing and returns false: the caller then blocks as it would anyway.
bool GiveWay();

}  // namespace base
