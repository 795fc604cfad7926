#include "host/standalone/token_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/standalone/folder_lock.h"
#include "host/standalone/host_api.h"
#include "host/standalone/hub.h"
#include "host/standalone/log.h"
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

Makes, lists and revokes agent tokens in the store of DIR (default ./pulseboard-data). Run it
while the host is stopped: the running host holds the folder. "create" prints the token once,
in the "token" field; it is stored only as a hash. An agent presents it in X-Pulseboard-Secret.

  --channels ID,...  the channels the token may use
  --member           instead: every channel the plugin's bot is a member of
  --allow-direct     also direct and group message channels (refused by default)
)";

namespace {

class Answer final : public host::ResponseWriter {
 public:
  host::Header& Headers() override { return headers_; }
  void WriteHeader(int s) override {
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

class NoDriver final : public host::Driver {};

int usage(const std::string& problem) {
  std::fprintf(stderr, "pulseboard-standalone token: %s\n\n%s", problem.c_str(), kTokenUsage);
  return 2;
}

}  // namespace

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
      for (std::string_view rest = *channels; !rest.empty();) {
        const auto comma = rest.find(',');
        if (auto one = rest.substr(0, comma); !one.empty()) ids.emplace_back(one);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      b.emplace("channel_ids", json::Value(std::move(ids)));
    }
    req.Method = "POST";
    req.Path = "/api/v1/admin/tokens";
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
  auto folderLock = FolderLock::Acquire(dataDir);
  if (!folderLock) {
    std::fprintf(stderr, "pulseboard-standalone token: %s; stop the host first\n",
                 folderLock.error().c_str());
    return 1;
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
  Answer w;
  hooks.ServeHTTP(host::Context{}, w, req);
  hub.Release();
  (*store)->Close();
  const bool ok = w.status >= 200 && w.status < 300;
  std::fputs(w.body.c_str(), ok ? stdout : stderr);
  if (ok && sub == "create") {
    std::fputs("Copy the token now: it is stored only as a hash and never shown again.\n", stderr);
  }
  return ok ? 0 : 1;
}

}  // namespace standalone
