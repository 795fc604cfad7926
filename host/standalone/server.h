// The HTTP/1.1 and WebSocket front of the stand-alone host. I/O runs on a few threads, each with
// a context of its own and a share of the connections. A plugin call runs on its connection's
// thread, on a fiber of its own: while it waits for a store write or for body bytes, the fiber is
// suspended and the thread serves its other connections, with no hand-off to another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/thread_annotations.h"
#include "host/hooks.h"
#include "host/standalone/hub.h"
#include "host/standalone/log.h"
#include "host/standalone/routes.h"
#include "host/standalone/settings.h"
#include "host/standalone/store.h"

namespace standalone {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8065;
  std::chrono::milliseconds headerTimeout{10000};  // from the first byte to the end of the header
  std::chrono::milliseconds idleTimeout{60000};    // between requests on a kept-alive connection
  std::chrono::milliseconds bodyTimeout{60000};    // reading a body, writing an answer
  std::size_t headerLimit = 64 * 1024;
  std::size_t bodyLimit = 8u << 20;
  // Connections beyond this many are closed as they come. Bodies are read only as the plugin
  // reads them, so what a connection holds is its header and one read buffer.
  std::size_t maxConnections = 4096;
  // Origins besides the host's own whose pages may open a WebSocket ("*": any).
  std::vector<std::string> allowedOrigins;
  // A request with this key in kAdminKeyHeader is the host's admin; empty: none is.
  std::string adminKey;
  unsigned ioThreads = 0;  // 0: one per core, up to 8
};

class HttpSession;

class Server {
 public:
  Server(ServerOptions opts, host::Hooks& hooks, Store& store, Settings& settings, Hub& hub,
         Logger& log);
  ~Server();

  // Binds and listens; returns the bound address (the port is known when 0 was asked for).
  std::expected<boost::asio::ip::tcp::endpoint, std::string> Listen();
  // Starts accepting and the I/O threads.
  void Start();
  // Stops accepting, closes idle connections and waits (until `deadline`) for requests in
  // flight to be answered. True when none is left. From its start no new request reaches the
  // plugin.
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // After Drain: waits, without a deadline, until no plugin call is running any more.
  void WaitForCalls();
  // Waits for the plugin calls under way, then stops the I/O threads. Call after Drain.
  void Stop();

  // Requests handed to the plugin and not yet answered.
  std::size_t InFlight();

  // How long a plugin call may hold its thread (block, rather than wait through the host) before
  // the thread's connections get another thread.
  static constexpr std::chrono::milliseconds kHeldCall{20};

 private:
  friend class HttpSession;
  void accept();
  // After an accept failed for want of descriptors or memory: waits, then accepts again.
  void acceptLater(const boost::system::error_code& ec);
  // False when the connection limit is reached.
  bool track(const std::shared_ptr<HttpSession>& s);
  // A place under the connection limit for a connection that became a WebSocket, given up when
  // the last copy goes.
  std::shared_ptr<void> upgradedSlot();
  void untrack(HttpSession* s);
  // False once draining began: the request must not be started.
  bool beginRequest();
  void endCall();
  void endRequest();

  ServerOptions opts_;
  host::Hooks& hooks_;
  Store& store_;
  Settings& settings_;
  Hub& hub_;
  Logger& log_;
  Services services_;

  // Declared before the I/O context: sessions still queued in it when it goes untrack themselves.
  base::Mutex mu_;
  std::condition_variable idleCv_;
  std::unordered_map<HttpSession*, std::weak_ptr<HttpSession>> sessions_ GUARDED_BY(mu_);
  // WebSocket connections open; they count against the limit too.
  std::size_t upgraded_ GUARDED_BY(mu_) = 0;
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;  // handed over and not yet answered
  std::size_t calls_ GUARDED_BY(mu_) = 0;     // of those, still being computed
  // Set under mu_, so no request begins after Drain saw none in flight; read without it by the
  // sessions, which then only close sooner.
  std::atomic<bool> draining_{false};

  // One context per I/O thread, so threads never contend for one scheduler; connections are
  // spread over them as they come.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs_;
  std::size_t nextIoc_ = 0;  // on the acceptor's context: the one the next connection gets
  boost::asio::ip::tcp::acceptor acceptor_;
  // On the acceptor's context.
  boost::asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};
  std::chrono::steady_clock::time_point lastAcceptWarning_{};
  std::size_t acceptFailures_ = 0;  // since the last warning
  std::chrono::steady_clock::time_point lastFullWarning_{};
  std::size_t refusedConnections_ = 0;  // since the last warning
  // Keeps the I/O threads running while every socket is idle or closed and calls still wait (as
  // during a shutdown).
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

  // A thread that runs one of the contexts. One that a call held longer than kHeldCall is no
  // longer `current`: a new runner took over its context, and it leaves once the call returns.
  struct Runner {
    explicit Runner(boost::asio::io_context& c) : ctx(&c) {}
    boost::asio::io_context* ctx;
    std::atomic<bool> current{true};
    std::atomic<bool> gone{false};
    std::atomic<std::int64_t> callSince{0};  // steady-clock ns when its call began; 0: none
    std::thread thread;
  };
  // The runner of the calling thread, or nullptr.
  static Runner* currentRunner();
  static thread_local Runner* tRunner_;
  void startRunner(boost::asio::io_context& ctx) REQUIRES(runnersMu_);
  void run(Runner& r);
  // The watcher's loop: hands the contexts of held runners to new ones.
  void watchCalls() EXCLUDES(runnersMu_);
  base::Mutex runnersMu_;
  std::condition_variable watchCv_;
  std::list<Runner> runners_ GUARDED_BY(runnersMu_);  // a list: runners keep their address
  bool watchStop_ GUARDED_BY(runnersMu_) = false;
  std::chrono::steady_clock::time_point lastHeldWarning_{};  // the watcher's
  std::thread watcher_;
};

}  // namespace standalone
