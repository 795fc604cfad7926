#include "plugin/server/plugin.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "plugin/server/command.h"

namespace pulseboard {

std::shared_ptr<const Configuration> Plugin::getConfiguration() const {
  {
    base::ReaderLock lock(configurationLock);
    if (configuration) return configuration;
  }
  auto c = std::make_shared<Configuration>();
  applyDefaults(*c);
  return c;
}

std::optional<Error> Plugin::OnConfigurationChange() {
  if (API == nullptr) return Error{"failed to load plugin configuration: no host API handle"};
  Configuration loaded;
  json::TargetFor<Configuration> target(loaded);
  if (auto err = API->LoadPluginConfiguration(target)) {
    return Error{"failed to load plugin configuration: " + err->Error()};
  }
  applyDefaults(loaded);
  auto next = std::make_shared<const Configuration>(std::move(loaded));
  {
    base::WriterLock lock(configurationLock);
    configuration.swap(next);
  }
  // The previous record is let go here, outside the lock; readers still holding it keep it alive.
  return std::nullopt;
}

void Plugin::ServeHTTP(const host::Context&, host::ResponseWriter& w, host::Request& r) {
  // The request keeps the configuration it began with, whatever a reload swaps in meanwhile.
  const auto config = getConfiguration();
  front.Serve(*config, w, r);
}

void Plugin::startHeartbeat(std::shared_ptr<const NodeRegistry> r) {
  heartbeat = std::jthread([this, r = std::move(r)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      (void)cv.wait_for(lock, stop, kHeartbeatEvery, [] { return false; });
      if (stop.stop_requested()) return;
      if (auto err = r->Beat()) API->LogWarn("Failed to renew the heartbeat", {"error", err->text});
    }
  });
}

void Plugin::stopHeartbeat() {
  if (!heartbeat.joinable()) return;
  heartbeat.request_stop();
  heartbeat.join();
}

std::optional<Error> Plugin::OnActivate() {
  if (API == nullptr) return Error{"activate: no host API handle"};
  stopHeartbeat();
  // Activated again without a stop: the earlier entry must not pass for another node.
  if (auto earlier = nodes()) (void)earlier->Leave();
  sessions.Activate();
  auto nextNodes = std::make_shared<const NodeRegistry>(API, NewNodeId());
  {
    base::MutexLock lock(nodesLock);
    registry = nextNodes;
  }
  // Without a heartbeat other nodes may sweep this one's sessions when they stop; it still serves.
  if (auto err = nextNodes->Join()) {
    API->LogWarn("Failed to join the nodes", {"error", err->text});
  }
  startHeartbeat(nextNodes);
  // Whatever wrote the store before (an older version, a crash between a record and its index)
  // is taken in by one full walk, merged into the index other nodes go on changing. A failure
  // leaves the index as it was; one that is missing or unreadable is rebuilt by the first request
  // that finds it so.
  if (auto err = sessions.MergeIndex()) {
    API->LogWarn("Failed to index sessions on activate", {"error", err->text});
  }
  // Without the command the plugin still serves agents and cards, so a refusal is only logged.
  if (auto err = API->RegisterCommand(commandDefinition())) {
    if (err->StatusCode == 501) {
      API->LogInfo("Slash command not offered: the host has none", {"error", err->Error()});
    } else {
      API->LogWarn("Failed to register the slash command", {"error", err->Error()});
    }
  }
  API->LogInfo("FernCove Pulse Board plugin activated");
  return std::nullopt;
}

bool Plugin::lastToStop() {
  auto r = nodes();
  if (!r) return true;
  // A disable stops every node at once, each seeing the others' heartbeats still fresh; the
  // configuration tells it from one node's stop.
  auto enabled = API->PluginEnabled();
  auto others = r->Leave();
  if (!others) {
    // Not knowing, it sweeps as a single server would: a session wrongly interrupted comes back
    // with its agent's next update, one wrongly left active would stay so.
    API->LogWarn("Failed to tell whether other nodes run", {"error", others.error().text});
    return true;
  }
  if (enabled && !*enabled) return true;
  return !*others;
}

std::optional<Error> Plugin::OnDeactivate() {
  if (API == nullptr) return std::nullopt;
  // The host drops a stopped plugin's commands itself; this only makes it prompt.
  (void)API->UnregisterCommand(kCommandTrigger);
  stopHeartbeat();
  if (sessions.Active()) {
    if (lastToStop()) {
      sessions.InterruptAll();
    } else {
      API->LogInfo("Active sessions left to the other nodes");
    }
  }
  API->LogInfo("FernCove Pulse Board plugin deactivated");
  return std::nullopt;
}

std::expected<host::CommandResponse, Error> Plugin::ExecuteCommand(const host::Context&,
                                                                   const host::CommandArgs& args) {
  if (API == nullptr) return std::unexpected(Error{"execute command: no host API handle"});
  return host::CommandResponse{commandText(*API, sessions, args)};
}

}  // namespace pulseboard
