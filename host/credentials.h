// How a caller proves who it is, the same on both sides of the host boundary: the headers that
// carry it and the comparison of secrets.
#pragma once

#include <string_view>

namespace host {

// Carries the plugin's shared secret, bare. Mattermost leaves it alone, while it tries every
// bearer value on a plugin route as one of its own session tokens, looks it up and logs the miss
// with the value.
inline constexpr std::string_view kSecretHeader = "X-Pulseboard-Secret";
// Set by the host only after it authenticated the user's session; a caller's own is removed.
inline constexpr std::string_view kUserIdHeader = "Mattermost-User-Id";
// Removed from callers' requests too: it would let a caller pose as another plugin.
inline constexpr std::string_view kPluginIdHeader = "Mattermost-Plugin-ID";

// Equal texts, in time that depends only on the lengths: the secret cannot be guessed by timing.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace host
