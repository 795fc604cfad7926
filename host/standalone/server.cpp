#include "host/standalone/server.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <charconv>
#include <functional>
#include <future>
#include <span>
#include <tuple>
#include <utility>

#include "base/fiber.h"
#include "host/standalone/host_api.h"

namespace standalone {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

// A browser names the page's origin; a page of another site must not read the live events with
// a secret it got hold of, nor make this host spend connections for it. Clients that are no
// browser send no Origin.
bool originAllowed(const http::request_header<>& req, const std::vector<std::string>& allowed) {
  const auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  const std::string_view origin(it->value().data(), it->value().size());
  for (const auto& a : allowed)
    if (a == "*" || EqualFold(a, origin)) return true;
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return false;
  const auto host = req[http::field::host];
  return EqualFold(origin.substr(sep + 3), std::string_view(host.data(), host.size()));
}

}  // namespace

// The body of a request as the plugin reads it: straight from the connection, as it arrives.
// On the call's fiber, Read suspends it until the connection's thread read some bytes.
class ConnectionBody final : public host::BodyReader {
 public:
  explicit ConnectionBody(HttpSession& s) : session_(s) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override;

 private:
  HttpSession& session_;
  bool ended_ = false;
};

// A body that had arrived whole with its header, read on the connection's thread before the
// call, so the plugin reads it without a hop back to the connection for each piece.
class ArrivedBody final : public host::BodyReader {
 public:
  explicit ArrivedBody(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // False while bytes are left, as a body left in the connection would be.
  bool Finished() const { return pos_ == data_.size(); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True, and `last` set to now, when a warning last given at `last` may be given again.
bool warningDue(std::chrono::steady_clock::time_point& last, std::chrono::seconds every) {
  const auto now = std::chrono::steady_clock::now();
  if (last != std::chrono::steady_clock::time_point{} && now - last < every) return false;
  last = now;
  return true;
}

// How long a client that still sends a body nobody read may pause before its connection closes.
constexpr auto kLingerPause = std::chrono::seconds(5);

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Server& srv) : stream_(std::move(socket)), srv_(srv) {}
  ~HttpSession() { srv_.untrack(this); }

  // From any thread: the connection's own thread runs every handler of it from then on.
  void Start() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->waitForRequest(); });
  }
  friend class ConnectionBody;

  // From any thread: close now unless a request is being served; then close after its answer.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->closeNow();
    });
  }

 private:
  struct Call;

  void waitForRequest() {
    if (closing_ || srv_.draining_) return closeNow();
    if (buffer_.size() > 0) return readHeader();
    // Waiting for a request to start is the idle time; once bytes come, the header timeout runs.
    stream_.expires_after(first_ ? srv_.opts_.headerTimeout : srv_.opts_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(8192),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts_.headerLimit));
    parser_->body_limit(srv_.opts_.bodyLimit);
    stream_.expires_after(srv_.opts_.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  // Answers a request that cannot be read, then closes.
  bool refuse(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      writeRefusal(BodyTooLarge(srv_.opts_.bodyLimit));
      return true;
    }
    if (ec == http::error::header_limit) {
      writeRefusal(ErrorAnswer(431, "api.context.request_header_too_large.app_error",
                               "The request header is too large."));
      return true;
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      writeRefusal(ErrorAnswer(400, "api.context.bad_request.app_error", "Malformed request."));
      return true;
    }
    return false;
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      if (!refuse(ec)) closeNow();
      return;
    }
    auto& req = parser_->get();
    // HTTP/1.1 names its host exactly once; without it a proxy and this host may disagree on
    // whom the request is for.
    if (req.version() >= 11 && req.count(http::field::host) != 1)
      return writeRefusal(ErrorAnswer(400, "api.context.bad_request.app_error",
                                      "The request must carry exactly one Host header."));
    // A transfer coding that does not end in chunked leaves the body's end unknown: read as no
    // body, the rest would run as the next request (smuggling past a proxy that reads it
    // otherwise).
    if (req.count(http::field::transfer_encoding) != 0 && !parser_->chunked())
      return writeRefusal(
          ErrorAnswer(400, "api.context.bad_request.app_error", "Unsupported Transfer-Encoding."));
    const std::string_view target(req.target().data(), req.target().size());
    const auto qpos = target.find('?');
    const auto path = DecodePath(target.substr(0, qpos));
    if (path && *path == "/api/v4/websocket" && websocket::is_upgrade(req)) {
      if (!originAllowed(req, srv_.opts_.allowedOrigins))
        return writeRefusal(ErrorAnswer(403, "api.web_socket.connect.origin.app_error",
                                        "The page's origin may not open a WebSocket here."));
      const std::string_view query =
          qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
      auto channel = QueryParam(query, "channel_id");
      if (channel && channel->empty()) channel.reset();
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), srv_.hub_, std::move(channel),
                                            srv_.upgradedSlot());
      auto msg = parser_->release();
      ws->Run(WsSession::Request(std::move(msg.base())));
      return;
    }
    const auto expect = req[http::field::expect];
    expectContinue_ = EqualFold(std::string_view(expect.data(), expect.size()), "100-continue");
    // A body from a caller with the secret is read here, as it arrives, before the call: no call
    // then waits on a client that stalls, and the call reads the body from memory. Other
    // callers' bodies are left to the plugin, which refuses them from the header, so they cost
    // no body buffer.
    if (!parser_->is_done() && HasSecret(srv_.settings_, req)) {
      body_.clear();
      bodyStarted_ = true;
      stream_.expires_after(srv_.opts_.bodyTimeout);
      if (!expectContinue_) return readWholeBody();
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         if (wec) return self->closeNow();
                         self->readWholeBody();
                       });
      return;
    }
    dispatch();
  }

  // Reads the rest of the body into body_ as it arrives (up to the body limit), then dispatches.
  void readWholeBody() {
    if (closing_ || srv_.draining_) return closeNow();
    if (parser_->is_done()) return dispatch(ArrivedBody(std::exchange(body_, {})));
    std::size_t room = 64u << 10;
    if (const auto left = parser_->content_length_remaining())
      room = std::min<std::size_t>(room, std::max<std::uint64_t>(*left, 1));
    const std::size_t used = body_.size();
    body_.resize(used + room);
    auto& b = parser_->get().body();
    b.data = body_.data() + used;
    b.size = room;
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this(), used, room](beast::error_code ec, std::size_t) {
          auto& body = self->parser_->get().body();
          self->body_.resize(used + room - body.size);
          body.data = nullptr;
          body.size = 0;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            if (!self->refuse(ec)) self->closeNow();
            return;
          }
          self->readWholeBody();
        });
  }

  // Reads the next body bytes into `buf` for a plugin call waiting on another thread; `done`
  // gets their number, 0 at the end of the body, or the failure. On the connection's thread.
  void readBodySome(std::span<char> buf,
                    std::function<void(std::expected<std::size_t, std::string>)> done) {
    if (bodyError_) return done(std::unexpected(bodyError_.message()));
    if (!parser_ || parser_->is_done()) return done(std::size_t{0});
    // One deadline for the whole body, as when the host read it itself: a client dripping bytes
    // holds a plugin call no longer than that.
    if (!bodyStarted_) {
      bodyStarted_ = true;
      stream_.expires_after(srv_.opts_.bodyTimeout);
    }
    if (expectContinue_) {
      // Only now, with the plugin asking for the body, is the client told to send it.
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this(), buf, done = std::move(done)](
                           beast::error_code ec, std::size_t) mutable {
                         if (ec) {
                           self->bodyError_ = ec;
                           return done(std::unexpected(ec.message()));
                         }
                         self->readBodySome(buf, std::move(done));
                       });
      return;
    }
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this(), buf, done = std::move(done)](
                              beast::error_code ec, std::size_t) mutable {
                            auto& b = self->parser_->get().body();
                            const std::size_t got = buf.size() - b.size;
                            b.data = nullptr;
                            b.size = 0;
                            if (ec == http::error::need_buffer) ec = {};
                            if (ec) {
                              self->bodyError_ = ec;
                              return done(std::unexpected(ec.message()));
                            }
                            // A chunk header alone carries no body bytes; 0 must mean the end.
                            if (got == 0 && !self->parser_->is_done())
                              return self->readBodySome(buf, std::move(done));
                            done(got);
                          });
  }

  void dispatch(std::optional<ArrivedBody> arrived = std::nullopt) {
    // A request that arrives once stopping began is not started; its client sees the
    // connection close without an answer, so nothing was acknowledged.
    if (!srv_.beginRequest()) return closeNow();
    busy_ = true;
    bodyStarted_ = false;
    call_ = std::make_unique<Call>(parser_->get().base());
    call_->arrived = arrived ? std::move(arrived) : takeArrivedBody();
    call_->hasBody = !parser_->is_done();
    call_->keep = parser_->get().keep_alive();
    callSelf_ = shared_from_this();
    try {
      call_->fiber = std::make_unique<base::Fiber>(
          [this] { runCall(); }, [this, c = call_.get()](base::Fiber&) { readyCall(*c); });
    } catch (const std::bad_alloc&) {
      // No stack to be had: the call runs here, and its waits hold this thread.
      runCall();
      return endCall();
    }
    stepCall();
  }

  // The plugin's part of the request, on the call's fiber (or, lacking one, on this thread).
  void runCall() {
    Call& c = *call_;
    ConnectionBody body(*this);
    host::BodyReader* reader = nullptr;
    if (c.arrived)
      reader = &*c.arrived;
    else if (c.hasBody)
      reader = &body;
    try {
      c.answer = HandleRequest(srv_.services_, c.req, reader);
    } catch (const std::exception&) {
      c.answer = ErrorAnswer(500, "api.context.unknown.app_error", "Internal error.");
    }
  }

  // From any thread: the call's fiber is to run on. Once a call held its thread too long, another
  // thread serves the connection, and it must not run the fiber before the Run under way on the
  // held one returned.
  void readyCall(Call& c) {
    if (c.gate.Readied()) net::post(stream_.get_executor(), [this] { stepCall(); });
  }

  // Runs the call's fiber on until it waits again or ends; on the connection's thread.
  void stepCall() {
    Call& c = *call_;
    c.gate.Running();
    Server::Runner* r = Server::currentRunner();
    if (r != nullptr) r->callSince.store(steadyNs());
    const bool ended = c.fiber->Run();
    if (r != nullptr) r->callSince.store(0);
    if (!ended) {
      // Readied while it ran: on again, after what else waits for this thread.
      if (c.gate.Suspended()) net::post(stream_.get_executor(), [this] { stepCall(); });
      return;
    }
    // A runner that the call held too long gave the context to another: the rest is that one's.
    if (r != nullptr && !r->current.load())
      return net::post(stream_.get_executor(), [this] { endCall(); });
    endCall();
  }

  void endCall() {
    srv_.endCall();
    std::unique_ptr<Call> c = std::move(call_);
    c->fiber.reset();
    const bool head = c->req.method() == http::verb::head;
    const bool left = c->arrived && !c->arrived->Finished();
    // The last reference may be this one; the session must outlive the answer's write.
    auto self = std::move(callSelf_);
    writeAnswer(std::move(c->answer), head, c->keep, c->req.version(), left);
  }

  // The body, when all of it came with the header (and the client does not wait for a 100
  // Continue): it is in memory already, so reading it now costs nothing more.
  std::optional<ArrivedBody> takeArrivedBody() {
    const auto length = parser_->content_length();
    if (parser_->is_done() || expectContinue_ || !length || *length > buffer_.size())
      return std::nullopt;
    std::string data(static_cast<std::size_t>(*length), '\0');
    auto& body = parser_->get().body();
    body.data = data.data();
    body.size = data.size();
    beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec || !parser_->is_done()) {
      // Not expected once the length is known; the plugin then reads through the connection.
      bodyError_ = ec;
      return std::nullopt;
    }
    return ArrivedBody(std::move(data));
  }

  void writeAnswer(Answer a, bool head, bool keepAlive, unsigned version, bool bodyLeft) {
    const bool unread = bodyLeft || (parser_ && !parser_->is_done());
    parser_.reset();
    if (bodyError_) {
      // The body could not be read: the host answers for it, as it would have before the call.
      srv_.endRequest();
      busy_ = false;
      const auto ec = std::exchange(bodyError_, {});
      if (!refuse(ec)) closeNow();
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(a.status);
    for (auto& [k, v] : a.headers) {
      if (!validHeaderName(k) || !validHeaderValue(v)) continue;
      // Length and framing are the server's business.
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection"))
        continue;
      res->insert(k, v);
    }
    const bool noBody = a.status == 204 || a.status == 304;
    if (noBody) {
      a.body.clear();
    } else {
      res->content_length(a.body.size());
      if (!head) res->body() = std::move(a.body);
    }
    const bool keep = keepAlive && !a.close && !closing_ && !srv_.draining_ && !unread;
    res->keep_alive(keep);
    stream_.expires_after(srv_.opts_.bodyTimeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res, keep, unread](beast::error_code ec, std::size_t) {
          self->busy_ = false;
          self->srv_.endRequest();
          if (ec) return self->closeNow();
          // A body nobody read ends the connection. Closing with its bytes unread would reset
          // the connection and a client that sends all before it reads (most do) would lose the
          // answer, so up to the body limit is read and dropped first, as nginx does.
          if (unread)
            return self->linger(self->srv_.opts_.bodyLimit + (64u << 10),
                                self->srv_.opts_.bodyTimeout, kLingerPause);
          if (!keep) return self->closeNow();
          self->waitForRequest();
        });
  }

  // Sends the refusal, then stops sending and reads what the client still sends for a moment,
  // so the client sees the answer instead of a reset.
  void writeRefusal(Answer a) {
    AddBrowserHeaders(a, false);
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(a.status);
    for (auto& [k, v] : a.headers) res->insert(k, v);
    res->body() = std::move(a.body);
    res->keep_alive(false);
    res->prepare_payload();
    stream_.expires_after(srv_.opts_.bodyTimeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return self->closeNow();
                        self->linger(16u << 20, std::chrono::seconds(2), std::chrono::seconds(2));
                      });
  }

  // Stops sending and reads (and drops) what the client still sends, up to `limit` bytes, for
  // at most `time` and while the client pauses no longer than `pause`, then closes.
  void linger(std::size_t limit, std::chrono::steady_clock::duration time,
              std::chrono::steady_clock::duration pause) {
    beast::error_code sec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
    drainLimit_ = limit;
    lingerEnd_ = std::chrono::steady_clock::now() + time;
    lingerPause_ = pause;
    drain();
  }

  void drain() {
    buffer_.clear();
    const auto left = lingerEnd_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return closeNow();
    stream_.expires_after(std::min(left, lingerPause_));
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > self->drainLimit_) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // A plugin call in flight, from the header until its answer is handed to the write.
  struct Call {
    explicit Call(Request r) : req(std::move(r)) {}
    Request req;
    std::optional<ArrivedBody> arrived;
    bool hasBody = false;
    bool keep = false;
    Answer answer;
    std::unique_ptr<base::Fiber> fiber;
    base::RunGate gate;
  };

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<Call> call_;
  // Keeps the session while its call waits, with nobody else holding it.
  std::shared_ptr<HttpSession> callSelf_;
  std::string body_;  // a body read before the call
  // Kept from the header until the answer, so the plugin can read the body in between.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Server& srv_;
  bool first_ = true;
  bool busy_ = false;
  bool closing_ = false;
  bool expectContinue_ = false;
  bool bodyStarted_ = false;
  beast::error_code bodyError_;
  std::size_t drained_ = 0;
  std::size_t drainLimit_ = 0;
  std::chrono::steady_clock::time_point lingerEnd_{};
  std::chrono::steady_clock::duration lingerPause_{};
};

