// The command line: options, help texts and the step-by-step commands.
#pragma once

#include <string>
#include <vector>

namespace pbclient {

// Runs one command line (without the program name). The result is the process's exit code, or
// minus the signal that ended a wrapped command.
int Main(const std::vector<std::string>& args);

}  // namespace pbclient
