// The C++ side of the boundary: the hooks Go forwards to the plugin object, and the serving
// routine that hands the process over to Go. No exception leaves these functions.
#include "host/mattermost/bridge.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fiber.h"
#include "host/hooks.h"
#include "host/mattermost/fields.h"
#include "host/mattermost/host_api.h"
#include "host/mattermost/request_fiber.h"

namespace host::mattermost {
namespace {

std::atomic<Hooks*> gHooks{nullptr};
MattermostAPI gAPI;
MattermostDriver gDriver;

void give(pb_bytes* out, std::string_view s) {
  if (out == nullptr) return;
  out->data = nullptr;
  out->len = 0;
  if (s.empty()) return;
  out->data = static_cast<char*>(std::malloc(s.size()));
  if (out->data == nullptr) return;
  std::memcpy(out->data, s.data(), s.size());
  out->len = s.size();
}

std::string_view currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Ends every hook call: what it read ahead is not for the next call on this thread.
struct ReadAheadScope {
  ReadAheadScope() = default;
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;
  ~ReadAheadScope() { ForgetReadAhead(); }
};

template <class F>
int runHook(pb_bytes* err, F&& call) {
  ReadAheadScope scope;
  try {
    Hooks* hooks = gHooks.load(std::memory_order_acquire);
    if (hooks == nullptr) {
      give(err, "plugin object is not registered");
      return PB_ERROR;
    }
    if (auto e = call(*hooks)) {
      give(err, e->text);
      return PB_ERROR;
    }
    return PB_OK;
  } catch (...) {
    give(err, std::string("plugin hook failed: ") + std::string(currentExceptionText()));
    return PB_ERROR;
  }
}

std::string takeText(pb_bytes& b) {
  std::string s;
  if (b.data != nullptr) {
    s.assign(b.data, b.len);
    std::free(b.data);
  }
  return s;
}

class GoBody final : public BodyReader {
 public:
  explicit GoBody(std::uintptr_t call) : call_(call) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    if (auto* f = RequestFiber::Current()) {
      FieldWriter w;
      w.AddInt(static_cast<std::int64_t>(buf.size()));
      int code = PB_ERROR;
      std::string got;
      f->Await(PB_OP_BODY_READ, w.Bytes(), code, got);
      if (code != PB_OK) return std::unexpected(std::move(got));
      if (got.size() > buf.size()) return std::unexpected(std::string("body read overran"));
      std::memcpy(buf.data(), got.data(), got.size());
      return got.size();
    }
    std::size_t n = 0;
    pb_bytes err{nullptr, 0};
    if (pbgo_body_read(call_, buf.data(), buf.size(), &n, &err) != PB_OK)
      return std::unexpected(takeText(err));
    return n;
  }

 private:
  std::uintptr_t call_;
};

// Holds the answer until the plugin is done; Go then sends it from its own goroutine (bridge.h).
// The body grows in malloc'd memory so it passes to Go without another copy.
class GoWriter final : public ResponseWriter {
 public:
  GoWriter() = default;
  GoWriter(const GoWriter&) = delete;
  GoWriter& operator=(const GoWriter&) = delete;
  ~GoWriter() { std::free(body_); }

  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    FieldWriter w;
    for (const auto& [name, value] : headers_.All()) w.Add(name).Add(value);
    sentHeaders_ = w.Take();
  }
  std::expected<std::size_t, std::string> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (data.empty()) return 0;
    if (data.size() > capacity_ - size_) {
      std::size_t want = std::max(size_ + data.size(), capacity_ * 2);
      auto* grown = static_cast<char*>(std::realloc(body_, want));
      if (grown == nullptr) return std::unexpected(std::string("out of memory for the response"));
      body_ = grown;
      capacity_ = want;
    }
    std::memcpy(body_ + size_, data.data(), data.size());
    size_ += data.size();
    return data.size();
  }
  bool sent() const { return status_ != 0; }

  // Hands the answer over to Go, which frees what it gets.
  void Give(pb_response* out) {
    out->status = status_;
    give(&out->headers, sentHeaders_);
    out->body = {body_, size_};
    body_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  Header headers_;
  int status_ = 0;
  std::string sentHeaders_;
  char* body_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace
}  // namespace host::mattermost

using namespace host::mattermost;
using host::Hooks;

