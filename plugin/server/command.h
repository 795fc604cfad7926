// The slash command "/pulseboard": a channel's sessions as plain text, which every client shows,
// the mobile apps included, since they run no web app part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/api.h"
#include "plugin/server/sessions.h"

namespace pulseboard {

inline constexpr std::string_view kCommandTrigger = "pulseboard";
// Running sessions listed before the rest are only counted.
inline constexpr std::size_t kCommandRunningShown = 20;
inline constexpr std::size_t kCommandEndedShown = 5;
// The channel's newest posts searched for ended sessions: one read, however busy the channel.
inline constexpr int kCommandPostsRead = 200;
// Characters of a status line in the answer before it is cut.
inline constexpr std::size_t kCommandLineCharacters = 100;

// What the plugin registers at activation.
host::Command commandDefinition();

// Elapsed time as the card shows it: "850 ms", "4.2 s", "12 s", "3 min 10 s", "2 h 5 min",
// "1 d 3 h"; cut, never rounded up.
std::string formatElapsed(std::int64_t ms);

// The answer to the command in `args`, for the caller alone. Reads nothing before the caller was
// found to be allowed to read the channel; every failure answers a text that says what happened.
std::string commandText(host::API& api, Sessions& sessions, const host::CommandArgs& args);

}  // namespace pulseboard
