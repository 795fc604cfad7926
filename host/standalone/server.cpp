#include "host/standalone/server.h"

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

#include "host/standalone/assets.h"
#include "host/standalone/host_api.h"
#include "host/standalone/ids.h"
#include "json/json.h"

namespace standalone {
namespace {

// Mattermost's shapes for what the host's own REST answers.
struct PostJSON {
  std::string id;
  std::int64_t create_at = 0;
  std::int64_t update_at = 0;
  std::int64_t edit_at = 0;
  std::int64_t delete_at = 0;
  bool is_pinned = false;
  std::string user_id;
  std::string channel_id;
  std::string root_id;
  std::string original_id;
  std::string message;
  std::string type;
  json::Value props;
  std::string hashtags;
  std::string pending_post_id;
  std::int64_t reply_count = 0;
  std::int64_t last_reply_at = 0;
  json::Value participants;
  json::Value metadata;
};

struct ChannelJSON {
  std::string id;
  std::int64_t create_at = 0;
  std::int64_t update_at = 0;
  std::int64_t delete_at = 0;
  std::string team_id;
  std::string type;
  std::string display_name;
  std::string name;
  std::string header;
  std::string purpose;
  std::int64_t last_post_at = 0;
  std::int64_t total_msg_count = 0;
  std::int64_t extra_update_at = 0;
  std::string creator_id;
};

struct AppErrorJSON {
  std::string id;
  std::string message;
  std::string detailed_error;
  std::string request_id;
  std::int64_t status_code = 0;
};

}  // namespace
}  // namespace standalone

template <>
struct json::Record<standalone::PostJSON> {
  using P = standalone::PostJSON;
  static constexpr std::string_view name = "Post";
  static constexpr auto fields = std::tuple{json::field("id", &P::id),
                                            json::field("create_at", &P::create_at),
                                            json::field("update_at", &P::update_at),
                                            json::field("edit_at", &P::edit_at),
                                            json::field("delete_at", &P::delete_at),
                                            json::field("is_pinned", &P::is_pinned),
                                            json::field("user_id", &P::user_id),
                                            json::field("channel_id", &P::channel_id),
                                            json::field("root_id", &P::root_id),
                                            json::field("original_id", &P::original_id),
                                            json::field("message", &P::message),
                                            json::field("type", &P::type),
                                            json::field("props", &P::props),
                                            json::field("hashtags", &P::hashtags),
                                            json::field("pending_post_id", &P::pending_post_id),
                                            json::field("reply_count", &P::reply_count),
                                            json::field("last_reply_at", &P::last_reply_at),
                                            json::field("participants", &P::participants),
                                            json::field("metadata", &P::metadata)};
};

template <>
struct json::Record<standalone::ChannelJSON> {
  using C = standalone::ChannelJSON;
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields = std::tuple{json::field("id", &C::id),
                                            json::field("create_at", &C::create_at),
                                            json::field("update_at", &C::update_at),
                                            json::field("delete_at", &C::delete_at),
                                            json::field("team_id", &C::team_id),
                                            json::field("type", &C::type),
                                            json::field("display_name", &C::display_name),
                                            json::field("name", &C::name),
                                            json::field("header", &C::header),
                                            json::field("purpose", &C::purpose),
                                            json::field("last_post_at", &C::last_post_at),
                                            json::field("total_msg_count", &C::total_msg_count),
                                            json::field("extra_update_at", &C::extra_update_at),
                                            json::field("creator_id", &C::creator_id)};
};

template <>
struct json::Record<standalone::AppErrorJSON> {
  using E = standalone::AppErrorJSON;
  static constexpr std::string_view name = "AppError";
  static constexpr auto fields = std::tuple{
      json::field("id", &E::id), json::field("message", &E::message),
      json::field("detailed_error", &E::detailed_error), json::field("request_id", &E::request_id),
      json::field("status_code", &E::status_code)};
};

