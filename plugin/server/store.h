// Session records, the request bodies that change them, and the session store over the host's
// key-value store.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/api.h"
#include "json/json.h"

namespace pulseboard {

// An error passed up through the plugin: lower-case context, ": ", then the cause's text.
struct Error {
  std::string text;
};

struct SessionData {
  std::string SessionKey;
  std::string PostID;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
  std::string Status;
  json::List<std::string> Lines;
  std::int64_t ElapsedMs = 0;
  std::int64_t TokenCount = 0;
  json::List<SessionData> Children;
  std::int64_t StartTimeMs = 0;

  bool operator==(const SessionData&) const = default;
};

struct CreateSessionRequest {
  std::string SessionKey;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
};

struct UpdateSessionRequest {
  std::string Status;
  json::List<std::string> Lines;
  std::int64_t ElapsedMs = 0;
  std::int64_t TokenCount = 0;
  json::List<SessionData> Children;
  std::int64_t StartTimeMs = 0;
};

inline constexpr std::string_view kSessionKeyPrefix = "pb_session_";

// "pb_session_" followed by the session key escaped as a URL path segment, byte by byte.
std::string encodeKey(std::string_view sessionKey);

// Whether the key of `sessionKey` is short enough for the host to store. A key that is not can
// never have been stored, so nothing needs to be asked of the host about it.
bool keyFits(std::string_view sessionKey);

// The only code that touches the key-value store. Holds no state besides the host handle, so one
// store may serve any number of overlapping calls.
class Store {
 public:
  explicit Store(host::API* hostAPI) : api(hostAPI) {}

  // Stores `s` under the key of `sessionKey` (not of s.SessionKey).
  std::optional<Error> SaveSession(std::string_view sessionKey, const SessionData& s) const;
  // The stored record, or std::nullopt when nothing is stored under the key.
  std::expected<std::optional<SessionData>, Error> GetSession(std::string_view sessionKey) const;
  std::optional<Error> DeleteSession(std::string_view sessionKey) const;
  // Every stored record whose status is exactly "active", in listing order; absent when none.
  std::expected<json::List<SessionData>, Error> ListActiveSessions() const;

  static constexpr int kPageSize = 100;

 private:
  host::API* api;
};

std::shared_ptr<Store> NewStore(host::API* api);

}  // namespace pulseboard

template <>
struct json::Record<pulseboard::SessionData> {
  using T = pulseboard::SessionData;
  static constexpr std::string_view name = "SessionData";
  static constexpr auto fields = std::tuple{json::field("session_key", &T::SessionKey),
                                            json::field("post_id", &T::PostID),
                                            json::field("channel_id", &T::ChannelID),
                                            json::field("root_id", &T::RootID, json::omitempty),
                                            json::field("agent_id", &T::AgentID),
                                            json::field("status", &T::Status),
                                            json::field("lines", &T::Lines),
                                            json::field("elapsed_ms", &T::ElapsedMs),
                                            json::field("token_count", &T::TokenCount),
                                            json::field("children", &T::Children, json::omitempty),
                                            json::field("start_time_ms", &T::StartTimeMs)};
};

template <>
struct json::Record<pulseboard::CreateSessionRequest> {
  using T = pulseboard::CreateSessionRequest;
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::tuple{
      json::field("session_key", &T::SessionKey), json::field("channel_id", &T::ChannelID),
      json::field("root_id", &T::RootID, json::omitempty), json::field("agent_id", &T::AgentID)};
};

template <>
struct json::Record<pulseboard::UpdateSessionRequest> {
  using T = pulseboard::UpdateSessionRequest;
  static constexpr std::string_view name = "UpdateSessionRequest";
  static constexpr auto fields = std::tuple{json::field("status", &T::Status),
                                            json::field("lines", &T::Lines),
                                            json::field("elapsed_ms", &T::ElapsedMs),
                                            json::field("token_count", &T::TokenCount),
                                            json::field("children", &T::Children, json::omitempty),
                                            json::field("start_time_ms", &T::StartTimeMs)};
};
