#include "plugin/server/plugin.h"

#include <functional>

namespace pulseboard {

std::mutex& SessionLocks::For(std::string_view sessionKey) {
  return stripes_[std::hash<std::string_view>{}(sessionKey) % kStripes];
}

std::optional<host::HookError> Plugin::OnActivate() {
  if (API == nullptr) return host::HookError{"activate: no host API handle"};
  auto next = NewStore(API);
  {
    std::lock_guard lock(storeLock);
    store.swap(next);
  }
  API->LogInfo("FernCove Pulse Board plugin activated");
  return std::nullopt;
}

std::optional<host::HookError> Plugin::OnDeactivate() {
  if (API == nullptr) return std::nullopt;
  if (auto st = currentStore()) {
    auto sessions = st->ListActiveSessions();
    if (!sessions) {
      API->LogWarn("Failed to list sessions on deactivate", {"error", sessions.error().text});
    } else if (*sessions) {
      for (const SessionData& s : **sessions) {
        SessionData interrupted = s;
        interrupted.Status = "interrupted";
        // A failed save must not stop the sweep; clients still learn the session was cut off.
        (void)st->SaveSession(s.SessionKey, interrupted);
        broadcastUpdate(s.ChannelID, interrupted);
      }
    }
  }
  API->LogInfo("FernCove Pulse Board plugin deactivated");
  return std::nullopt;
}

}  // namespace pulseboard
