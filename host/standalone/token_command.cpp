/*
 * Turns a create, list or revoke command line into one request for the admin token routes and gets
 * it answered in one of two ways. TokenCommand parses the arguments and builds the request before
 * it touches the data folder, then tries to lock that folder. If it gets the lock, it opens the
 * store and passes the request straight to the plugin's hooks; if not, sendToHost carries it over
 * HTTP, using the address and key that WriteAdminFile saves in the same JSON shape. Either way,
 * report turns the status and body into output and an exit code.
 */
#include "host/standalone/token_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/standalone/folder_lock.h"
#include "host/standalone/host_api.h"
#include "host/standalone/hub.h"
#include "host/standalone/log.h"
#include "host/standalone/options.h"
#include "host/standalone/routes.h"
#include "host/standalone/settings.h"
#include "host/standalone/store.h"
#include "json/json.h"
#include "plugin/server/plugin_id.h"

namespace standalone {

const char kTokenUsage[] =
    R"(Usage: pulseboard-standalone token create --name NAME (--channels ID,ID,... | --member)
                                   [--allow-direct] [--data DIR]
       pulseboard-standalone token list [--data DIR]
       pulseboard-standalone token revoke ID [--data DIR]

Makes, lists and revokes agent tokens in the store of DIR (default ./pulseboard-data): through
the host when it runs on DIR (with the admin key it left there, DIR/admin.json), on the store
itself when it does not. "create" prints the token once, in the "token" field; it is stored only
as a hash. An agent presents it in X-Pulseboard-Secret.

  --channels ID,...  the channels the token may use
  --member           instead: every channel the plugin's bot is a member of
  --allow-direct     also direct and group message channels (refused by default)
)";

namespace {

// Collects in memory what the plugin answers, so TokenCommand can read it once ServeHTTP returns.
// A status of 0 means that nothing has been answered yet, and report counts it as a failure.
class Recorded final : public host::ResponseWriter {
 public:
  host::Header& Headers() override { return headers_; }
  void WriteHeader(int s) override {
    // The first status wins, and a Write without one settles it at 200, so a later WriteHeader
    // changes nothing.
    if (status == 0) status = s;
  }
  std::expected<std::size_t, std::string> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return data.size();
  }
  int status = 0;
  std::string body;

 private:
  host::Header headers_;
};

// Overrides nothing; it exists so that SetDriver has an object to point at.
class NoDriver final : public host::Driver {};

// The admin request sent to the host that runs on the folder: its answer's status and body, or
// what kept it from being sent.
struct Sent {
  int status = 0;
  std::string body;
};

// Uses only the method and path of `r`; its headers stay behind, and the admin key stands in for
// the user id header. The error is for a bad admin file or a failed exchange, while a refusal by
// the host comes back as a normal Sent with its status.
std::expected<Sent, std::string> sendToHost(const std::string& adminFile, const host::Request& r,
                                            const std::string& body) {
  std::string text;
  {
    std::FILE* f = std::fopen(adminFile.c_str(), "rb");
    if (f == nullptr)
      return std::unexpected("cannot read " + adminFile + ": " + std::strerror(errno));
    char buf[4096];
    // A block may be short, so only a count of zero ends the loop: 5000 bytes arrive as 4096 and
    // then 904.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  json::Value v;
  // Unmarshal's result is true on an error. The object check has to come before
  // get<json::Object>() below.
  if (json::Unmarshal(text, v) || !v.is<json::Object>())
    return std::unexpected(adminFile + " is not JSON");
  auto& o = v.get<json::Object>();
  // Presence is tested first because indexing a json::Object adds a key that is not there.
  const json::Value* address = o.contains("address") ? &o["address"] : nullptr;
  const json::Value* key = o.contains("key") ? &o["key"] : nullptr;
  if (address == nullptr || key == nullptr || !address->is<std::string>() ||
      !key->is<std::string>())
    return std::unexpected(adminFile + " lacks the address or the key");
  auto listen = ParseListen(address->get<std::string>());
  if (!listen) return std::unexpected(listen.error());

  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  auto where = resolver.resolve(listen->first, std::to_string(listen->second), ec);
  // One error code runs through the whole exchange, and each step is skipped once an earlier one
  // has failed.
  if (!ec) stream.connect(where, ec);
  if (ec)
    return std::unexpected("cannot reach the host at " + address->get<std::string>() + ": " +
                           ec.message());
  // The request holds the plugin's own path, as ServeHTTP takes it; over HTTP the plugin prefix
  // goes in front. The 11 is HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(r.Method),
                                       std::string(kPluginPrefix) + r.Path, 11};
  req.set(http::field::host, address->get<std::string>());
  req.set(kAdminKeyHeader, key->get<std::string>());
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Sets the length header from the body, so it must follow the body's assignment and precede the
  // write.
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buffer, res, ec);
  if (ec) return std::unexpected("the host did not answer: " + ec.message());
  // The whole answer has been read by now, so a failed shutdown does not matter.
  beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return Sent{static_cast<int>(res.result_int()), std::move(res.body())};
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "pulseboard-standalone token: %s\n\n%s", problem.c_str(), kTokenUsage);
  return 2;
}

