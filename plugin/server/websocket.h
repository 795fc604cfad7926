// The live update event: every change to a session is announced to its channel as "update".
#pragma once

#include <string_view>

#include "host/api.h"
#include "json/json.h"
#include "plugin/server/store.h"

namespace pulseboard {

inline constexpr std::string_view kUpdateEvent = "update";

// The nine named values of the event for `s`. The lists keep absent (null) apart from empty.
json::Object updatePayload(const SessionData& s);

// Publishes the "update" event for `s` to `channelId`.
void announceUpdate(host::API& api, std::string_view channelId, const SessionData& s);

}  // namespace pulseboard
