// The plugin object: the one object through which the host reaches the plugin. It holds the
// configuration, the lifecycle of sessions and this process's place among the nodes, and turns
// the host's hooks into calls on them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/thread_annotations.h"
#include "host/api.h"
#include "host/hooks.h"
#include "host/http.h"
#include "plugin/server/api.h"
#include "plugin/server/configuration.h"
#include "plugin/server/nodes.h"
#include "plugin/server/sessions.h"

namespace pulseboard {

class Plugin final : public host::Hooks {
 public:
  // Handles from the host framework, set before any hook runs.
  host::API* API = nullptr;
  host::Driver* Driver = nullptr;

  void SetAPI(host::API* api) override {
    API = api;
    sessions.SetAPI(api);
    tokens.SetAPI(api);
  }
  void SetDriver(host::Driver* driver) override { Driver = driver; }

  [[nodiscard]] std::optional<Error> OnConfigurationChange() override;
  [[nodiscard]] std::optional<Error> OnActivate() override;
  [[nodiscard]] std::optional<Error> OnDeactivate() override;
  void ServeHTTP(const host::Context& c, host::ResponseWriter& w, host::Request& r) override;
  // "/pulseboard": the channel's sessions, or help; always an answer, never an error.
  [[nodiscard]] std::expected<host::CommandResponse, Error> ExecuteCommand(
      const host::Context& c, const host::CommandArgs& args) override;

  ~Plugin() override { stopHeartbeat(); }

  // This process's entry among the nodes that share the store; null before the first activation.
  std::shared_ptr<const NodeRegistry> nodes() const EXCLUDES(nodesLock) {
    base::MutexLock lock(nodesLock);
    return registry;
  }

  // The current configuration, or a fresh default record when none was loaded yet. Never null.
  std::shared_ptr<const Configuration> getConfiguration() const;

  Sessions sessions;
  Tokens tokens;

 private:
  // Renews the heartbeat until the plugin stops; never holds a lock across a host call.
  void startHeartbeat(std::shared_ptr<const NodeRegistry> r);
  void stopHeartbeat();
  // Whether this stop should mark the active sessions interrupted: not when the plugin stays
  // enabled and another process's heartbeat is fresh, since that process serves them.
  bool lastToStop();

  mutable base::SharedMutex configurationLock;
  std::shared_ptr<const Configuration> configuration GUARDED_BY(configurationLock);
  mutable base::Mutex nodesLock;
  std::shared_ptr<const NodeRegistry> registry GUARDED_BY(nodesLock);
  // Only the hooks touch it, and the host runs them one at a time.
  std::jthread heartbeat;
  Front front{sessions, tokens};
};

}  // namespace pulseboard
