/*
 * Turns each session operation into one HTTP request and sorts the answer into an exit code and a
 * message. The public methods choose verb, path and body, and call does the rest, judging by the
 * status alone. Keys are escaped on the way into the path, but KeyProblem is not consulted here,
 * so callers have to check a key themselves first.
 */
#include "client/api.h"

#include <utility>

#include "json/json.h"

namespace pbclient {

std::string EscapeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  for (const char ch : key) {
    // Unsigned, since a negative char would give a wrong index into kHex. A slash, 0x2F, splits
    // into 2 and 15 and becomes %2F.
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '_' || b == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<std::string> KeyProblem(std::string_view key) {
  if (key.empty()) return "the session key is empty";
  // Only whole segments count: "a/../b" is refused at its second one, while "a..b" passes. A
  // trailing slash leaves an empty last segment, which is accepted.
  for (std::size_t from = 0;;) {
    const auto slash = key.find('/', from);
    const auto segment =
        key.substr(from, slash == std::string_view::npos ? key.npos : slash - from);
    if (segment == "." || segment == "..") {
      return "the session key " + std::string(key) +
             " has a \".\" or \"..\" segment, which Mattermost rewrites in every URL path";
    }
    if (slash == std::string_view::npos) return std::nullopt;
    from = slash + 1;
  }
}

std::string ErrorText(std::string_view body) {
  json::Value v;
  // Unmarshal tests true on failure. JSON without a string "error" falls through to the first line
  // as well.
  if (!json::Unmarshal(body, v) && v.is<json::Object>()) {
    const auto& o = v.get<json::Object>();
    const auto it = o.find("error");
    if (it != o.end() && it->second.is<std::string>()) return it->second.get<std::string>();
  }
  std::string line(body.substr(0, body.find('\n')));
  if (line.size() > 200) line.resize(200);
  return line;
}

// Keeps a reference to http, which must outlive this object. Trailing slashes go, so the joined
// URL has no double one.
Api::Api(std::string base_url, HttpClient& http) : http_(http) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  root_ = std::move(base_url) + "/plugins/com.ferncove.pulseboard/api/v1";
}

ApiResult Api::call(std::string_view method, const std::string& path, const std::string* body) {
  const std::string url = root_ + path;
  HttpResult h = http_.request(method, url, body);
  ApiResult r;
  r.status = h.status;
  r.aborted = h.aborted;
  r.body = std::move(h.body);
  const std::string where = std::string(method) + " " + RedactUrl(url) + ": ";
  // Status 0 stands for no answer at all, so the text comes from the client's error.
  if (h.status == 0) {
    r.code = kExitUnreachable;
    r.message = where + h.error;
    return r;
  }
  if (h.status >= 200 && h.status < 300) return r;
  if (h.status == 404) {
    r.code = kExitNotFound;
  } else if (h.status >= 500) {
    r.code = kExitServer;
  } else {
    // Takes whatever is left, so a 302 handed back by the client would also count as refused.
    r.code = kExitRefused;
  }
  std::string text = ErrorText(r.body);
  r.message = where + std::to_string(h.status) + (text.empty() ? "" : " " + text);
  return r;
}

ApiResult Api::health() {
  return call("GET", "/health", nullptr);
}
ApiResult Api::list() {
  return call("GET", "/sessions", nullptr);
}
ApiResult Api::get(std::string_view key) {
  return call("GET", "/sessions/" + EscapeKey(key), nullptr);
}
ApiResult Api::open(const json::Object& body) {
  const std::string text = json::Marshal(json::Value(body));
  return call("POST", "/sessions", &text);
}
ApiResult Api::update(std::string_view key, const json::Object& body) {
  const std::string text = json::Marshal(json::Value(body));
  return call("PUT", "/sessions/" + EscapeKey(key), &text);
}
ApiResult Api::finish(std::string_view key, const json::Object* body) {
  // Null sends no body at all, whereas an empty object would send "{}".
  if (body == nullptr) return call("DELETE", "/sessions/" + EscapeKey(key), nullptr);
  const std::string text = json::Marshal(json::Value(*body));
  return call("DELETE", "/sessions/" + EscapeKey(key), &text);
}

}  // namespace pbclient
