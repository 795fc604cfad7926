#include "plugin/server/plugin.h"

#include <functional>

namespace pulseboard {

SessionLock& SessionLocks::For(std::string_view sessionKey) {
  return stripes_[std::hash<std::string_view>{}(sessionKey) % kStripes];
}

std::optional<Error> Plugin::OnActivate() {
  if (API == nullptr) return Error{"activate: no host API handle"};
  auto next = NewStore(API);
  {
    host::MutexLock lock(storeLock);
    store.swap(next);
  }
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

std::optional<Error> Plugin::OnDeactivate() {
  if (API == nullptr) return std::nullopt;
  if (auto st = currentStore()) {
    auto sessions = st->ActiveRecords();
    if (!sessions) {
      API->LogWarn("Failed to list sessions on deactivate", {"error", sessions.error().text});
    } else {
      for (const StoredSession& s : *sessions) {
        SessionData interrupted = s.data;
        interrupted.Status = "interrupted";
        // Written only over the record as listed: one that changed since (another process may
        // serve it) is left as it is now, and nothing is announced for it.
        auto written = st->ReplaceSession(s, interrupted);
        if (written && !*written) continue;
        // A failed save must not stop the sweep; clients still learn the session was cut off.
        if (written) (void)st->UnindexSession(s.data.SessionKey);
        broadcastUpdate(s.data.ChannelID, interrupted);
      }
    }
  }
  API->LogInfo("FernCove Pulse Board plugin deactivated");
  return std::nullopt;
}

}  // namespace pulseboard
