// The plugin's settings, as the host hands them over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.h"

namespace pulseboard {

inline constexpr std::int64_t kDefaultMaxActiveSessions = 20;
inline constexpr std::int64_t kDefaultMaxStatusLines = 30;

// Complete before it becomes current and never changed afterwards: readers keep using the record
// they fetched while a reload swaps in a new one.
struct Configuration {
  std::string SharedSecret;
  std::int64_t MaxActiveSessions = 0;
  std::int64_t MaxStatusLines = 0;  // kept for the settings page; nothing shortens status lines
  // A session post's message is a one-line summary, for search, the mobile apps and
  // notifications; off, it is empty. Missing from the settings means on.
  bool PostSummaryText = true;
  // Which channels the shared secret may use: empty or "all", "member", or channel ids with
  // commas between (tokens.h reads it).
  std::string SecretChannels{};

  bool operator==(const Configuration&) const = default;
};

// Replaces missing and non-positive numbers with their defaults; the secret is taken as it is.
void applyDefaults(Configuration& c);

}  // namespace pulseboard

template <>
struct json::Record<pulseboard::Configuration> {
  using T = pulseboard::Configuration;
  static constexpr std::string_view name = "configuration";
  static constexpr auto fields = std::tuple{json::field("SharedSecret", &T::SharedSecret),
                                            json::field("MaxActiveSessions", &T::MaxActiveSessions),
                                            json::field("MaxStatusLines", &T::MaxStatusLines),
                                            json::field("PostSummaryText", &T::PostSummaryText),
                                            json::field("SecretChannels", &T::SecretChannels)};
};
