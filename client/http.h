// The wire: one libcurl handle per thread, the secret in a header, redirects followed only within
// the server the base URL names.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

namespace pbclient {

struct HttpOptions {
  std::string secret;
  std::string ca_bundle;  // empty: libcurl's default
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{10000};
  // Set by another thread to stop a transfer that is under way (a run that is giving up).
  const std::atomic<bool>* abort = nullptr;
};

struct HttpResult {
  long status = 0;    // 0: no answer came
  std::string body;   // the answer's body
  std::string error;  // why no answer came, when status is 0
  bool aborted = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void setTimeout(std::chrono::milliseconds t) { options_.timeout = t; }

  // `body` null sends none.
  HttpResult request(std::string_view method, const std::string& url, const std::string* body);

 private:
  HttpResult once(std::string_view method, const std::string& url, const std::string* body,
                  std::string& redirect);

  HttpOptions options_;
  void* curl_ = nullptr;
  void* headers_ = nullptr;
};

// The URL without user:password, for messages.
std::string RedactUrl(std::string_view url);

// Whether two URLs name the same server (host and port; http may turn into https).
bool SameServer(const std::string& from, const std::string& to);

}  // namespace pbclient
