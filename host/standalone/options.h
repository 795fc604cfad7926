// The command line of pulseboard-standalone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace standalone {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8065;
  std::string dataDir = "./pulseboard-data";
  std::string settingsFile;  // empty: <dataDir>/settings.json
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds shutdownTimeout{10000};
  std::vector<std::string> allowedOrigins;
  bool help = false;
};

// Parses argv; the error names the offending argument.
std::expected<Options, std::string> ParseOptions(int argc, char** argv);
// Splits HOST:PORT (IPv6 hosts in brackets).
std::expected<std::pair<std::string, std::uint16_t>, std::string> ParseListen(std::string_view s);

extern const char kUsage[];

}  // namespace standalone