namespace standalone {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kPluginPrefix = "/plugins/com.ferncove.pulseboard";
constexpr std::int64_t kDefaultPerPage = 60;
constexpr std::int64_t kMaxPerPage = 200;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query values also decode '+' as a space, as form encoding does.
std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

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

// A prepared answer; written on the connection's strand.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;
};

Answer jsonAnswer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

Answer errorAnswer(unsigned status, std::string_view id, std::string_view message,
                   std::string_view requestId = {}, std::string_view detail = {}) {
  AppErrorJSON e;
  e.id = id;
  e.message = message;
  e.detailed_error = detail;
  e.request_id = requestId;
  e.status_code = status;
  return jsonAnswer(status, json::Marshal(e));
}

Answer notFound(std::string_view requestId = {}) {
  return errorAnswer(404, "api.context.404.app_error", "Sorry, we could not find the page.",
                     requestId);
}

PostJSON toJSON(const PostRow& r) {
  PostJSON p;
  p.id = r.Id;
  p.create_at = r.CreateAt;
  p.update_at = r.UpdateAt;
  p.edit_at = r.EditAt;
  p.user_id = r.UserId;
  p.channel_id = r.ChannelId;
  p.root_id = r.RootId;
  p.message = r.Message;
  p.type = r.Type;
  p.props = json::Raw{r.Props.empty() ? std::string("{}") : r.Props};
  p.metadata = json::Object{};
  return p;
}

// Mattermost's paging: page from 0, per_page defaulting to 60 and capped at 200.
std::optional<std::int64_t> intParam(std::string_view rawQuery, std::string_view name,
                                     std::int64_t dflt, bool* bad) {
  auto v = QueryParam(rawQuery, name);
  if (!v || v->empty()) return dflt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) {
    *bad = true;
    return std::nullopt;
  }
  return n;
}

// Writes a plugin's answer into memory, as the plugin produces it.
class BufferedWriter final : public host::ResponseWriter {
 public:
  host::Header& Headers() override { return live_; }
  void WriteHeader(int status) override {
    if (status_) return;
    status_ = status;
    sent_ = live_;
  }
  std::expected<std::size_t, std::string> Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  int status() const { return status_ ? status_ : 200; }
  const host::Header& sent() const { return status_ ? sent_ : live_; }
  std::string& body() { return body_; }

 private:
  host::Header live_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "ico") return "image/x-icon";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> DecodePath(std::string_view raw) {
  return decode(raw, false);
}

std::optional<std::string> QueryParam(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    const auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    const auto eq = pair.find('=');
    auto key = decode(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string();
    auto val = decode(pair.substr(eq + 1), true);
    if (val) return val;
  }
  return std::nullopt;
}

// The body of a request as the plugin reads it: straight from the connection, as it arrives.
// Read blocks the calling (pool) thread until the connection's strand read some bytes.
class ConnectionBody final : public host::BodyReader {
 public:
  explicit ConnectionBody(std::shared_ptr<HttpSession> s);
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override;

 private:
  std::shared_ptr<HttpSession> session_;
  bool ended_ = false;
};

