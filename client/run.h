// `pulseboard run`: a command wrapped in a session, its output passed through untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/config.h"
#include "json/value.h"

namespace pbclient {

struct RunOptions {
  std::string key;    // empty: made from the label or the agent, and the time
  std::string label;  // names the job in the key made for it
  json::Array links;
  std::size_t max_lines = 30;
  bool required = false;
  std::chrono::milliseconds min_interval{250};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds finish_timeout{15000};
  std::chrono::milliseconds request_timeout{10000};
  std::vector<std::string> command;
};

// A session key no other run makes: the name's characters that are safe in a stored key, then
// the UTC time to the second and a random suffix; at most 100 characters.
std::string MakeKey(std::string_view name, std::chrono::system_clock::time_point now,
                    std::uint32_t random);

// The status line that ends a run that did not succeed: "exited with code 3",
// "killed by signal 9 (KILL)".
std::string ExitLine(int wait_status);

// Runs the command and reports it. The result is the command's exit code, or minus the signal
// that ended it; before the command starts, an ExitCode.
int Run(const Config& config, const RunOptions& options);

}  // namespace pbclient
