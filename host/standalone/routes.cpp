/*
 * Answers one HTTP request from memory. HandleRequest calls route, which decodes the path and
 * picks a handler: the plugin, a built-in asset, or a read of posts or channels from the store.
 * Only the store routes check the secret here; plugin requests are passed on without that check.
 * Each handler returns a complete Answer, errors included, and AddBrowserHeaders then fills in
 * headers the handler left out. No state is kept here between requests.
 */
#include "host/standalone/routes.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include "host/credentials.h"
#include "host/standalone/assets.h"
#include "host/standalone/ids.h"
#include "host/standalone/rest.h"
#include "json/json.h"

namespace standalone {
namespace http = boost::beast::http;

namespace {

constexpr std::int64_t kDefaultPerPage = 60;
constexpr std::int64_t kMaxPerPage = 200;

// Returns -1 for anything but a hex digit, which decode turns into a failure of the whole string.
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
      // Both digits must be inside the string: "%41" passes with 2 < 3, while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result isn't decoded again, so "%252F" stops at
      // "%2F".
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

Answer notFound(std::string_view requestId) {
  return ErrorAnswer(404, "api.context.404.app_error", "Sorry, we could not find the page.",
                     requestId);
}

// Members not set here, such as delete_at and reply_count, keep the defaults of PostJSON.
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
  // The text goes into the answer as it is, so a row without props needs "{}": an empty string
  // there would break the JSON around it.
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
  // Trailing characters, overflow and negative numbers are all errors. `bad` is only ever set,
  // never cleared, so the caller can share one flag between several calls and test it once.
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
    // The first status wins; later calls change nothing.
    if (status_) return;
    status_ = status;
    // A copy, because the plugin still holds a reference to live_ and what it changes there after
    // this point must not reach the client.
    sent_ = live_;
  }
  std::expected<std::size_t, std::string> Write(std::string_view data) override {
    // A write without a status means 200 and fixes the headers, even when `data` is empty.
    if (!status_) WriteHeader(200);
    body_.append(data);
    return data.size();
  }
  int status() const { return status_ ? status_ : 200; }
  // A plugin that neither wrote nor set a status still gets its headers sent, with status 200.
  const host::Header& sent() const { return status_ ? sent_ : live_; }
  std::string& body() { return body_; }

 private:
  host::Header live_, sent_;
  int status_ = 0;
  std::string body_;
};

bool authorized(const Services& s, const Request& req) {
  return HasSecret(s.settings, req);
}

}  // namespace

bool HasSecret(const Settings& settings, const Request& req) {
  // Read anew for each request, so a changed secret counts from the next one on.
  const std::string secret = settings.Secret();
  // Without this an unset secret would let everyone in: a missing header reads as an empty string,
  // which would equal it.
  if (secret.empty()) return false;
  const auto h = req[http::field::authorization];
  const std::string_view v(h.data(), h.size());
  // The plugin's own secret header opens these routes too, so one agent setting serves both.
  const auto x = req[host::kSecretHeader];
  // The comparison takes the same time wherever the first difference lies, so response times don't
  // tell how much of a guess was right.
  const bool header = host::ConstantTimeEquals(std::string_view(x.data(), x.size()), secret);
  // Mattermost takes the scheme word in any case.
  const bool bearer = v.size() >= 7 && EqualFold(v.substr(0, 7), "bearer ") &&
                      host::ConstantTimeEquals(v.substr(7), secret);
  return header || bearer;
}

