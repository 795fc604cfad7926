// The stand-alone host's serving routine: runs the plugin in this process on the embedded store,
// the way a Mattermost server runs it, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "host/hooks.h"
#include "host/standalone/folder_lock.h"
#include "host/standalone/host_api.h"
#include "host/standalone/ids.h"
#include "host/standalone/options.h"
#include "host/standalone/server.h"
#include "host/standalone/token_command.h"

#ifndef PULSEBOARD_VERSION
#define PULSEBOARD_VERSION "dev"
#endif

using namespace standalone;

namespace {

class NoDriver final : public host::Driver {};

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal";
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  std::string s = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return s + ":" + std::to_string(ep.port());
}

// Where a command on this machine reaches the host: a wildcard address by its loopback.
std::string adminAddress(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_unspecified()) {
    a = a.is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                  : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
  }
  return endpointText(boost::asio::ip::tcp::endpoint(a, ep.port()));
}

// Signals are taken by this thread alone, with sigwait, so every thread started later
// inherits the mask and no handler runs at an awkward moment. Returns the signals to wait for.
sigset_t setUpProcess() {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file size limit (ulimit -f, LimitFSIZE=) a write then fails with EFBIG and is
  // answered like a full disk, instead of the signal ending the process without a word.
  ::signal(SIGXFSZ, SIG_IGN);

  // Every connection is a descriptor; the usual soft limit of 1024 would run out long before
  // the connection limit does.
  if (struct rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  return sigs;
}

// The data folder, made (for this user alone) when missing, and held by this process
// alone; std::nullopt once the reason is logged.
std::optional<FolderLock> takeDataFolder(const std::string& dir, Logger& log) {
  std::error_code fec;
  const bool existed = std::filesystem::exists(dir, fec);
  if (!existed) {
    std::filesystem::create_directories(dir, fec);
    if (fec) {
      log.Error("Cannot create the data folder", {"path", dir, "error", fec.message()});
      return std::nullopt;
    }
    ::chmod(dir.c_str(), 0700);
  } else if (!std::filesystem::is_directory(dir, fec)) {
    log.Error("The data path is not a folder", {"path", dir});
    return std::nullopt;
  }
  auto folderLock = FolderLock::Acquire(dir);
  if (!folderLock) {
    log.Error("Cannot take the data folder", {"error", folderLock.error()});
    return std::nullopt;
  }
  return std::move(*folderLock);
}

Hub::Options hubOptions(const Options& opts) {
  Hub::Options h;
  h.pluginId = std::string(kPluginId);
  h.serverVersion = std::string("pulseboard-standalone ") + PULSEBOARD_VERSION;
  h.authTimeout = opts.headerTimeout;
  return h;
}

ServerOptions serverOptions(const Options& opts) {
  ServerOptions so;
  so.host = opts.host;
  so.port = opts.port;
  so.headerTimeout = opts.headerTimeout;
  so.idleTimeout = opts.idleTimeout;
  so.allowedOrigins = opts.allowedOrigins;
  so.adminKey = RandomHex(32);
  return so;
}

// The activation order of a Mattermost server: handles, configuration, activation. A
// failed configuration does not stop activation; false when activation failed.
bool activate(host::Hooks& hooks, host::API& api, host::Driver& driver, Logger& log) {
  hooks.SetAPI(&api);
  hooks.SetDriver(&driver);
  if (auto err = hooks.OnConfigurationChange())
    log.Error("Plugin configuration failed", {"error", err->text});
  if (auto err = hooks.OnActivate()) {
    log.Error("Plugin activation failed", {"error", err->text});
    return false;
  }
  return true;
}

// Waits for SIGINT or SIGTERM and returns it; SIGHUP re-reads the settings on the way.
int serveUntilStopped(const sigset_t& sigs, host::Hooks& hooks, Settings& settings, Hub& hub,
                      Logger& log) {
  int sig = 0;
  for (;;) {
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGHUP) return sig;
    const std::string before = settings.Secret();
    if (auto ok = settings.Load(false); !ok) {
      log.Error("Settings not reloaded; the previous ones stay in force",
                {"error", ok.error().message});
      continue;
    }
    log.Info("Settings reloaded", {"path", settings.Path()});
    if (auto err = hooks.OnConfigurationChange())
      log.Error("Plugin configuration failed", {"error", err->text});
    // Clients that proved the old secret lose their standing with it.
    if (settings.Secret() != before) hub.DropAll();
  }
}