// What a body nobody read may still bring before its connection closes.
constexpr std::size_t kUnreadLinger = 1u << 20;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Request = http::request_header<>;

  HttpSession(tcp::socket socket, Server& srv) : stream_(std::move(socket)), srv_(srv) {}
  ~HttpSession() { srv_.untrack(this); }

  void Start() { waitForRequest(); }
  friend class ConnectionBody;

  // From any thread: close now unless a request is being served; then close after its answer.
  void CloseIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_) self->closeNow();
    });
  }

 private:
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
      writeRefusal(errorAnswer(413, "api.context.request_body_too_large.app_error",
                               "The request body is larger than 8 MiB."));
      return true;
    }
    if (ec == http::error::header_limit) {
      writeRefusal(errorAnswer(431, "api.context.request_header_too_large.app_error",
                               "The request header is too large."));
      return true;
    }
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      writeRefusal(errorAnswer(400, "api.context.bad_request.app_error", "Malformed request."));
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
    const std::string_view target(req.target().data(), req.target().size());
    const auto qpos = target.find('?');
    const auto path = DecodePath(target.substr(0, qpos));
    if (path && *path == "/api/v4/websocket" && websocket::is_upgrade(req)) {
      const std::string_view query =
          qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
      auto channel = QueryParam(query, "channel_id");
      if (channel && channel->empty()) channel.reset();
      stream_.expires_never();
      auto ws =
          std::make_shared<WsSession>(stream_.release_socket(), srv_.hub_, std::move(channel));
      auto msg = parser_->release();
      ws->Run(WsSession::Request(std::move(msg.base())));
      return;
    }
    // The body is not read here: the plugin reads it as it wants, after it looked at the header
    // (the secret), so a caller without the secret costs no body buffer.
    const auto expect = req[http::field::expect];
    expectContinue_ = equalFold(std::string_view(expect.data(), expect.size()), "100-continue");
    dispatch();
  }

  // Reads the next body bytes into `buf` for a plugin call waiting on another thread; `done`
  // gets their number, 0 at the end of the body, or the failure. On the connection's strand.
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

  void dispatch() {
    // A request that arrives once stopping began is not started; its client sees the
    // connection close without an answer, so nothing was acknowledged.
    if (!srv_.beginRequest()) return closeNow();
    busy_ = true;
    bodyStarted_ = false;
    auto req = std::make_shared<Request>(parser_->get().base());
    const bool hasBody = !parser_->is_done();
    const bool keep = parser_->get().keep_alive();
    net::post(*srv_.workers_, [self = shared_from_this(), req, hasBody, keep] {
      ConnectionBody body(self);
      Answer a = self->handle(*req, hasBody ? &body : nullptr);
      self->srv_.endCall();
      const bool head = req->method() == http::verb::head;
      const unsigned version = req->version();
      net::post(self->stream_.get_executor(),
                [self, a = std::move(a), head, keep, version]() mutable {
                  self->writeAnswer(std::move(a), head, keep, version);
                });
    });
  }

  void writeAnswer(Answer a, bool head, bool keepAlive, unsigned version) {
    const bool unread = parser_ && !parser_->is_done();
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
      if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") ||
          equalFold(k, "Connection"))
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
          // A body nobody read ends the connection; a short linger lets the client see the
          // answer instead of a reset, without reading megabytes for nothing.
          if (unread) return self->linger(kUnreadLinger, std::chrono::seconds(1));
          if (!keep) return self->closeNow();
          self->waitForRequest();
        });
  }

  // Sends the refusal, then stops sending and reads what the client still sends for a moment,
  // so the client sees the answer instead of a reset.
  void writeRefusal(Answer a) {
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
                        self->linger(16u << 20, std::chrono::seconds(2));
                      });
  }

  // Stops sending and reads (and drops) what the client still sends, up to `limit` bytes or
  // for `time`, then closes.
  void linger(std::size_t limit, std::chrono::steady_clock::duration time) {
    beast::error_code sec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, sec);
    stream_.expires_after(time);
    drainLimit_ = limit;
    drain();
  }

  void drain() {
    buffer_.clear();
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

  bool authorized(const Request& req) {
    const std::string secret = srv_.settings_.Secret();
    if (secret.empty()) return false;
    const auto h = req[http::field::authorization];
    const std::string_view v(h.data(), h.size());
    // The plugin's own secret header opens these routes too, so one agent setting serves both.
    const auto x = req["X-Pulseboard-Secret"];
    const bool header = ConstantTimeEquals(std::string_view(x.data(), x.size()), secret);
    // Mattermost takes the scheme word in any case.
    const bool bearer = v.size() >= 7 && equalFold(v.substr(0, 7), "bearer ") &&
                        ConstantTimeEquals(v.substr(7), secret);
    return header || bearer;
  }

  Answer handle(const Request& req, host::BodyReader* body) {
    const std::string requestId = NewId();
    const std::string_view target(req.target().data(), req.target().size());
    const auto qpos = target.find('?');
    const std::string_view query =
        qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    if (target.empty() || target.front() != '/')
      return errorAnswer(400, "api.context.bad_request.app_error", "Malformed request target.",
                         requestId);
    const auto decoded = DecodePath(target.substr(0, qpos));
    if (!decoded)
      return errorAnswer(400, "api.context.bad_request.app_error",
                         "Malformed percent-escape in the URL path.", requestId);
    const std::string& path = *decoded;

    if (path == kPluginPrefix ||
        (path.size() > kPluginPrefix.size() && path.starts_with(kPluginPrefix) &&
         path[kPluginPrefix.size()] == '/'))
      return servePlugin(req, body, path.substr(kPluginPrefix.size()), query, requestId);

    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    if (path == "/" || path.starts_with("/static/")) {
      if (!get) return methodNotAllowed(requestId);
      return serveAsset(path, requestId);
    }
    if (path == "/api/v4/websocket")
      return errorAnswer(400, "api.web_socket.connect.upgrade.app_error",
                         "A WebSocket upgrade is required.", requestId);
    const bool isPost = path.starts_with("/api/v4/posts/");
    const bool isChannelPosts =
        path.starts_with("/api/v4/channels/") && path.ends_with("/posts") &&
        path.size() > std::string_view("/api/v4/channels//posts").size() - 1;
    const bool isChannels = path == "/api/v4/channels";
    if (!isPost && !isChannelPosts && !isChannels) return notFound(requestId);
    if (!authorized(req))
      return errorAnswer(401, "api.context.session_expired.app_error",
                         "Invalid or expired session, please login again.", requestId);
    if (!get) return methodNotAllowed(requestId);
    if (isPost) return servePost(path.substr(std::string_view("/api/v4/posts/").size()), requestId);
    bool bad = false;
    const auto page = intParam(query, "page", 0, &bad);
    const auto perPageAsked = intParam(query, "per_page", kDefaultPerPage, &bad);
    if (bad)
      return errorAnswer(400, "api.context.invalid_url_param.app_error",
                         "Invalid or missing page or per_page parameter in request URL.",
                         requestId);
    const std::int64_t perPage = std::min(*perPageAsked, kMaxPerPage);
    if (isChannels) return serveChannels(*page, perPage, requestId);
    const std::string_view prefix = "/api/v4/channels/";
    const std::string channel =
        path.substr(prefix.size(), path.size() - prefix.size() - std::string_view("/posts").size());
    return serveChannelPosts(channel, *page, perPage, requestId);
  }

  Answer methodNotAllowed(const std::string& requestId) {
    Answer a = errorAnswer(405, "api.context.405.app_error", "Method not allowed.", requestId);
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }

  Answer serveAsset(const std::string& path, const std::string& requestId) {
    std::string name;
    if (path == "/") {
      name = "index.html";
    } else {
      const std::string_view rest =
          std::string_view(path).substr(std::string_view("/static/").size());
      // Names are looked up in the built-in table only, but a name that tries to climb out is
      // refused outright.
      std::string_view seg, r = rest;
      while (true) {
        const auto slash = r.find('/');
        seg = r.substr(0, slash);
        if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
            seg.find('\0') != std::string_view::npos)
          return errorAnswer(400, "api.context.bad_request.app_error", "Invalid file path.",
                             requestId);
        if (slash == std::string_view::npos) break;
        r = r.substr(slash + 1);
      }
      name = "static/";
      name += rest;
    }
    const Asset* asset = FindAsset(name);
    if (!asset) return notFound(requestId);
    Answer a;
    a.headers.emplace_back("Content-Type", std::string(ContentTypeFor(name)));
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    a.headers.emplace_back("Cache-Control", "no-cache");
    a.body.assign(asset->data);
    return a;
  }

  Answer servePost(std::string_view id, const std::string& requestId) {
    if (id.empty() || id.find('/') != std::string_view::npos) return notFound(requestId);
    auto r = srv_.store_.GetPost(id);
    if (!r) {
      srv_.log_.Warn("Failed to read a post", {"error", r.error()});
      return errorAnswer(500, "app.post.get.app_error", "Unable to get the post.", requestId);
    }
    if (!*r)
      return errorAnswer(404, "app.post.get.app_error", "Unable to get the post.", requestId);
    return jsonAnswer(200, json::Marshal(toJSON(**r)));
  }

  Answer serveChannelPosts(const std::string& channel, std::int64_t page, std::int64_t perPage,
                           const std::string& requestId) {
    bool hasNext = false;
    auto r = srv_.store_.ChannelPosts(channel, page, perPage, &hasNext);
    if (!r) {
      srv_.log_.Warn("Failed to list posts", {"error", r.error()});
      return errorAnswer(500, "app.post.get_posts.app_error", "Unable to get the posts.",
                         requestId);
    }
    auto& rows = *r;
    std::string s = "{\"order\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) s += ',';
      json::WriteString(s, rows[i].Id);
    }
    s += "],\"posts\":{";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i) s += ',';
      json::WriteString(s, rows[i].Id);
      s += ':';
      json::Write(s, toJSON(rows[i]));
    }
    s += "},\"next_post_id\":\"\",\"prev_post_id\":\"\",\"has_next\":";
    s += hasNext ? "true" : "false";
    s += '}';
    return jsonAnswer(200, std::move(s));
  }

  Answer serveChannels(std::int64_t page, std::int64_t perPage, const std::string& requestId) {
    auto r = srv_.store_.Channels(page, perPage);
    if (!r) {
      srv_.log_.Warn("Failed to list channels", {"error", r.error()});
      return errorAnswer(500, "app.channel.get_all.app_error", "Unable to get the channels.",
                         requestId);
    }
    std::vector<ChannelJSON> out;
    out.reserve(r->size());
    for (auto& c : *r) {
      ChannelJSON j;
      j.id = c.Id;
      j.type = "O";
      j.display_name = c.Id;
      j.name = c.Id;
      j.last_post_at = c.LastPostAt;
      j.total_msg_count = c.PostCount;
      out.push_back(std::move(j));
    }
    return jsonAnswer(200, json::Marshal(out));
  }

  Answer servePlugin(const Request& req, host::BodyReader* body, std::string path,
                     std::string_view query, const std::string& requestId) {
    host::Request hr;
    hr.Method = std::string(req.method_string());
    hr.Path = std::move(path);
    hr.RawQuery = std::string(query);
    for (const auto& f : req) {
      const std::string_view name(f.name_string().data(), f.name_string().size());
      // As Mattermost does: these would let a caller pose as a user or another plugin.
      if (equalFold(name, "Mattermost-User-Id") || equalFold(name, "Mattermost-Plugin-ID"))
        continue;
      hr.Headers.Add(name, std::string_view(f.value().data(), f.value().size()));
    }
    hr.Body = body;
    host::Context ctx{requestId, {}};
    BufferedWriter w;
    try {
      srv_.hooks_.ServeHTTP(ctx, w, hr);
    } catch (const std::exception& e) {
      srv_.log_.Error("Plugin request failed", {"error", e.what(), "request_id", requestId});
      return errorAnswer(500, "api.plugin.serve.app_error", "The plugin failed.", requestId);
    } catch (...) {
      srv_.log_.Error("Plugin request failed", {"request_id", requestId});
      return errorAnswer(500, "api.plugin.serve.app_error", "The plugin failed.", requestId);
    }
    Answer a;
    int status = w.status();
    if (status < 200 || status > 999) {
      srv_.log_.Warn("Plugin wrote an invalid status", {"status", std::to_string(status)});
      status = 500;
    }
    a.status = static_cast<unsigned>(status);
    for (const auto& [k, v] : w.sent().All()) a.headers.emplace_back(k, v);
    a.body = std::move(w.body());
    return a;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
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
};