namespace {

Answer methodNotAllowed(const std::string& requestId) {
  Answer a = ErrorAnswer(405, "api.context.405.app_error", "Method not allowed.", requestId);
  a.headers.emplace_back("Allow", "GET, HEAD");
  return a;
}

// Expects "/" or a path that starts with "/static/", which route has checked; the substr below
// relies on it. "/static/css/a.css" is looked up as "static/css/a.css".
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
    // Checks one segment per round. The path is already percent-decoded, so "%2e%2e" is caught as
    // "..". Empty segments are refused as well, which makes "/static/" and "/static/a//b" a 400.
    while (true) {
      const auto slash = r.find('/');
      seg = r.substr(0, slash);
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos ||
          seg.find('\0') != std::string_view::npos)
        return ErrorAnswer(400, "api.context.bad_request.app_error", "Invalid file path.",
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
  // Browsers may keep a copy but must ask again before using it. Set here, it also stops
  // AddBrowserHeaders from adding its own value.
  a.headers.emplace_back("Cache-Control", "no-cache");
  a.body.assign(asset->data);
  return a;
}

Answer servePost(const Services& s, std::string_view id, const std::string& requestId) {
  if (id.empty() || id.find('/') != std::string_view::npos) return notFound(requestId);
  auto r = s.store.GetPost(id);
  // The result has two levels: an error means the store failed and gives 500, while a success
  // without a row means there is no such post and gives 404. The store's own message goes to the
  // log and not to the client.
  if (!r) {
    s.log.Warn("Failed to read a post", {"error", r.error().message});
    return ErrorAnswer(500, "app.post.get.app_error", "Unable to get the post.", requestId);
  }
  if (!*r) return ErrorAnswer(404, "app.post.get.app_error", "Unable to get the post.", requestId);
  return JSONAnswer(200, json::Marshal(toJSON(**r)));
}

Answer serveChannelPosts(const Services& s, const std::string& channel, std::int64_t page,
                         std::int64_t perPage, const std::string& requestId) {
  bool hasNext = false;
  auto r = s.store.ChannelPosts(channel, page, perPage, &hasNext);
  if (!r) {
    s.log.Warn("Failed to list posts", {"error", r.error().message});
    return ErrorAnswer(500, "app.post.get_posts.app_error", "Unable to get the posts.", requestId);
  }
  PostListJSON list;
  list.order.reserve(r->size());
  // The object is put together by hand to keep the store's order: rows a and b give
  // {"a":{...},"b":{...}}, and no rows give {}.
  list.posts.text = "{";
  for (const PostRow& row : *r) {
    // Has to run before the push_back below, since an empty `order` is what marks the first row.
    if (!list.order.empty()) list.posts.text += ',';
    list.order.push_back(row.Id);
    json::WriteString(list.posts.text, row.Id);
    list.posts.text += ':';
    json::Write(list.posts.text, toJSON(row));
  }
  list.posts.text += '}';
  list.has_next = hasNext;
  return JSONAnswer(200, json::Marshal(list));
}

Answer serveChannels(const Services& s, std::int64_t page, std::int64_t perPage,
                     const std::string& requestId) {
  auto r = s.store.Channels(page, perPage);
  if (!r) {
    s.log.Warn("Failed to list channels", {"error", r.error().message});
    return ErrorAnswer(500, "app.channel.get_all.app_error", "Unable to get the channels.",
                       requestId);
  }
  std::vector<ChannelJSON> out;
  out.reserve(r->size());
  for (auto& c : *r) {
    ChannelJSON j;
    j.id = c.Id;
    // Mattermost's type for a public channel.
    j.type = "O";
    j.display_name = c.Id;
    j.name = c.Id;
    j.last_post_at = c.LastPostAt;
    j.total_msg_count = c.PostCount;
    out.push_back(std::move(j));
  }
  return JSONAnswer(200, json::Marshal(out));
}

// `path` comes decoded and without the plugin prefix, so it is empty when the request named just
// the prefix; `query` is still encoded. The plugin runs within this call, and its answer is sent
// on only once it has returned.
Answer servePlugin(const Services& s, const Request& req, host::BodyReader* body, std::string path,
                   std::string_view query, const std::string& requestId) {
  host::Request hr;
  hr.Method = std::string(req.method_string());
  hr.Path = std::move(path);
  hr.RawQuery = std::string(query);
  for (const auto& f : req) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    // As Mattermost does: these would let a caller pose as a user or another plugin.
    if (EqualFold(name, host::kUserIdHeader) || EqualFold(name, host::kPluginIdHeader)) continue;
    // The admin key is for the host alone, so the plugin never gets to see it.
    if (EqualFold(name, kAdminKeyHeader)) continue;
    hr.Headers.Add(name, std::string_view(f.value().data(), f.value().size()));
  }
  // An empty key switches this off; compared as it is, it would match each request that lacks the
  // header. The user id is added after the loop dropped any the client sent, so the one the plugin
  // sees was put there by the host.
  if (!s.adminKey.empty()) {
    const auto key = req[kAdminKeyHeader];
    if (host::ConstantTimeEquals(std::string_view(key.data(), key.size()), s.adminKey)) {
      hr.Headers.Add(host::kUserIdHeader, kLocalAdminUserId);
    }
  }
  hr.Body = body;
  host::Context ctx{requestId, {}};
  BufferedWriter w;
  // An exception must not leave this function. Since the answer was only buffered, a half-written
  // one is thrown away and the client gets a clean 500.
  try {
    s.hooks.ServeHTTP(ctx, w, hr);
  } catch (const std::exception& e) {
    s.log.Error("Plugin request failed", {"error", e.what(), "request_id", requestId});
    return ErrorAnswer(500, "api.plugin.serve.app_error", "The plugin failed.", requestId);
  } catch (...) {
    s.log.Error("Plugin request failed", {"request_id", requestId});
    return ErrorAnswer(500, "api.plugin.serve.app_error", "The plugin failed.", requestId);
  }
  Answer a;
  int status = w.status();
  // 1xx is refused too, as it can't be a final status. Only the status is replaced; the plugin's
  // headers and body are still sent.
  if (status < 200 || status > 999) {
    s.log.Warn("Plugin wrote an invalid status", {"status", std::to_string(status)});
    status = 500;
  }
  a.status = static_cast<unsigned>(status);
  for (const auto& [k, v] : w.sent().All()) a.headers.emplace_back(k, v);
  a.body = std::move(w.body());
  return a;
}

}  // namespace

