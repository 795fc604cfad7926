// Random identifiers and secrets, and comparison of secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standalone {

// A 26-character id of lower-case letters and digits, in the alphabet Mattermost uses.
std::string NewId();

// `bytes` random bytes from the kernel, as lower-case hex.
std::string RandomHex(std::size_t bytes);

// Equal texts, in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Milliseconds since the epoch.
std::int64_t NowMillis();

}  // namespace standalone
