// Random identifiers and secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace standalone {

// A 26-character id of lower-case letters and digits, in the alphabet Mattermost uses.
std::string NewId();

// An id of the same shape and letters whose first ten characters are the time in milliseconds,
// so that in byte order an id sorts after those made before it. Posts get these: new posts then
// land at the end of the posts table's B-tree, a few pages per commit, where random ids dirtied
// a page of their own each.
std::string NewTimeOrderedId();

// `bytes` random bytes from the kernel, as lower-case hex.
std::string RandomHex(std::size_t bytes);

// Milliseconds since the epoch.
std::int64_t NowMillis();

}  // namespace standalone