// Adds only headers the answer lacks, compared without regard to case, so a plugin's own
// Cache-Control stands. `page` is true for the assets: they get rules against framing by other
// sites, while other answers are kept out of caches.
void AddBrowserHeaders(Answer& a, bool page) {
  const auto add = [&a](std::string_view name, std::string_view value) {
    for (const auto& [k, v] : a.headers)
      if (EqualFold(k, name)) return;
    a.headers.emplace_back(name, value);
  };
  add("X-Content-Type-Options", "nosniff");
  add("Referrer-Policy", "no-referrer");
  if (page) {
    add("X-Frame-Options", "SAMEORIGIN");
    add("Content-Security-Policy", "frame-ancestors 'self'");
  } else {
    add("Cache-Control", "no-store");
  }
}

Answer JSONAnswer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = std::move(body);
  return a;
}

Answer ErrorAnswer(unsigned status, std::string_view id, std::string_view message,
                   std::string_view requestId, std::string_view detail) {
  AppErrorJSON e;
  e.id = id;
  e.message = message;
  e.detailed_error = detail;
  e.request_id = requestId;
  e.status_code = status;
  return JSONAnswer(status, json::Marshal(e));
}

// Uses a larger unit only when it divides evenly: 16777216 gives "16 MiB", 1536 gives "1536
// bytes". Zero divides by everything, hence the tests that keep it at "0 bytes".
std::string SizeText(std::size_t bytes) {
  if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

Answer BodyTooLarge(std::size_t limit) {
  return ErrorAnswer(413, "api.context.request_body_too_large.app_error",
                     "The request body is larger than " + SizeText(limit) + ".");
}

std::optional<std::string> DecodePath(std::string_view raw) {
  return decode(raw, false);
}

// Returns the first readable match. A pair whose escapes are broken is skipped, so "a=%zz&a=1"
// gives "1" for a. A name without '=' gives an empty string, which differs from the nullopt for a
// missing one.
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

namespace {

Answer route(const Services& s, const Request& req, host::BodyReader* body, bool* isPage) {
  // Made before the first check, so even the earliest error carries an id.
  const std::string requestId = NewId();
  const std::string_view target(req.target().data(), req.target().size());
  const auto qpos = target.find('?');
  const std::string_view query =
      qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
  if (target.empty() || target.front() != '/')
    return ErrorAnswer(400, "api.context.bad_request.app_error", "Malformed request target.",
                       requestId);
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path.
  const auto decoded = DecodePath(target.substr(0, qpos));
  if (!decoded)
    return ErrorAnswer(400, "api.context.bad_request.app_error",
                       "Malformed percent-escape in the URL path.", requestId);
  const std::string& path = *decoded;

  // The character after the prefix must be a '/', or a longer name that merely begins with the
  // prefix would reach the plugin.
  if (path == kPluginPrefix ||
      (path.size() > kPluginPrefix.size() && path.starts_with(kPluginPrefix) &&
       path[kPluginPrefix.size()] == '/'))
    return servePlugin(s, req, body, path.substr(kPluginPrefix.size()), query, requestId);

  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (path == "/" || path.starts_with("/static/")) {
    *isPage = true;
    // isPage is set before this, so errors under these paths get the page headers as well.
    if (!get) return methodNotAllowed(requestId);
    return serveAsset(path, requestId);
  }
  if (path == "/api/v4/websocket")
    return ErrorAnswer(400, "api.web_socket.connect.upgrade.app_error",
                       "A WebSocket upgrade is required.", requestId);
  const bool isPost = path.starts_with("/api/v4/posts/");
  // The length test keeps out "/api/v4/channels/posts", where start and end would share one slash:
  // it has 22 characters and 23 are needed. Without it the length computed for the channel name
  // further down would wrap below zero.
  const bool isChannelPosts = path.starts_with("/api/v4/channels/") && path.ends_with("/posts") &&
                              path.size() > std::string_view("/api/v4/channels//posts").size() - 1;
  const bool isChannels = path == "/api/v4/channels";
  if (!isPost && !isChannelPosts && !isChannels) return notFound(requestId);
  // Comes after the 404 for unknown paths and before the method check, so a caller without the
  // secret gets 401 whatever the method.
  if (!authorized(s, req))
    return ErrorAnswer(401, "api.context.session_expired.app_error",
                       "Invalid or expired session, please login again.", requestId);
  if (!get) return methodNotAllowed(requestId);
  if (isPost)
    return servePost(s, path.substr(std::string_view("/api/v4/posts/").size()), requestId);
  bool bad = false;
  const auto page = intParam(query, "page", 0, &bad);
  const auto perPageAsked = intParam(query, "per_page", kDefaultPerPage, &bad);
  if (bad)
    return ErrorAnswer(400, "api.context.invalid_url_param.app_error",
                       "Invalid or missing page or per_page parameter in request URL.", requestId);
  // Both values are present once `bad` is false, so they can be read without a test. Too large a
  // per_page is lowered, not refused: 500 becomes 200.
  const std::int64_t perPage = std::min(*perPageAsked, kMaxPerPage);
  if (isChannels) return serveChannels(s, *page, perPage, requestId);
  const std::string_view prefix = "/api/v4/channels/";
  const std::string channel =
      path.substr(prefix.size(), path.size() - prefix.size() - std::string_view("/posts").size());
  return serveChannelPosts(s, channel, *page, perPage, requestId);
}

}  // namespace

Answer HandleRequest(const Services& s, const Request& req, host::BodyReader* body) {
  // Stays false for plugin and REST answers, which then get "no-store" unless they set
  // Cache-Control themselves.
  bool page = false;
  Answer a = route(s, req, body, &page);
  AddBrowserHeaders(a, page);
  return a;
}

}  // namespace standalone
