/*
 * Gathers the client's settings from flags, environment and a JSON file into one Config, or
 * returns a single line saying why it cannot. LoadConfig reads the file into FileSettings first,
 * then picks a value for each setting in order of precedence, and settles the secret by its own
 * rules. Only at the end does it check that what the command needs is there, so the source of a
 * value makes no difference to those checks.
 */
#include "client/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "json/json.h"

namespace pbclient {
namespace {

// The configuration file's settings before they are merged. An empty string means not set, here as
// for flags and environment.
struct FileSettings {
  std::string url, secret, secret_file, channel, agent_id, root_id, ca_bundle;
};

}  // namespace
}  // namespace pbclient

// Maps JSON names to members for json::Unmarshal. It has to stand outside pbclient, because a
// specialization belongs to the template's own namespace or one around it, and before LoadConfig,
// whose Unmarshal call uses it.
template <>
struct json::Record<pbclient::FileSettings> {
  static constexpr std::string_view name = "config";
  static constexpr auto fields =
      std::tuple{json::field("url", &pbclient::FileSettings::url),
                 json::field("secret", &pbclient::FileSettings::secret),
                 json::field("secret_file", &pbclient::FileSettings::secret_file),
                 json::field("channel", &pbclient::FileSettings::channel),
                 json::field("agent_id", &pbclient::FileSettings::agent_id),
                 json::field("root_id", &pbclient::FileSettings::root_id),
                 json::field("ca_bundle", &pbclient::FileSettings::ca_bundle)};
};

namespace pbclient {
namespace {

// Returns error text or nothing. On failure, missing tells an absent file from one that exists but
// cannot be opened; on success it is left alone, so callers set it first.
std::optional<std::string> readFile(const std::string& path, std::string& text, bool& missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    missing = errno == ENOENT;
    return path + ": " + std::strerror(errno);
  }
  std::ostringstream s;
  // An empty file sets the fail bit on s, but str() still gives an empty string, so it counts as
  // read.
  s << in.rdbuf();
  text = s.str();
  return std::nullopt;
}

// A variable that is set but empty is treated as unset. When neither helps, the result is empty
// and LoadConfig goes on without a file.
std::string defaultConfigPath(Getenv getenv_fn) {
  if (const char* p = getenv_fn("XDG_CONFIG_HOME"); p != nullptr && *p != '\0') {
    return std::string(p) + "/pulseboard/config.json";
  }
  if (const char* h = getenv_fn("HOME"); h != nullptr && *h != '\0') {
    return std::string(h) + "/.config/pulseboard/config.json";
  }
  return "";
}

}  // namespace

// Writes secret only on success. An empty first line is an error even if later lines hold text.
std::optional<std::string> ReadSecretFile(const std::string& path, std::string& secret) {
  std::string text;
  bool missing = false;
  if (auto err = readFile(path, text, missing)) return "secret file " + *err;
  // Without a newline, find gives npos and the whole text is kept. The next step removes the
  // carriage return of a Windows line end, so "abc\r\nnote" yields "abc".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return "secret file " + path + " is empty";
  secret = std::move(text);
  return std::nullopt;
}

std::string DefaultAgent() {
  std::string user;
  // The password database comes before USER, which may be unset, for example in a service.
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr) {
    user = pw->pw_name;
  } else if (const char* u = std::getenv("USER"); u != nullptr) {
    user = u;
  }
  char host[256] = {};
  // One byte is held back from the zeroed buffer, so the name stays terminated even if it was cut
  // off. On failure the result is the user name alone.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  if (user.empty()) user = "agent";
  return host[0] != '\0' ? user + "@" + host : user;
}

// On an error, out may already be partly filled, so callers should use it only when nothing is
// returned.
std::optional<std::string> LoadConfig(const Flags& flags, Getenv getenv_fn, bool need_channel,
                                      Config& out) {
  auto flag = [&](const char* name) -> std::string {
    const auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };
  auto env = [&](const char* name) -> std::string {
    const char* v = getenv_fn(name);
    return v == nullptr ? std::string() : std::string(v);
  };

  FileSettings file;
  std::string path = flag("config");
  // Has to be settled before path gets its fallbacks. A file somebody named must exist, while the
  // default one may be absent; a default file that exists but cannot be opened or parsed is still
  // an error.
  const bool explicit_path = !path.empty() || !env("PULSEBOARD_CONFIG").empty();
  if (path.empty()) path = env("PULSEBOARD_CONFIG");
  if (path.empty()) path = defaultConfigPath(getenv_fn);
  if (!path.empty()) {
    std::string text;
    bool missing = false;
    if (auto err = readFile(path, text, missing)) {
      if (explicit_path || !missing) return "config file " + *err;
    } else if (auto bad = json::Unmarshal(text, file)) {
      return "config file " + path + ": " + bad->text;
    }
  }

  // The first value that is not empty wins, so an option given as "" falls through to the
  // environment and then to the file.
  auto pick = [&](const char* f, const char* e, const std::string& from_file) {
    std::string v = flag(f);
    if (v.empty()) v = env(e);
    if (v.empty()) v = from_file;
    return v;
  };
  out.url = pick("url", "PULSEBOARD_URL", file.url);
  out.channel = pick("channel", "PULSEBOARD_CHANNEL", file.channel);
  out.agent = pick("agent", "PULSEBOARD_AGENT", file.agent_id);
  out.root_id = pick("root", "PULSEBOARD_ROOT_ID", file.root_id);
  out.ca_bundle = pick("cacert", "PULSEBOARD_CA_BUNDLE", file.ca_bundle);
  // Tried last, after the configuration file, so a bundle chosen for this program beats the one
  // set for curl.
  if (out.ca_bundle.empty()) out.ca_bundle = env("CURL_CA_BUNDLE");
  if (out.agent.empty()) out.agent = DefaultAgent();

  // The secret: a file named on the command line, else the environment, else the config file.
  std::string secret_file = flag("secret-file");
  // PULSEBOARD_SECRET beats PULSEBOARD_SECRET_FILE when both are set, but --secret-file beats
  // both.
  if (secret_file.empty() && env("PULSEBOARD_SECRET").empty()) {
    secret_file = env("PULSEBOARD_SECRET_FILE");
  }
  if (!secret_file.empty()) {
    // A named file that cannot be used ends the loading, instead of quietly falling back to a
    // different secret.
    if (auto err = ReadSecretFile(secret_file, out.secret)) return err;
  } else if (!env("PULSEBOARD_SECRET").empty()) {
    out.secret = env("PULSEBOARD_SECRET");
  } else if (!file.secret.empty()) {
    out.secret = file.secret;
  } else if (!file.secret_file.empty()) {
    if (auto err = ReadSecretFile(file.secret_file, out.secret)) return err;
  }

  if (out.url.empty()) return std::string("no server: set PULSEBOARD_URL or --url");
  if (out.url.find("://") == std::string::npos) {
    return "the server URL must start with http:// or https://: " + out.url;
  }
  if (out.secret.empty()) {
    return std::string("no secret: set PULSEBOARD_SECRET or --secret-file");
  }
  if (need_channel && out.channel.empty()) {
    return std::string("no channel: set PULSEBOARD_CHANNEL or --channel");
  }
  return std::nullopt;
}

}  // namespace pbclient