std::expected<std::size_t, std::string> ConnectionBody::Read(std::span<char> buf) {
  if (ended_) return std::size_t{0};
  std::optional<std::expected<std::size_t, std::string>> got;
  base::Fiber* f = base::Fiber::Current();
  if (f == nullptr || !f->Scheduled()) {
    // Without a fiber the call holds the connection's thread: nothing could read for it.
    return std::unexpected(std::string("body read outside a request"));
  }
  // Through the context: a call that held its thread too long may no longer run on its runner.
  net::post(session_.stream_.get_executor(), [this, buf, &got, f] {
    session_.readBodySome(buf, [&got, f](std::expected<std::size_t, std::string> r) {
      got = std::move(r);
      f->Ready();
    });
  });
  f->Suspend();
  if (*got && **got == 0) ended_ = true;
  return std::move(*got);
}

namespace {

// One I/O context per I/O thread: threads that share one context contend for its scheduler and
// wake each other for every handler, which cost a third of the request rate under load. Plugin
// calls run on these threads too, each on a fiber that suspends while the call waits.
std::vector<std::unique_ptr<net::io_context>> makeContexts(ServerOptions& o) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (o.ioThreads == 0) o.ioThreads = std::min(cores, 8u);
  std::vector<std::unique_ptr<net::io_context>> contexts;
  // Run by one thread each; other threads only post to them.
  for (unsigned i = 0; i < o.ioThreads; ++i)
    contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}

}  // namespace

