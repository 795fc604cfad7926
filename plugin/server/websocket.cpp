#include "plugin/server/websocket.h"

namespace pulseboard {

namespace {

// The event names a record's members as the stored record does.
template <auto member>
constexpr std::string_view kKey = json::keyOf<member>();

}  // namespace

json::Object updatePayload(const SessionData& s) {
  using S = SessionData;
  json::Object p;
  p.emplace(kKey<&S::PostID>, s.PostID);
  p.emplace(kKey<&S::SessionKey>, s.SessionKey);
  p.emplace(kKey<&S::AgentID>, s.AgentID);
  p.emplace(kKey<&S::Status>, s.Status);
  p.emplace(kKey<&S::Lines>, json::Value(s.Lines));
  p.emplace(kKey<&S::ElapsedMs>, s.ElapsedMs);
  p.emplace(kKey<&S::TokenCount>, s.TokenCount);
  // Child records go out in their stored JSON form, so clients see the same members as a listing.
  if (s.Children) {
    p.emplace(kKey<&S::Children>, json::Raw{json::Marshal(*s.Children)});
  } else {
    p.emplace(kKey<&S::Children>, nullptr);
  }
  p.emplace(kKey<&S::StartTimeMs>, s.StartTimeMs);
  // Only when set, so clients of sessions without links see the event they always saw.
  if (s.Links && !s.Links->empty()) {
    p.emplace(kKey<&S::Links>, json::Raw{json::Marshal(*s.Links)});
  }
  return p;
}

void announceUpdate(host::API& api, std::string_view channelId, const SessionData& s) {
  host::WebsocketBroadcast broadcast;
  broadcast.ChannelId = std::string(channelId);
  api.PublishWebSocketEvent(kUpdateEvent, updatePayload(s), broadcast);
}

}  // namespace pulseboard
