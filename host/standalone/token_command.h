// "pulseboard-standalone token ...": the admin's token routes from the command line, served by
// the plugin in this process on the data folder's store, as the host's own admin user.
#pragma once

#include <optional>
#include <string>

#include "host/hooks.h"

namespace standalone {

// `argv[0]` is "token". Prints the plugin's answer; 0 when it was a success, 1 when the plugin
// refused or failed, 2 for a command line it cannot read.
int TokenCommand(host::Hooks& hooks, int argc, char** argv);

// Writes `path` (readable by its owner alone) with the running host's address and admin key;
// the error text on failure.
[[nodiscard]] std::optional<std::string> WriteAdminFile(const std::string& path,
                                                        const std::string& address,
                                                        const std::string& key);

extern const char kTokenUsage[];

}  // namespace standalone
