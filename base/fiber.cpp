#include "base/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

// GCC says which sanitizer is on with a macro, Clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define PB_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PB_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PB_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PB_FIBER_TSAN 1
#endif
#endif
#ifdef PB_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef PB_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace base {
namespace {

// Reserved, not committed: a request touches a few pages of it. Below it, a page that faults.
constexpr std::size_t kStackSize = std::size_t{1} << 20;
constexpr std::size_t kGuardSize = 16 * 1024;
// Stacks kept for the next requests, so a request costs no mapping. One that waited kIdle
// unused gives its pages back and stays mapped: a burst would otherwise leave all it touched
// resident for good, and under steady load every kept stack is used often enough to stay warm.
constexpr std::size_t kKeptStacks = 64;
constexpr std::chrono::seconds kIdle{1};

struct KeptStack {
  char* stack;
  std::chrono::steady_clock::time_point since;  // when it was given back
};

// Taken from the top: the bottom ones have waited longest, and the lowest `cold` have no pages.
struct StackPool {
  base::Mutex mu;
  std::vector<KeptStack> kept GUARDED_BY(mu);
  std::size_t cold GUARDED_BY(mu) = 0;
  std::size_t trimming GUARDED_BY(mu) = 0;  // out of `kept` while their pages go back
};

StackPool& stacks() {
  static StackPool* pool = new StackPool;  // outlives every request, even at exit
  return *pool;
}

char* takeStack() {
  {
    auto& p = stacks();
    base::MutexLock lock(p.mu);
    if (!p.kept.empty()) {
      char* s = p.kept.back().stack;
      p.kept.pop_back();
      p.cold = std::min(p.cold, p.kept.size());
      return s;
    }
  }
  void* m = mmap(nullptr, kGuardSize + kStackSize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(m, kGuardSize, PROT_NONE) != 0) {
    munmap(m, kGuardSize + kStackSize);
    throw std::bad_alloc();
  }
  return static_cast<char*>(m) + kGuardSize;
}

void giveStack(char* s) {
#ifdef PB_FIBER_ASAN
  // The frames a finished fiber left behind keep their red zones poisoned.
  __asan_unpoison_memory_region(s, kStackSize);
#endif
  auto& p = stacks();
  const auto now = std::chrono::steady_clock::now();
  char* idle = nullptr;
  {
    base::MutexLock lock(p.mu);
    if (p.kept.size() + p.trimming >= kKeptStacks) {
      lock.Unlock();
      munmap(s - kGuardSize, kGuardSize + kStackSize);
      return;
    }
    p.kept.push_back({s, now});
    // The warm stack that waited longest, once nobody took it for kIdle; one a call.
    if (p.cold + 1 < p.kept.size() && now - p.kept[p.cold].since > kIdle) {
      idle = p.kept[p.cold].stack;
      p.kept.erase(p.kept.begin() + static_cast<std::ptrdiff_t>(p.cold));
      ++p.trimming;
    }
  }
  if (idle == nullptr) return;
  // Outside the lock: the call takes as long as the stack has pages.
  (void)madvise(idle, kStackSize, MADV_DONTNEED);
  base::MutexLock lock(p.mu);
  --p.trimming;
  p.cold = std::min(p.cold, p.kept.size());
  p.kept.insert(p.kept.begin() + static_cast<std::ptrdiff_t>(p.cold), {idle, now});
  ++p.cold;
}

thread_local Fiber* tCurrent = nullptr;

// The C++ runtime keeps the exceptions being handled, and the count of those in flight, per
// thread (the Itanium C++ ABI's __cxa_eh_globals, whose layout this is). A fiber carries its own,
// swapped in on whichever thread runs it, so a host call made inside a catch block or during
// unwinding may resume on another thread.
struct EhGlobals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

void swapEhGlobals(EhGlobals& fiber) {
  auto* thread = reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals());
  std::swap(*thread, fiber);
}

}  // namespace

struct Fiber::Impl {
  ucontext_t fiber;
  EhGlobals eh{nullptr, 0};      // the fiber's while it is out, the thread's while it runs
  ucontext_t* caller = nullptr;  // the context of the current Run, on whichever thread
  char* stack = nullptr;
#ifdef PB_FIBER_ASAN
  void* fakeStack = nullptr;
  const void* callerBottom = nullptr;
  std::size_t callerSize = 0;
#endif
#ifdef PB_FIBER_TSAN
  void* tsanFiber = nullptr;
  void* tsanCaller = nullptr;
#endif
};

Fiber::Fiber(std::function<void()> body, std::function<void(Fiber&)> ready)
    : impl_(new Impl), body_(std::move(body)), ready_(std::move(ready)) {
  try {
    impl_->stack = takeStack();
  } catch (...) {
    delete impl_;
    throw;
  }
  getcontext(&impl_->fiber);
  impl_->fiber.uc_stack.ss_sp = impl_->stack;
  impl_->fiber.uc_stack.ss_size = kStackSize;
  impl_->fiber.uc_link = nullptr;
  makecontext(&impl_->fiber, &Fiber::Main, 0);
#ifdef PB_FIBER_TSAN
  impl_->tsanFiber = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#ifdef PB_FIBER_TSAN
  __tsan_destroy_fiber(impl_->tsanFiber);
#endif
  giveStack(impl_->stack);
  delete impl_;
}

// Read afresh at every call: after a suspension the fiber may be on another thread, and a
// thread's address must not be carried over from before.
__attribute__((noinline)) Fiber* Fiber::Current() {
  asm volatile("");
  return tCurrent;
}

bool Fiber::Run() {
  ucontext_t here;
  impl_->caller = &here;
  Fiber* outer = std::exchange(tCurrent, this);
  swapEhGlobals(impl_->eh);
#ifdef PB_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, impl_->stack, kStackSize);
#endif
#ifdef PB_FIBER_TSAN
  impl_->tsanCaller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(impl_->tsanFiber, 0);
#endif
  swapcontext(&here, &impl_->fiber);
#ifdef PB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  swapEhGlobals(impl_->eh);
  tCurrent = outer;
  impl_->caller = nullptr;
  return finished_;
}

void Fiber::Suspend() {
  switchOut(false);
}

void Fiber::switchOut(bool finished) {
#ifdef PB_FIBER_ASAN
  __sanitizer_start_switch_fiber(finished ? nullptr : &impl_->fakeStack, impl_->callerBottom,
                                 impl_->callerSize);
#else
  (void)finished;
#endif
#ifdef PB_FIBER_TSAN
  __tsan_switch_to_fiber(impl_->tsanCaller, 0);
#endif
  swapcontext(&impl_->fiber, impl_->caller);
#ifdef PB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(impl_->fakeStack, &impl_->callerBottom, &impl_->callerSize);
#endif
}

void Fiber::Main() {
  Fiber* self = tCurrent;
#ifdef PB_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->impl_->callerBottom, &self->impl_->callerSize);
#endif
  try {
    self->body_();
  } catch (...) {
    // The body answers its own failures; nothing may unwind past the fiber's first frame.
  }
  self->finished_ = true;
  self->switchOut(true);  // never resumed
}

bool GiveWay() {
  Fiber* f = Fiber::Current();
  if (f == nullptr || !f->Scheduled()) return false;
  // The scheduler runs it only once this Run returned, so asking first is safe.
  f->Ready();
  f->Suspend();
  return true;
}

}  // namespace base
