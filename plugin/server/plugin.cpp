#include "plugin/server/plugin.h"

#include <functional>

#include "plugin/server/command.h"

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
  // Whatever wrote the store before (this plugin elsewhere, an older version, a crash between a
  // record and its index) is taken in by one full walk. A failure leaves the index as it was; one
  // that is missing or unreadable is rebuilt by the first request that finds it so.
  if (auto err = currentStore()->RebuildIndex()) {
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

std::optional<Error> Plugin::OnDeactivate() {
  if (API == nullptr) return std::nullopt;
  // The host drops a stopped plugin's commands itself; this only makes it prompt.
  (void)API->UnregisterCommand(kCommandTrigger);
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

std::expected<host::CommandResponse, Error> Plugin::ExecuteCommand(const host::Context&,
                                                                   const host::CommandArgs& args) {
  if (API == nullptr) return std::unexpected(Error{"execute command: no host API handle"});
  const auto st = currentStore();
  return host::CommandResponse{commandText(*API, st.get(), args)};
}

}  // namespace pulseboard