ConnectionBody::ConnectionBody(std::shared_ptr<HttpSession> s) : session_(std::move(s)) {}

std::expected<std::size_t, std::string> ConnectionBody::Read(std::span<char> buf) {
  if (ended_) return std::size_t{0};
  std::promise<std::expected<std::size_t, std::string>> result;
  auto got = result.get_future();
  net::post(session_->stream_.get_executor(), [this, buf, &result] {
    session_->readBodySome(buf, [&result](std::expected<std::size_t, std::string> r) {
      result.set_value(std::move(r));
    });
  });
  auto r = got.get();
  if (r && *r == 0) ended_ = true;
  return r;
}

Server::Server(ServerOptions opts, host::Hooks& hooks, Store& store, Settings& settings, Hub& hub,
               Logger& log)
    : opts_(std::move(opts)),
      hooks_(hooks),
      store_(store),
      settings_(settings),
      hub_(hub),
      log_(log),
      acceptor_(net::make_strand(ioc_)),
      acceptRetry_(acceptor_.get_executor()),
      work_(ioc_.get_executor()) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (opts_.ioThreads == 0) opts_.ioThreads = cores;
  // Plugin calls block on the store; more of them than cores keeps the group commits full.
  if (opts_.workers == 0) opts_.workers = std::clamp(cores * 4, 8u, 64u);
  workers_ = std::make_unique<net::thread_pool>(opts_.workers);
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

