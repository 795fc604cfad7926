/*
 * Sends one HTTP request at a time over a reused libcurl handle and hands back the status and
 * body, or an error text. A request runs as a chain of single transfers: each reports a redirect
 * target instead of following it, and the chain goes on only while that target is still the server
 * first asked for. The handle and the header list, which holds the secret, are built once and
 * shared by the transfers, so one client must not serve two threads at once.
 */
#include "client/http.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <utility>

#include "host/credentials.h"

namespace pbclient {
namespace {

// Returning fewer bytes than were given would make libcurl fail the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  // A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. Relaxed is enough, since
  // the flag publishes no other data.
  return abort != nullptr && abort->load(std::memory_order_relaxed) ? 1 : 0;
}

// Connections must not leak into the command a run starts.
int noInherit(void*, curl_socket_t fd, curlsocktype) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

struct Parts {
  std::string scheme, host, port;
};

bool parts(const std::string& url, Parts& out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // After the first failure the later calls do nothing, so `out` may be half filled when the
  // result is false.
  auto take = [&](CURLUPart part, std::string& into, unsigned flags) {
    char* v = nullptr;
    if (ok && curl_url_get(u, part, &v, flags) == CURLUE_OK) {
      into = v;
      curl_free(v);
    } else {
      ok = false;
    }
  };
  take(CURLUPART_SCHEME, out.scheme, 0);
  take(CURLUPART_HOST, out.host, 0);
  take(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto auth = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool SameServer(const std::string& from, const std::string& to) {
  Parts a, b;
  if (!parts(from, a) || !parts(to, b)) return false;
  if (a.host != b.host) return false;
  if (a.scheme == b.scheme) return a.port == b.port;
  // An upgrade to https on the same host is what a server behind TLS asks for.
  return a.scheme == "http" && b.scheme == "https";
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  CURL* c = curl_easy_init();
  curl_ = c;
  curl_slist* h = nullptr;
  h = curl_slist_append(h, (std::string(host::kSecretHeader) + ": " + options_.secret).c_str());
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, "Accept: application/json");
  h = curl_slist_append(h, "Expect:");  // bodies are small: no round trip for a go-ahead
  headers_ = h;
}

HttpClient::~HttpClient() {
  // The handle goes first, because it still refers to the header list.
  curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

HttpResult HttpClient::request(std::string_view method, const std::string& url,
                               const std::string* body) {
  std::string target = url;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    HttpResult r = once(method, target, body, redirect);
    if (redirect.empty()) return r;
    // The secret goes along with a redirect, so only to the server it was meant for.
    if (hop == 5 || !SameServer(url, redirect)) {
      r.error = "redirected to " + RedactUrl(redirect) +
                (hop == 5 ? " (too many redirects)" : ", another server: the secret stays here");
      // Zero marks the result as failed, where the 3xx status would pass for an answer.
      r.status = 0;
      return r;
    }
    target = redirect;
  }
}

HttpResult HttpClient::once(std::string_view method, const std::string& url,
                            const std::string* body, std::string& redirect) {
  HttpResult r;
  if (curl_ == nullptr || headers_ == nullptr) {
    r.error = "libcurl could not start";
    return r;
  }
  CURL* c = static_cast<CURL*>(curl_);
  // Drops the last call's options, some of which point to its locals, but keeps live connections
  // for reuse.
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string m(method);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "pulseboard-client/0.1");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, noInherit);
  // Without this libcurl never calls the progress function, and the abort flag would go unseen.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, options_.abort);
  if (!options_.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_bundle.c_str());
  if (body != nullptr) {
    // libcurl does not copy the body, so it must outlive the transfer. This also selects POST,
    // while the custom request above still sets the verb sent.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    r.aborted = rc == CURLE_ABORTED_BY_CALLBACK;
    r.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    while (!r.error.empty() && (r.error.back() == '\n' || r.error.back() == ' '))
      r.error.pop_back();
    // A partial body is dropped, and status stays 0.
    r.body.clear();
    return r;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  if (r.status >= 300 && r.status < 400) {
    char* to = nullptr;
    // libcurl resolves a relative Location to a full URL here. A 3xx without one leaves `redirect`
    // empty and is returned as the answer.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &to) == CURLE_OK && to != nullptr) {
      redirect = to;
    }
  }
  return r;
}

}  // namespace pbclient
