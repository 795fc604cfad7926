// The plugin's routes as calls: each answer sorted into what the caller does next, with a
// one-line message that names the URL and the status, never the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/http.h"
#include "json/value.h"

namespace pbclient {

// Exit codes of the step-by-step commands, one per kind of answer.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,      // anything local: a file that cannot be read, a command that cannot start
  kExitUsage = 2,        // the command line or the configuration
  kExitRefused = 3,      // 400, 401, 403, 429 and every other 4xx but 404
  kExitNotFound = 4,     // 404: no such session
  kExitUnreachable = 5,  // no answer: DNS, connection, TLS, timeout
  kExitServer = 6,       // 5xx, or a health check that says unhealthy
};

struct ApiResult {
  int code = kExitOk;  // an ExitCode
  long status = 0;
  std::string body;
  std::string message;  // one line, for stderr, when code is not kExitOk
  bool aborted = false;
  bool ok() const { return code == kExitOk; }
};

// The key as one path segment: every byte but letters, digits and -_~ percent-escaped, and the
// dot too, since servers rewrite "." and ".." segments.
std::string EscapeKey(std::string_view key);

// Why a key cannot be sent in a URL path, if it cannot: Mattermost decodes %2E and %2F before
// routing and redirects "." and ".." segments away, escaped or not.
std::optional<std::string> KeyProblem(std::string_view key);

// The "error" text of a JSON answer, or its first line when it is not JSON.
std::string ErrorText(std::string_view body);

class Api {
 public:
  Api(std::string base_url, HttpClient& http);

  ApiResult health();
  ApiResult list();
  ApiResult get(std::string_view key);
  ApiResult open(const json::Object& body);
  ApiResult update(std::string_view key, const json::Object& body);
  ApiResult finish(std::string_view key, const json::Object* body);

  const std::string& root() const { return root_; }

 private:
  ApiResult call(std::string_view method, const std::string& path, const std::string* body);

  std::string root_;
  HttpClient& http_;
};

}  // namespace pbclient
