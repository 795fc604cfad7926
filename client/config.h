// Where the client reports to and as whom: each setting from its flag, else the environment,
// else the configuration file.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pbclient {

struct Config {
  std::string url;  // the site URL, without the plugin's path
  std::string secret;
  std::string channel;
  std::string agent;
  std::string root_id;
  std::string ca_bundle;
};

// What the command line gave: "url", "secret-file", "channel", "agent", "root", "cacert", "config".
using Flags = std::map<std::string, std::string>;

// The environment as a lookup, so tests can hand in their own.
using Getenv = const char* (*)(const char*);

// Fills `out` or returns the one-line reason it cannot. `need_channel` for the commands that
// open sessions.
std::optional<std::string> LoadConfig(const Flags& flags, Getenv getenv_fn, bool need_channel,
                                      Config& out);

// user@host of the process.
std::string DefaultAgent();

// The first line of a secret file, without its line end; error text when it cannot be read.
std::optional<std::string> ReadSecretFile(const std::string& path, std::string& secret);

}  // namespace pbclient