Server::Server(ServerOptions opts, host::Hooks& hooks, Store& store, Settings& settings, Hub& hub,
               Logger& log)
    : opts_(std::move(opts)),
      hooks_(hooks),
      store_(store),
      settings_(settings),
      hub_(hub),
      log_(log),
      services_{hooks, store, settings, log, opts_.adminKey},
      iocs_(makeContexts(opts_)),
      acceptor_(iocs_.front()->get_executor()),
      acceptRetry_(acceptor_.get_executor()) {
  for (auto& c : iocs_) work_.emplace_back(c->get_executor());
}

Server::~Server() {
  Stop();
}

std::expected<tcp::endpoint, std::string> Server::Listen() {
  beast::error_code ec;
  const auto addr = net::ip::make_address(opts_.host, ec);
  if (ec) return std::unexpected("listen address " + opts_.host + ": " + ec.message());
  const tcp::endpoint ep(addr, opts_.port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string where = opts_.host + ":" + std::to_string(opts_.port);
    return std::unexpected("listen on " + where + ": " + ec.message());
  }
  return acceptor_.local_endpoint(ec);
}

thread_local Server::Runner* Server::tRunner_ = nullptr;

Server::Runner* Server::currentRunner() {
  return tRunner_;
}

void Server::Start() {
  net::post(acceptor_.get_executor(), [this] { accept(); });
  base::MutexLock lock(runnersMu_);
  for (auto& c : iocs_) startRunner(*c);
  watcher_ = std::thread([this] { watchCalls(); });
}

