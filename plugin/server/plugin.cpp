#include "plugin/server/plugin.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace pulseboard {

SessionLock& SessionLocks::For(std::string_view sessionKey) {
  return stripes_[std::hash<std::string_view>{}(sessionKey) % kStripes];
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
  auto next = NewStore(API);
  auto nextNodes = std::make_shared<const NodeRegistry>(API, NewNodeId());
  {
    host::MutexLock lock(storeLock);
    store.swap(next);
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
  if (auto err = currentStore()->MergeIndex()) {
    API->LogWarn("Failed to index sessions on activate", {"error", err->text});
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

void Plugin::sweep(Store& st) {
  auto sessions = st.ActiveRecords();
  if (!sessions) {
    API->LogWarn("Failed to list sessions on deactivate", {"error", sessions.error().text});
    return;
  }
  std::vector<std::string> swept;
  for (const StoredSession& s : *sessions) {
    SessionData interrupted = s.data;
    interrupted.Status = "interrupted";
    // Written only over the record as listed: one that changed since (another process may
    // serve it) is left as it is now, and nothing is announced for it.
    auto written = st.ReplaceSession(s, interrupted);
    if (written && !*written) continue;
    // A failed save must not stop the sweep; clients still learn the session was cut off.
    if (written) swept.push_back(s.data.SessionKey);
    broadcastUpdate(s.data.ChannelID, interrupted);
  }
  // All leave the index in one write: one write per session made the sweep quadratic.
  (void)st.UnindexSessions(swept);
}

std::optional<Error> Plugin::OnDeactivate() {
  if (API == nullptr) return std::nullopt;
  stopHeartbeat();
  if (auto st = currentStore()) {
    if (lastToStop()) {
      sweep(*st);
    } else {
      API->LogInfo("Active sessions left to the other nodes");
    }
  }
  API->LogInfo("FernCove Pulse Board plugin deactivated");
  return std::nullopt;
}

}  // namespace pulseboard
