// The HTTP front: the credential check, the routing table, and how bodies are read and answers
// written. What a request does to a session is the lifecycle's (sessions.h).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/credentials.h"
#include "host/http.h"
#include "json/json.h"
#include "plugin/server/admin.h"
#include "plugin/server/configuration.h"
#include "plugin/server/sessions.h"
#include "plugin/server/store.h"
#include "plugin/server/tokens.h"

namespace pulseboard {

inline constexpr std::string_view kHealthPath = "/api/v1/health";
inline constexpr std::string_view kSessionsPath = "/api/v1/sessions";
inline constexpr std::string_view kSessionItemPrefix = "/api/v1/sessions/";
// "/api/v1/channels/{channel_id}/sessions": the channel's active sessions.
inline constexpr std::string_view kChannelsPrefix = "/api/v1/channels/";
inline constexpr std::string_view kChannelSessionsSuffix = "/sessions";
// What the settings ask of the clients that show sessions.
inline constexpr std::string_view kDisplayPath = "/api/v1/display";
inline constexpr std::size_t kMaxBodyBytes = 1048576;
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// The credential headers are the hosts' too: the stand-alone host's own routes take the secret.
using host::kSecretHeader;
using host::kUserIdHeader;

// True when `authorization` is exactly "Bearer " followed by `secret`. Takes the same time for
// every value of the same length, whatever byte differs, so the secret cannot be guessed by timing.
bool bearerMatches(std::string_view authorization, std::string_view secret);
// True when `value` is exactly `secret`, compared the same way.
bool secretMatches(std::string_view value, std::string_view secret);

// The first kMaxBodyBytes bytes of the body (a longer body is cut, not refused); a failed read
// gives "read body: " and the reader's text.
[[nodiscard]] std::expected<std::string, Error> readBody(host::Request& r);

// Reads the body into `target` by the JSON reading rules; the failure text is the reader's own.
// Closes a body it read to the end, whatever the JSON; a body whose read failed is left to the
// host, which releases it after the request either way.
template <class T>
[[nodiscard]] std::optional<Error> readJSON(host::Request& r, T& target) {
  auto body = readBody(r);
  if (!body) return std::move(body.error());
  auto err = json::Unmarshal(*body, target);
  if (r.Body != nullptr) r.Body->Close();
  if (err) return Error{std::move(err->text)};
  return std::nullopt;
}

// Writes `value` as compact JSON and one line feed, in a single write, after the status.
template <class T>
void writeJSON(host::ResponseWriter& w, int status, const T& value) {
  w.Headers().Set("Content-Type", kJSONContentType);
  w.WriteHeader(status);
  std::string out;
  json::Write(out, value);
  out += '\n';
  (void)w.Write(out);  // the status is out already; a failed write has nobody to tell
}

// The front's own answers (401, 404): plain text and one line feed.
void writePlainError(host::ResponseWriter& w, int status, std::string_view text);

// The HTTP status that answers a refusal.
int statusOf(Refusal why);

// Checks the credential, routes the request, decodes its body, hands it to the lifecycle and
// writes what comes back.
class Front {
 public:
  Front(Sessions& sessions, Tokens& tokens)
      : sessions_(sessions), tokens_(tokens), admin_(sessions, tokens) {}
  void Serve(const Configuration& config, host::ResponseWriter& w, host::Request& r);

 private:
  struct Call {
    const Configuration& config;
    host::Request& r;
    host::ResponseWriter& w;
    Reader who;
  };
  // Runs the handler of the route that takes the request.
  void route(const Call& c);
  void handleHealth(const Call& c, std::string_view rest);
  void handleListSessions(const Call& c, std::string_view rest);
  void handleCreateSession(const Call& c, std::string_view rest);
  void handleUpdateSession(const Call& c, std::string_view sessionKey);
  void handleDeleteSession(const Call& c, std::string_view sessionKey);
  void handleGetSession(const Call& c, std::string_view sessionKey);
  // `rest` is "{channel_id}/sessions".
  void handleChannelSessions(const Call& c, std::string_view rest);
  void handleDisplay(const Call& c, std::string_view rest);

  // One row of the routing table: method and path compared byte for byte; `prefix` rows match
  // every path that begins with `path` and hand the rest on.
  struct Route {
    std::string_view method;
    std::string_view path;
    bool prefix;
    void (Front::*handler)(const Call&, std::string_view);
  };
  static const std::array<Route, 8> kRoutes;

  Sessions& sessions_;
  Tokens& tokens_;
  Admin admin_;
};

}  // namespace pulseboard