void Server::startRunner(net::io_context& ctx) {
  Runner& r = runners_.emplace_back(ctx);
  r.thread = std::thread([this, &r] { run(r); });
}

void Server::run(Runner& r) {
  tRunner_ = &r;
  while (r.current.load() && r.ctx->run_one() != 0) {
  }
  tRunner_ = nullptr;
  // What the last handler posted waits in the context's queue; a post from outside a handler
  // wakes the runner that took over.
  if (!r.current.load()) net::post(*r.ctx, [] {});
  r.gone.store(true);
}

void Server::watchCalls() {
  base::MutexLock lock(runnersMu_);
  while (!watchStop_) {
    (void)lock.WaitUntil(watchCv_, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    const std::int64_t now = steadyNs();
    std::size_t held = 0;
    for (auto it = runners_.begin(); it != runners_.end();) {
      const std::int64_t since = it->callSince.load();
      if (it->current.load() && since != 0 &&
          now - since > std::chrono::nanoseconds(kHeldCall).count()) {
        it->current.store(false);
        startRunner(*it->ctx);
        ++held;
      }
      if (it->gone.load()) {
        it->thread.join();
        it = runners_.erase(it);
      } else {
        ++it;
      }
    }
    if (held != 0 && warningDue(lastHeldWarning_, std::chrono::seconds(60)))
      log_.Warn("A plugin call held its thread; another serves its connections",
                {"after_ms", std::to_string(kHeldCall.count())});
  }
}

void Server::accept() {
  auto& target = *iocs_[nextIoc_++ % iocs_.size()];
  acceptor_.async_accept(target.get_executor(), [this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      acceptBackoff_ = std::chrono::milliseconds(0);
      beast::error_code oec;
      s.set_option(tcp::no_delay(true), oec);
      auto session = std::make_shared<HttpSession>(std::move(s), *this);
      if (track(session)) {
        session->Start();
      } else {
        ++refusedConnections_;
        if (warningDue(lastFullWarning_, std::chrono::seconds(10))) {
          log_.Warn("Too many open connections; closing new ones",
                    {"limit", std::to_string(opts_.maxConnections), "closed",
                     std::to_string(refusedConnections_)});
          refusedConnections_ = 0;
        }
      }
    } else if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
               ec == net::error::no_memory ||
               ec == boost::system::errc::too_many_files_open_in_system) {
      // The pending connection stays queued, so accepting again at once fails again at once.
      return acceptLater(ec);
    }
    accept();
  });
}

