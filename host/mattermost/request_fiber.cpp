#include "host/mattermost/request_fiber.h"

#include "host/mattermost/bridge.h"

namespace host::mattermost {

void RequestFiber::Resume(int code, std::string_view result) {
  code_ = code;
  try {
    result_.assign(result);
  } catch (...) {
    // Called from Go: nothing may leave. The call fails instead (an empty error reads as one).
    code_ = PB_ERROR;
    result_.clear();
  }
}

void RequestFiber::Await(int op, std::string_view input, int& code, std::string& result) {
  op_ = op;
  input_ = input;
  Suspend();
  op_ = 0;
  input_ = {};
  code = code_;
  result = std::move(result_);
  result_.clear();
}

}  // namespace host::mattermost
