// A request served on a stack of its own, so that each host call it makes returns to Go, which
// runs the call from the request's goroutine and resumes the request on whichever OS thread that
// goroutine is on. A host call made from inside a cgo call would instead wait for the server on
// a locked OS thread that the kernel then has to wake by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/fiber.h"

namespace host::mattermost {

// What a request keeps between its host calls (it may move between OS threads, so nothing of it
// is thread-local).
struct RequestState {
  struct ReadAhead {
    int code;
    std::string payload;  // the value, or the encoded AppError
  };
  // What the request's last key listing read ahead, handed out once by KVGet (host_api.cpp).
  std::map<std::string, ReadAhead, std::less<>> readAhead;
};

// Every fiber of this binding is a RequestFiber.
class RequestFiber : public base::Fiber {
 public:
  // `ready` (base::Fiber's scheduler) is how the request waits for others without its thread.
  RequestFiber(std::function<void()> body, std::function<void(base::Fiber&)> ready)
      : base::Fiber(std::move(body), std::move(ready)) {}

  // Run (base::Fiber) runs the body until it ends (true) or stops (false): on a host call, which
  // op() and input() name, or, with op() 0, to wait for other requests. After a host call,
  // Resume first with its result, then Run again.
  void Resume(int code, std::string_view result);
  int op() const { return op_; }
  std::string_view input() const { return input_; }
  RequestState& state() { return state_; }

  // The fiber running on the calling thread, or nullptr.
  static RequestFiber* Current() { return static_cast<RequestFiber*>(base::Fiber::Current()); }
  // From the body: hands the host call to whoever ran the fiber and waits for its result.
  void Await(int op, std::string_view input, int& code, std::string& result);

 private:
  int op_ = 0;
  std::string_view input_;
  int code_ = 0;
  std::string result_;
  RequestState state_;
};

}  // namespace host::mattermost