extern "C" void pb_set_handles(int api, int driver) {
  Hooks* hooks = gHooks.load(std::memory_order_acquire);
  if (hooks == nullptr) return;
  try {
    hooks->SetAPI(api != 0 ? &gAPI : nullptr);
    hooks->SetDriver(driver != 0 ? &gDriver : nullptr);
  } catch (...) {
    // Setting two pointers does not throw; nothing may leave for Go all the same.
  }
}

extern "C" int pb_on_configuration_change(pb_bytes* err) {
  return runHook(err, [](Hooks& h) { return h.OnConfigurationChange(); });
}

extern "C" int pb_on_activate(pb_bytes* err) {
  return runHook(err, [](Hooks& h) { return h.OnActivate(); });
}

extern "C" int pb_on_deactivate(pb_bytes* err) {
  return runHook(err, [](Hooks& h) { return h.OnDeactivate(); });
}

extern "C" int pb_execute_command(char* args, size_t args_len, pb_bytes* out) {
  ReadAheadScope scope;
  if (out != nullptr) *out = pb_bytes{nullptr, 0};
  try {
    Hooks* hooks = gHooks.load(std::memory_order_acquire);
    if (hooks == nullptr) {
      give(out, "plugin object is not registered");
      return PB_ERROR;
    }
    FieldReader r(std::string_view(args, args_len));
    auto user = r.Next(), channel = r.Next(), team = r.Next(), root = r.Next(), command = r.Next();
    if (!user || !channel || !team || !root || !command) {
      give(out, "execute command: malformed arguments");
      return PB_ERROR;
    }
    host::CommandArgs a;
    a.UserId = *user;
    a.ChannelId = *channel;
    a.TeamId = *team;
    a.RootId = *root;
    a.Command = *command;
    auto answer = hooks->ExecuteCommand(host::Context{}, a);
    if (!answer) {
      give(out, answer.error().text);
      return PB_ERROR;
    }
    give(out, answer->Text);
    return PB_OK;
  } catch (...) {
    give(out, std::string("plugin hook failed: ") + std::string(currentExceptionText()));
    return PB_ERROR;
  }
}

namespace {

// Parses the request head and runs the plugin's handler; every failure becomes an answer.
void serve(std::uintptr_t call, std::string_view head, GoWriter& w) {
  try {
    Hooks* hooks = gHooks.load(std::memory_order_acquire);
    FieldReader r(head);
    host::Context c;
    host::Request req;
    auto requestId = r.Next(), sessionId = r.Next(), method = r.Next(), path = r.Next(),
         query = r.Next();
    if (hooks == nullptr || !requestId || !sessionId || !method || !path || !query) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("request could not be handed to the plugin\n");
      return;
    }
    c.RequestId = *requestId;
    c.SessionId = *sessionId;
    req.Method = *method;
    req.Path = *path;
    req.RawQuery = *query;
    while (!r.AtEnd()) {
      auto name = r.Next(), value = r.Next();
      if (!name || !value) break;
      req.Headers.Add(*name, *value);
    }
    GoBody body(call);
    req.Body = &body;
    hooks->ServeHTTP(c, w, req);
  } catch (...) {
    if (!w.sent()) {
      w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("internal error\n");
    }
  }
}

// Requests that the request running on this thread readied, named to Go once its fiber is off
// this thread's stack: Go's calls back from C are made from the thread's own stack.
thread_local std::vector<std::uintptr_t> tReadied;

void nameReadied() {
  while (!tReadied.empty()) {
    std::uintptr_t call = tReadied.back();
    tReadied.pop_back();
    pbgo_ready(call);
  }
}

// One request in flight on its own fiber, between pb_serve_http and its last pb_resume. Its
// waits for other requests go back to Go as steps too (bridge.h): one that waited here would hold
// an OS thread in a cgo call, and Go starts a new one for every such thread.
struct ServedRequest {
  ServedRequest(std::uintptr_t call, std::string_view head)
      : fiber([this, call, head] { serve(call, head, w); },
              [this, call](base::Fiber& f) {
                // A request that readies itself gives way (base::GiveWay); another's Ready ends
                // a wait. Nothing of this request is touched once Go has its name: it may be done
                // and gone by then.
                base::Fiber* running = base::Fiber::Current();
                if (running == &f) {
                  yielded = true;
                  return;
                }
                if (running == nullptr) {
                  pbgo_ready(call);
                  return;
                }
                try {
                  tReadied.push_back(call);
                } catch (...) {
                  // Without room to note it the request would wait for good; the server starts
                  // a plugin process that died again.
                  std::abort();
                }
              }) {}
  GoWriter w;
  bool yielded = false;
  RequestFiber fiber;
};