void Server::Start() {
  net::post(acceptor_.get_executor(), [this] { accept(); });
  for (unsigned i = 0; i < opts_.ioThreads; ++i) ioThreads_.emplace_back([this] { ioc_.run(); });
}

void Server::accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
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
        const auto now = std::chrono::steady_clock::now();
        if (lastFullWarning_ == std::chrono::steady_clock::time_point{} ||
            now - lastFullWarning_ >= std::chrono::seconds(10)) {
          log_.Warn("Too many open connections; closing new ones",
                    {"limit", std::to_string(opts_.maxConnections), "closed",
                     std::to_string(refusedConnections_)});
          lastFullWarning_ = now;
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
  const auto now = std::chrono::steady_clock::now();
  if (lastAcceptWarning_ == std::chrono::steady_clock::time_point{} ||
      now - lastAcceptWarning_ >= 10s) {
    log_.Warn("Out of file descriptors; accepting again shortly",
              {"error", ec.message(), "failures", std::to_string(acceptFailures_)});
    lastAcceptWarning_ = now;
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
  std::lock_guard lock(mu_);
  if (sessions_.size() >= opts_.maxConnections) return false;
  sessions_.emplace(s.get(), s);
  return true;
}

void Server::untrack(HttpSession* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
}

bool Server::beginRequest() {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  ++inFlight_;
  ++calls_;
  return true;
}

void Server::endCall() {
  std::lock_guard lock(mu_);
  if (--calls_ == 0) idleCv_.notify_all();
}

void Server::endRequest() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0) idleCv_.notify_all();
}

bool Server::Drain(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    for (auto& [raw, w] : sessions_)
      if (auto s = w.lock()) open.push_back(std::move(s));
  }
  for (auto& s : open) s->CloseIfIdle();
  open.clear();
  std::unique_lock lock(mu_);
  return idleCv_.wait_until(lock, deadline, [&] { return inFlight_ == 0; });
}

void Server::WaitForCalls() {
  std::unique_lock lock(mu_);
  idleCv_.wait(lock, [&] { return calls_ == 0; });
}

std::size_t Server::InFlight() {
  std::lock_guard lock(mu_);
  return inFlight_;
}

void Server::Stop() {
  // Calls still on the pool finish first; their answers are then dropped with the sockets.
  if (workers_) {
    workers_->join();
    workers_.reset();
  }
  work_.reset();
  ioc_.stop();
  for (auto& t : ioThreads_) t.join();
  ioThreads_.clear();
}

}  // namespace standalone
