// The stand-alone host's serving routine: runs the plugin in this process on the embedded store,
// the way a Mattermost server runs it, until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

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

}  // namespace

int host::ClientMain(host::Hooks& hooks, int argc, char** argv) {
  using namespace standalone;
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

  // Signals are taken by this thread alone, with sigwait, so every thread started below
  // inherits the mask and no handler runs at an awkward moment.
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

  Logger log;
  log.Info("Starting Pulse Board stand-alone host",
           {"version", PULSEBOARD_VERSION, "data", opts->dataDir, "settings", opts->settingsFile});

  std::error_code fec;
  const bool existed = std::filesystem::exists(opts->dataDir, fec);
  if (!existed) {
    std::filesystem::create_directories(opts->dataDir, fec);
    if (fec) {
      log.Error("Cannot create the data folder", {"path", opts->dataDir, "error", fec.message()});
      return 1;
    }
    ::chmod(opts->dataDir.c_str(), 0700);
  } else if (!std::filesystem::is_directory(opts->dataDir, fec)) {
    log.Error("The data path is not a folder", {"path", opts->dataDir});
    return 1;
  }

  auto folderLock = FolderLock::Acquire(opts->dataDir);
  if (!folderLock) {
    log.Error("Cannot take the data folder", {"error", folderLock.error()});
    return 1;
  }

  auto store = Store::Open(opts->dataDir + "/pulseboard.db");
  if (!store) {
    log.Error("Cannot open the store", {"error", store.error().message});
    return 1;
  }

  Settings settings(opts->settingsFile, log);
  if (auto ok = settings.Load(true); !ok) {
    log.Error("Cannot load the settings", {"error", ok.error().message});
    return 1;
  }

  Hub::Options hubOpts;
  hubOpts.pluginId = std::string(kPluginId);
  hubOpts.serverVersion = std::string("pulseboard-standalone ") + PULSEBOARD_VERSION;
  hubOpts.authTimeout = opts->headerTimeout;
  Hub hub(
      hubOpts, [&settings] { return settings.Secret(); }, log);
  HostAPI api(**store, hub, log, settings);
  NoDriver driver;

  ServerOptions so;
  so.host = opts->host;
  so.port = opts->port;
  so.headerTimeout = opts->headerTimeout;
  so.idleTimeout = opts->idleTimeout;
  so.allowedOrigins = opts->allowedOrigins;
  so.adminKey = RandomHex(32);
  Server server(so, hooks, **store, settings, hub, log);
  auto ep = server.Listen();
  if (!ep) {
    log.Error("Cannot listen", {"error", ep.error()});
    return 1;
  }

  // The activation order of a Mattermost server: handles, configuration, activation. A failed
  // configuration does not stop activation.
  hooks.SetAPI(&api);
  hooks.SetDriver(&driver);
  if (auto err = hooks.OnConfigurationChange())
    log.Error("Plugin configuration failed", {"error", err->text});
  if (auto err = hooks.OnActivate()) {
    log.Error("Plugin activation failed", {"error", err->text});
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

  int sig = 0;
  for (;;) {
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGHUP) break;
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

  log.Info("Stopping", {"signal", signalName(sig)});
  const auto drainDeadline = std::chrono::steady_clock::now() + opts->shutdownTimeout;
  if (!server.Drain(drainDeadline)) {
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
  std::filesystem::remove(adminFile, fec);
  server.Stop();
  hub.Release();
  (*store)->Close();
  log.Info("Stopped");
  return 0;
}