int runStep(ServedRequest* s, pb_step* step) {
  const bool done = s->fiber.Run();
  nameReadied();
  if (done) {
    s->w.Give(&step->answer);
    delete s;
    step->request = 0;
    return PB_STEP_DONE;
  }
  step->request = reinterpret_cast<std::uintptr_t>(s);
  step->op = s->fiber.op();
  if (step->op == 0) {
    step->in = nullptr;
    step->in_len = 0;
    const bool yielded = std::exchange(s->yielded, false);
    return yielded ? PB_STEP_YIELD : PB_STEP_WAIT;
  }
  // Go only reads the input, which lives on the fiber's stack until the request resumes.
  step->in = const_cast<char*>(s->fiber.input().data());
  step->in_len = s->fiber.input().size();
  return PB_STEP_HOST_CALL;
}

}  // namespace

extern "C" int pb_serve_http(std::uintptr_t call, char* head, size_t head_len, pb_step* step) {
  *step = pb_step{};
  ServedRequest* s = nullptr;
  try {
    // The head is read before the handler's first host call, so within this call.
    s = new ServedRequest(call, std::string_view(head, head_len));
  } catch (...) {
    // No fiber to be had: the request runs here, its host calls from this thread.
    ReadAheadScope scope;
    GoWriter w;
    serve(call, std::string_view(head, head_len), w);
    w.Give(&step->answer);
    return PB_STEP_DONE;
  }
  return runStep(s, step);
}

extern "C" int pb_resume(pb_step* step, int code, char* result, size_t result_len) {
  auto* s = reinterpret_cast<ServedRequest*>(step->request);
  if (step->op != 0) s->fiber.Resume(code, std::string_view(result, result_len));
  return runStep(s, step);
}

namespace {

// glibc reads its malloc tunables from the environment once, when the process starts.
constexpr std::string_view kNoThreadCache = "glibc.malloc.tcache_count=0";
constexpr const char* kStartedAgain = "PULSEBOARD_STARTED_AGAIN";

// Starts the process again with glibc's per-thread cache of freed chunks turned off, unless it
// already is. A request moves between Go's threads, 30-45 under load, and each thread's cache
// keeps up to seven freed chunks of every small size for that thread alone: 5 MiB after two
// minutes of the mix, still growing as threads come to cache more sizes. Without it every free
// goes back to one of the shared arenas (below), under half a MiB in all and flat. Returns
// when the process goes on as it is: also when there is no command line to start it with.
void withoutThreadCache(char** argv) {
  if (argv == nullptr || argv[0] == nullptr) return;
  // Once only: a loader that drops the tunables would otherwise start the process forever.
  if (std::getenv(kStartedAgain) != nullptr) {
    unsetenv(kStartedAgain);
    return;
  }
  const char* env = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> had = env ? std::optional<std::string>(env) : std::nullopt;
  if (had && had->find(kNoThreadCache) != std::string::npos) return;
  std::string all(kNoThreadCache);
  if (had && !had->empty()) all = *had + ":" + all;
  if (setenv("GLIBC_TUNABLES", all.c_str(), 1) != 0) return;
  if (setenv(kStartedAgain, "1", 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not started again (no /proc): this process serves, with the cache.
  unsetenv(kStartedAgain);
  if (had) {
    setenv("GLIBC_TUNABLES", had->c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

}  // namespace

int host::ClientMain(host::Hooks& hooks, int /*argc*/, char** argv) {
  withoutThreadCache(argv);
  // Requests run on whichever of Go's threads is free, 30-45 under load, and glibc would give
  // each thread that allocates an arena of its own (up to eight a core), each keeping what its
  // thread freed. Two shared arenas hold 0.4 MiB where eight held 1.7, at the same CPU time; one
  // costs a tenth more CPU, its lock taken by every thread.
  mallopt(M_ARENA_MAX, 2);
  gHooks.store(&hooks, std::memory_order_release);
  return pbgo_main();
}