void Server::acceptLater(const boost::system::error_code& ec) {
  using namespace std::chrono_literals;
  ++acceptFailures_;
  if (warningDue(lastAcceptWarning_, 10s)) {
    log_.Warn("Out of file descriptors; accepting again shortly",
              {"error", ec.message(), "failures", std::to_string(acceptFailures_)});
    acceptFailures_ = 0;
  }
  acceptBackoff_ = std::clamp(acceptBackoff_ * 2, 10ms, 1000ms);
  acceptRetry_.expires_after(acceptBackoff_);
  acceptRetry_.async_wait([this](beast::error_code tec) {
    if (tec || !acceptor_.is_open()) return;
    accept();
  });
}

bool Server::track(const std::shared_ptr<HttpSession>& s) {
  base::MutexLock lock(mu_);
  if (sessions_.size() + upgraded_ >= opts_.maxConnections) return false;
  sessions_.emplace(s.get(), s);
  return true;
}

std::shared_ptr<void> Server::upgradedSlot() {
  {
    base::MutexLock lock(mu_);
    ++upgraded_;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    base::MutexLock lock(mu_);
    --upgraded_;
  });
}

void Server::untrack(HttpSession* s) {
  base::MutexLock lock(mu_);
  sessions_.erase(s);
}

bool Server::beginRequest() {
  base::MutexLock lock(mu_);
  if (draining_) return false;
  ++inFlight_;
  ++calls_;
  return true;
}

