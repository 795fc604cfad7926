// What the stand-alone host answers to a request, apart from the connection that carried it: the
// plugin's routes, the board's files, and the few Mattermost REST routes the board reads. The
// connection reads the header, calls HandleRequest on a fiber of its own and writes the answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "host/hooks.h"
#include "host/http.h"
#include "host/standalone/log.h"
#include "host/standalone/settings.h"
#include "host/standalone/store.h"
#include "plugin/server/plugin_id.h"

namespace standalone {

// The id has one source, the build's PULSEBOARD_PLUGIN_ID.
inline constexpr std::string_view kPluginId = pulseboard::kPluginId;

namespace detail {
inline constexpr std::string_view kPluginsPath = "/plugins/";
inline constexpr auto kPluginPrefixChars = [] {
  std::array<char, kPluginsPath.size() + kPluginId.size()> a{};
  std::size_t i = 0;
  for (char c : kPluginsPath) a[i++] = c;
  for (char c : kPluginId) a[i++] = c;
  return a;
}();
}  // namespace detail

// Where the plugin's own routes start: "/plugins/" and the plugin id.
inline constexpr std::string_view kPluginPrefix{detail::kPluginPrefixChars.data(),
                                                detail::kPluginPrefixChars.size()};

// A prepared answer; the connection adds the framing.
struct Answer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;
};

// What the routes reach: the plugin, the store, the settings (for the secret) and the log.
// The one user this host knows: its own command line, which acts as the system admin. A request
// from the network is that user only with the admin key (kAdminKeyHeader), since the host drops
// a client's own Mattermost-User-Id.
inline constexpr std::string_view kLocalAdminUserId = "standalone-admin";
// Carries the key the running host wrote to its data folder (kAdminFile), readable only by the
// folder's owner: the token commands' way in while the host holds the folder.
inline constexpr std::string_view kAdminKeyHeader = "X-Pulseboard-Admin-Key";
// In the data folder while the host runs: {"address":"HOST:PORT","key":"..."}.
inline constexpr std::string_view kAdminFile = "admin.json";

struct Services {
  host::Hooks& hooks;
  Store& store;
  Settings& settings;
  Logger& log;
  std::string adminKey{};  // empty: no request is the admin
};

using Request = boost::beast::http::request_header<>;

// The answer to `req`. `body` reads the request body from the connection, or is null when the
// request has none. Runs the plugin's ServeHTTP for the plugin's routes, so it may block.
Answer HandleRequest(const Services& s, const Request& req, host::BodyReader* body);

// Whether `req` carries the secret in force, in either form the plugin's routes take.
bool HasSecret(const Settings& settings, const Request& req);

Answer JSONAnswer(unsigned status, std::string body);
// Mattermost's error shape (AppError), with `status` as its status code.
Answer ErrorAnswer(unsigned status, std::string_view id, std::string_view message,
                   std::string_view requestId = {}, std::string_view detail = {});
// The answer to a request whose body is over `limit` bytes.
Answer BodyTooLarge(std::size_t limit);
// Adds what Mattermost's server sends to keep browsers from misusing an answer, where the answer
// did not set it: nosniff and no referrer on all, no framing by other sites on the board's
// `page`s, and no caching on the rest (API answers).
void AddBrowserHeaders(Answer& a, bool page);
// A byte count as people write it: "8 MiB", "64 KiB", "1000 bytes".
std::string SizeText(std::size_t bytes);

// Percent-decodes a URL path; std::nullopt when an escape is malformed.
std::optional<std::string> DecodePath(std::string_view raw);
// The decoded value of query parameter `name`, if present.
std::optional<std::string> QueryParam(std::string_view rawQuery, std::string_view name);
// Header names and tokens compare as the plugin's own headers do.
using host::EqualFold;

}  // namespace standalone