// Only a successful body goes to stdout, and the reminder goes to stderr, so redirected output
// holds just the answer. Status 201 returns 0; 404 or 0 returns 1.
int report(std::string_view sub, int status, const std::string& body) {
  const bool ok = status >= 200 && status < 300;
  std::fputs(body.c_str(), ok ? stdout : stderr);
  if (ok && sub == "create") {
    std::fputs("Copy the token now: it is stored only as a hash and never shown again.\n", stderr);
  }
  return ok ? 0 : 1;
}

}  // namespace

std::optional<std::string> WriteAdminFile(const std::string& path, const std::string& address,
                                          const std::string& key) {
  // The keys "address" and "key" must stay the ones sendToHost looks up.
  const std::string text = json::Marshal(
      json::Value(json::Object{{"address", json::Value(address)}, {"key", json::Value(key)}}));
  ::unlink(path.c_str());  // a fresh file, so its mode is this one whatever was there before
  // O_EXCL makes the open fail if the path has reappeared since the unlink; the mode argument
  // counts only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  // A short write is a failure and is not retried. The close is a statement of its own so that the
  // descriptor is released in that case too.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  if (!whole || !closed) return "cannot write " + path;
  return std::nullopt;
}

int TokenCommand(host::Hooks& hooks, int argc, char** argv) {
  if (argc < 2) return usage("create, list or revoke?");
  const std::string_view sub = argv[1];
  std::string dataDir = "./pulseboard-data";
  std::optional<std::string> name;
  std::optional<std::string> channels;
  std::optional<std::string> id;
  bool member = false;
  bool allowDirect = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Moves `i` onto the value, and the loop's own step then passes it: with "--name" at 2 the
    // value is argv[3] and parsing resumes at 4.
    const auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)flag;
      return std::string(argv[++i]);
    };
    if (a == "--data" || a == "--name" || a == "--channels") {
      auto v = value(a);
      if (!v) return usage(std::string(a) + " needs a value");
      if (a == "--data") dataDir = *v;
      if (a == "--name") name = *v;
      if (a == "--channels") channels = *v;
    } else if (a == "--member") {
      member = true;
    } else if (a == "--allow-direct") {
      allowDirect = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kTokenUsage, stdout);
      return 0;
    } else if (sub == "revoke" && !id && !a.starts_with("-")) {
      // Only the first bare word becomes the id; a second one ends up as an unknown argument.
      id = std::string(a);
    } else {
      return usage("unknown argument \"" + std::string(a) + "\"");
    }
  }

  host::Request req;
  std::optional<host::StringBody> body;
  if (sub == "create") {
    if (!name) return usage("create needs --name");
    json::Object b{{"name", json::Value(*name)},
                   {"member_channels", json::Value(member)},
                   {"allow_direct", json::Value(allowDirect)}};
    if (channels) {
      json::Array ids;
      // Empty pieces are dropped: "a,,b" gives "a", then an empty piece, then "b", whose missing
      // comma empties `rest` and ends the loop.
      for (std::string_view rest = *channels; !rest.empty();) {
        const auto comma = rest.find(',');
        if (auto one = rest.substr(0, comma); !one.empty()) ids.emplace_back(one);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      b.emplace("channel_ids", json::Value(std::move(ids)));
    }
    req.Method = "POST";
    req.Path = "/api/v1/admin/tokens";
    // The request points into `body`, which therefore has to stay alive and unmoved until the
    // request is served.
    req.Body = &body.emplace(json::Marshal(json::Value(std::move(b))));
  } else if (sub == "list") {
    req.Method = "GET";
    req.Path = "/api/v1/admin/tokens";
  } else if (sub == "revoke") {
    if (!id) return usage("revoke needs the token's id");
    req.Method = "DELETE";
    req.Path = "/api/v1/admin/tokens/" + *id;
  } else {
    return usage("unknown command \"" + std::string(sub) + "\"");
  }
  req.Headers.Set("Mattermost-User-Id", kLocalAdminUserId);

  std::error_code ec;
  if (!std::filesystem::is_directory(dataDir, ec)) {
    // Listing or revoking in a missing folder is an error, so a mistyped --data does not leave a
    // new folder behind; only create makes one.
    if (sub != "create") {
      std::fprintf(stderr, "pulseboard-standalone token: no data folder %s\n", dataDir.c_str());
      return 1;
    }
    std::filesystem::create_directories(dataDir, ec);
    if (ec) {
      std::fprintf(stderr, "pulseboard-standalone token: cannot create %s: %s\n", dataDir.c_str(),
                   ec.message().c_str());
      return 1;
    }
    ::chmod(dataDir.c_str(), 0700);
  }
  // Declared before the store and the objects built on it, so the lock object is destroyed after
  // them.
  auto folderLock = FolderLock::Acquire(dataDir);
  if (!folderLock) {
    // A host runs on the folder: it serves the request, as its admin.
    std::string sentBody;
    // Only create has a body. It is drained into a string because sendToHost takes the text apart
    // from the request.
    if (body) {
      std::array<char, 4096> buf{};
      while (auto n = body->Read(buf)) {
        if (*n == 0) break;
        sentBody.append(buf.data(), *n);
      }
    }
    auto sent = sendToHost(dataDir + "/" + std::string(kAdminFile), req, sentBody);
    if (!sent) {
      // Both reasons are printed: why the folder could not be locked, and why the host could not
      // be asked instead.
      std::fprintf(stderr, "pulseboard-standalone token: %s, and %s\n", folderLock.error().c_str(),
                   sent.error().c_str());
      return 1;
    }
    return report(sub, sent->status, sent->body);
  }
  auto store = Store::Open(dataDir + "/pulseboard.db");
  if (!store) {
    std::fprintf(stderr, "pulseboard-standalone token: cannot open the store: %s\n",
                 store.error().message.c_str());
    return 1;
  }
  Logger log;
  Settings settings(dataDir + "/settings.json", log);
  Hub::Options hubOpts;
  hubOpts.pluginId = std::string(pulseboard::kPluginId);
  Hub hub(
      hubOpts, [] { return std::string(); }, log);
  HostAPI api(**store, hub, log, settings);
  NoDriver driver;
  // Only the handles: the token routes need no activation, and a stop would sweep the sessions.
  hooks.SetAPI(&api);
  hooks.SetDriver(&driver);
  Recorded w;
  hooks.ServeHTTP(host::Context{}, w, req);
  hub.Release();
  (*store)->Close();
  return report(sub, w.status, w.body);
}

}  // namespace standalone