void Server::endCall() {
  base::MutexLock lock(mu_);
  if (--calls_ == 0) idleCv_.notify_all();
}

void Server::endRequest() {
  base::MutexLock lock(mu_);
  if (--inFlight_ == 0) idleCv_.notify_all();
}

bool Server::Drain(std::chrono::steady_clock::time_point deadline) {
  {
    base::MutexLock lock(mu_);
    draining_ = true;
  }
  std::promise<void> closed;
  net::post(acceptor_.get_executor(), [this, &closed] {
    beast::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  std::vector<std::shared_ptr<HttpSession>> open;
  {
    base::MutexLock lock(mu_);
    for (auto& [raw, w] : sessions_)
      if (auto s = w.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->CloseIfIdle();
  open.clear();
  base::MutexLock lock(mu_);
  while (inFlight_ != 0)
    if (!lock.WaitUntil(idleCv_, deadline)) return inFlight_ == 0;
  return true;
}

void Server::WaitForCalls() {
  base::MutexLock lock(mu_);
  while (calls_ != 0) lock.Wait(idleCv_);
}

std::size_t Server::InFlight() {
  base::MutexLock lock(mu_);
  return inFlight_;
}

void Server::Stop() {
  std::list<Runner> runners;
  {
    base::MutexLock lock(runnersMu_);
    if (!watcher_.joinable()) return;
    watchStop_ = true;
  }
  watchCv_.notify_all();
  watcher_.join();
  // Calls still waiting finish first, on the I/O threads; their answers are then dropped with
  // the sockets.
  WaitForCalls();
  work_.clear();
  for (auto& c : iocs_) c->stop();
  {
    base::MutexLock lock(runnersMu_);
    runners.swap(runners_);
  }
  for (auto& r : runners) r.thread.join();
}

}  // namespace standalone
