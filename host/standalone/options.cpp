/*
 * Reads the command line into an Options value or an error text. ParseOptions walks the arguments
 * once, splits each into flag and value, and hands the value to ParseListen, to parseSeconds or
 * straight into a field. The first bad argument ends the parse. Nothing here touches the file
 * system or the network.
 */
#include "host/standalone/options.h"

#include <charconv>
#include <string_view>

namespace standalone {

// The defaults named in this text repeat the initializers of Options in options.h, so change both
// together. The extern declaration in that header is what makes the array visible to other
// sources, since a namespace-scope const is otherwise local to its own.
const char kUsage[] =
    R"(Usage: pulseboard-standalone [--listen HOST:PORT] [--data DIR] [--settings FILE]
       pulseboard-standalone token create|list|revoke ...   (agent tokens; "token --help")

Runs the Pulse Board plugin on this machine, with an embedded store, as a Mattermost server would
run it. Agents reach the plugin at http://HOST:PORT/plugins/com.ferncove.pulseboard/...

Options:
  --listen HOST:PORT     address to serve on (default 127.0.0.1:8065; port 0 picks a free one,
                         and the "Listening" log line tells which)
  --data DIR             folder of the store and, by default, of the settings file
                         (default ./pulseboard-data; created when missing)
  --settings FILE        the plugin's settings, one JSON object with SharedSecret,
                         SecretChannels, MaxActiveSessions and MaxStatusLines (default DIR/settings.json; when it
                         does not exist it is created with a new random secret, readable only by
                         you). Send SIGHUP to re-read it.
  --header-timeout SECS  time a client has to send a request header (default 10)
  --idle-timeout SECS    time a kept-alive connection may wait for its next request (default 60)
  --shutdown-timeout SECS
                         time requests in flight get to finish on SIGINT or SIGTERM (default 10)
  --allow-origin ORIGIN  lets pages of ORIGIN (such as https://board.example) open the live
                         WebSocket besides the host's own; "*" lets any. May be repeated.
  -h, --help             show this text
)";

namespace {

// Takes fractions: "0.25" becomes 250 ms. The whole text has to be a number, so "10s" is refused.
std::expected<std::chrono::milliseconds, std::string> parseSeconds(std::string_view flag,
                                                                   std::string_view v) {
  double secs = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // Written as !(secs > 0) and not secs <= 0 so that "nan", which from_chars accepts, is refused
  // too; "inf" fails the upper bound.
  if (ec != std::errc() || p != v.data() + v.size() || !(secs > 0) || secs > 86400)
    return std::unexpected(std::string(flag) + ": expected seconds between 0 and 86400, got \"" +
                           std::string(v) + "\"");
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000 + 0.5));
}

}  // namespace

std::expected<std::pair<std::string, std::uint16_t>, std::string> ParseListen(std::string_view s) {
  // The last colon splits, because an IPv6 host has colons of its own: "[::1]:8065" gives host
  // "[::1]", which loses its brackets below, and port 8065.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("--listen: expected HOST:PORT, got \"" + std::string(s) + "\"");
  std::string_view host = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port is read into a wider type first, so 70000 is seen and refused here instead of
  // wrapping in the cast to 16 bits.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    return std::unexpected("--listen: invalid port \"" + std::string(port) + "\"");
  std::string h(host);
  // ":8065" therefore listens on every IPv4 interface, unlike the default host, which is loopback
  // only.
  if (h.empty()) h = "0.0.0.0";
  if (h == "localhost") h = "127.0.0.1";
  return std::pair{h, static_cast<std::uint16_t>(value)};
}

std::expected<Options, std::string> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      // Parsing goes on after a help flag, so a bad argument behind it is still an error.
      continue;
    }
    std::string_view value;
    bool inlineValue = false;
    if (arg.starts_with("--")) {
      // Only the first '=' splits, so a value may contain more of them.
      const auto eq = arg.find('=');
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Checked before a value is taken, so a mistyped flag at the end is reported as unknown and
    // not as lacking its value. A new flag needs an entry here and a branch below; without the
    // branch it falls into the last else and is parsed as seconds.
    const bool known = arg == "--listen" || arg == "--data" || arg == "--settings" ||
                       arg == "--header-timeout" || arg == "--idle-timeout" ||
                       arg == "--shutdown-timeout" || arg == "--allow-origin";
    if (!known) return std::unexpected("unknown argument \"" + std::string(arg) + "\"");
    if (!inlineValue) {
      if (i + 1 >= argc) return std::unexpected(std::string(arg) + ": missing value");
      // Moves the loop's own index, so the value isn't read again as a flag.
      value = argv[++i];
    }
    if (arg == "--listen") {
      auto l = ParseListen(value);
      if (!l) return std::unexpected(l.error());
      o.host = l->first;
      o.port = l->second;
    } else if (arg == "--data") {
      if (value.empty()) return std::unexpected("--data: empty folder name");
      o.dataDir = value;
    } else if (arg == "--allow-origin") {
      if (value.empty() || value.find_first_of(" \t") != std::string_view::npos)
        return std::unexpected("--allow-origin: expected an origin such as https://board.example");
      // Repeats add up here; for the other flags the last one wins.
      o.allowedOrigins.emplace_back(value);
    } else if (arg == "--settings") {
      if (value.empty()) return std::unexpected("--settings: empty file name");
      o.settingsFile = value;
    } else {
      auto d = parseSeconds(arg, value);
      if (!d) return std::unexpected(d.error());
      if (arg == "--header-timeout") o.headerTimeout = *d;
      if (arg == "--idle-timeout") o.idleTimeout = *d;
      if (arg == "--shutdown-timeout") o.shutdownTimeout = *d;
    }
  }
  // Has to wait for the end of the loop, since --data may come after other flags and decides the
  // folder.
  if (o.settingsFile.empty()) o.settingsFile = o.dataDir + "/settings.json";
  return o;
}

}  // namespace standalone