// Lets requests finish, deactivates the plugin, lets its last events out and closes
// the store.
void shutDown(std::chrono::steady_clock::duration grace, host::Hooks& hooks, Server& server,
              Hub& hub, Store& store, const std::string& adminFile, Logger& log) {
  if (!server.Drain(std::chrono::steady_clock::now() + grace)) {
    log.Warn("Requests still running at shutdown", {"count", std::to_string(server.InFlight())});
    // Deactivation must see every change a call made, and no call may change a record after it.
    server.WaitForCalls();
  }
  if (auto err = hooks.OnDeactivate())
    log.Error("Plugin deactivation failed", {"error", err->text});
  // Deactivation announces the sessions it marked; give clients a moment to receive them.
  hub.CloseAll();
  if (!hub.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    // A client that stopped reading never completes the close handshake.
    log.Warn("WebSocket clients still open at shutdown; closing them");
    hub.DropAll();
    (void)hub.WaitEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
  std::error_code fec;
  std::filesystem::remove(adminFile, fec);
  server.Stop();
  hub.Release();
  store.Close();
}

}  // namespace

int host::ClientMain(host::Hooks& hooks, int argc, char** argv) {
  // 1. The command line: the token commands, a usage error exits 2, --help prints the usage.
  if (argc >= 2 && std::string_view(argv[1]) == "token")
    return TokenCommand(hooks, argc - 1, argv + 1);
  auto opts = ParseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "pulseboard-standalone: %s\n\n%s", opts.error().c_str(), kUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // 2. The process: signals for sigwait, and descriptors for every connection.
  const sigset_t sigs = setUpProcess();
  Logger log;
  log.Info("Starting Pulse Board stand-alone host",
           {"version", PULSEBOARD_VERSION, "data", opts->dataDir, "settings", opts->settingsFile});
  // 3. The data folder, held by this process alone, and the store in it.
  const auto folderLock = takeDataFolder(opts->dataDir, log);
  if (!folderLock) return 1;
  auto store = Store::Open(opts->dataDir + "/pulseboard.db");
  if (!store) {
    log.Error("Cannot open the store", {"error", store.error().message});
    return 1;
  }

  // 4. The settings, then the host's parts, listening before the plugin is called.
  Settings settings(opts->settingsFile, log);
  if (auto ok = settings.Load(true); !ok) {
    log.Error("Cannot load the settings", {"error", ok.error().message});
    return 1;
  }
  Hub hub(
      hubOptions(*opts), [&settings] { return settings.Secret(); }, log);
  HostAPI api(**store, hub, log, settings);
  NoDriver driver;
  const ServerOptions so = serverOptions(*opts);
  Server server(so, hooks, **store, settings, hub, log);
  auto ep = server.Listen();
  if (!ep) {
    log.Error("Cannot listen", {"error", ep.error()});
    return 1;
  }

  // 5. The plugin, activated as a Mattermost server activates it.
  if (!activate(hooks, api, driver, log)) {
    server.Stop();
    (*store)->Close();
    return 1;
  }
  // The token commands reach this host through it while it holds the folder.
  const std::string adminFile = opts->dataDir + "/" + std::string(kAdminFile);
  if (auto err = WriteAdminFile(adminFile, adminAddress(*ep), so.adminKey)) {
    log.Warn("The token commands cannot reach this host", {"error", *err});
  }
  server.Start();
  log.Info("Listening", {"address", endpointText(*ep), "plugin",
                         "http://" + endpointText(*ep) + std::string(kPluginPrefix)});

  // 6. Serving until SIGINT or SIGTERM; SIGHUP re-reads the settings.
  const int sig = serveUntilStopped(sigs, hooks, settings, hub, log);
  // 7. The shutdown: requests in flight, deactivation, the last events, the store.
  log.Info("Stopping", {"signal", signalName(sig)});
  shutDown(opts->shutdownTimeout, hooks, server, hub, **store, adminFile, log);
  log.Info("Stopped");
  return 0;
}
