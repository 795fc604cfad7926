// The plugin object: the one object through which the host reaches the plugin.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>

#include "host/api.h"
#include "host/hooks.h"
#include "host/http.h"
#include "host/thread_annotations.h"
#include "plugin/server/configuration.h"
#include "plugin/server/nodes.h"
#include "plugin/server/plugin_id.h"
#include "plugin/server/snapshot.h"
#include "plugin/server/store.h"

namespace pulseboard {

// A lock without an owner. It is held across host calls, and a host may resume a request on
// another thread than the one that took it (the Mattermost binding runs each request on a stack of
// its own), which a std::mutex does not allow.
class SessionLock {
 public:
  void lock() { free_.acquire(); }
  void unlock() { free_.release(); }

 private:
  std::binary_semaphore free_{1};
};

// Striped locks keyed by session key: requests that change one session run one at a time, while
// different sessions mostly land on different stripes. A create holds its stripe for several
// writes, so stripes are many: with 64 of them and 64 agents, one update in ten waited for the
// create of another session.
class SessionLocks {
 public:
  SessionLock& For(std::string_view sessionKey);

 private:
  static constexpr std::size_t kStripes = 4096;
  std::array<SessionLock, kStripes> stripes_;
};

class Plugin final : public host::Hooks {
 public:
  // Handles from the host framework, set before any hook runs.
  host::API* API = nullptr;
  host::Driver* Driver = nullptr;

  void SetAPI(host::API* api) override { API = api; }
  void SetDriver(host::Driver* driver) override { Driver = driver; }

  [[nodiscard]] std::optional<Error> OnConfigurationChange() override;
  [[nodiscard]] std::optional<Error> OnActivate() override;
  [[nodiscard]] std::optional<Error> OnDeactivate() override;
  void ServeHTTP(const host::Context& c, host::ResponseWriter& w, host::Request& r) override;

  ~Plugin() override { stopHeartbeat(); }

  // This process's entry among the nodes that share the store; null before the first activation.
  std::shared_ptr<const NodeRegistry> nodes() const EXCLUDES(storeLock) {
    host::MutexLock lock(storeLock);
    return registry;
  }

  // The current configuration, or a fresh default record when none was loaded yet. Never null.
  std::shared_ptr<const Configuration> getConfiguration() const;

  // Publishes the "update" event for `s` to `channelId`.
  void broadcastUpdate(std::string_view channelId, const SessionData& s);

 private:
  void handleHealth(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleListSessions(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleCreateSession(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleUpdateSession(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleDeleteSession(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleGetSession(host::ResponseWriter& w, host::Request& r, std::string_view sessionKey);
  void handleChannelSessions(host::ResponseWriter& w, host::Request& r, std::string_view rest);
  // Answers with the active sessions of the channel that `rest` ("{channel_id}/sessions") names:
  // to a caller with the secret (no `userId`), or to the user `userId` only when they may read
  // that channel.
  void readChannelSessions(host::ResponseWriter& w, std::string_view rest,
                           std::optional<std::string_view> userId);
  // Answers with the stored record of `sessionKey`: to a caller with the secret (no `userId`), or
  // to the user `userId` only when they may read the record's channel.
  void readSession(host::ResponseWriter& w, std::string_view sessionKey,
                   std::optional<std::string_view> userId);

  // The store of the latest activation; a request keeps the one it started with.
  std::shared_ptr<Store> currentStore() const EXCLUDES(storeLock) {
    host::MutexLock lock(storeLock);
    return store;
  }

  // Renews the heartbeat until the plugin stops; never holds a lock across a host call.
  void startHeartbeat(std::shared_ptr<const NodeRegistry> r);
  void stopHeartbeat();
  // Whether this stop should mark the active sessions interrupted: not when the plugin stays
  // enabled and another process's heartbeat is fresh, since that process serves them.
  bool lastToStop();
  void sweep(Store& st);

  mutable host::SharedMutex configurationLock;
  std::shared_ptr<const Configuration> configuration GUARDED_BY(configurationLock);
  // Guards only the swap and the copy of the reference, so a second activation may run beside
  // requests that still use the store they started with.
  mutable host::Mutex storeLock;
  std::shared_ptr<Store> store GUARDED_BY(storeLock);
  std::shared_ptr<const NodeRegistry> registry GUARDED_BY(storeLock);
  // Only the hooks touch it, and the host runs them one at a time.
  std::jthread heartbeat;

  // Keep this process's own requests from contending for the same record; other processes on
  // the same store are kept apart by the store's compare-and-set writes. The creates' count and
  // join are serialised in this process by the store's index queue (Store::JoinActive).
  SessionLocks sessionLocks;
  // When this process last wrote each session's post.
  SnapshotPacer snapshots;

  // One row of the routing table: method and path compared byte for byte; `prefix` rows match
  // every path that begins with `path` and hand the rest on as the session key.
  struct Route {
    std::string_view method;
    std::string_view path;
    bool prefix;
    void (Plugin::*handler)(host::ResponseWriter&, host::Request&, std::string_view);
  };
  static const std::array<Route, 7> kRoutes;
};

}  // namespace pulseboard
