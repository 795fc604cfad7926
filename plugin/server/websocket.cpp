#include "plugin/server/websocket.h"

namespace pulseboard {

json::Object updatePayload(const SessionData& s) {
  json::Object p;
  p.emplace("post_id", s.PostID);
  p.emplace("session_key", s.SessionKey);
  p.emplace("agent_id", s.AgentID);
  p.emplace("status", s.Status);
  p.emplace("lines", json::Value(s.Lines));
  p.emplace("elapsed_ms", s.ElapsedMs);
  p.emplace("token_count", s.TokenCount);
  // Child records go out in their stored JSON form, so clients see the same members as a listing.
  if (s.Children) {
    p.emplace("children", json::Raw{json::Marshal(*s.Children)});
  } else {
    p.emplace("children", nullptr);
  }
  p.emplace("start_time_ms", s.StartTimeMs);
  // Only when set, so clients of sessions without links see the event they always saw.
  if (s.Links && !s.Links->empty()) p.emplace("links", json::Raw{json::Marshal(*s.Links)});
  return p;
}

void announceUpdate(host::API& api, std::string_view channelId, const SessionData& s) {
  host::WebsocketBroadcast broadcast;
  broadcast.ChannelId = std::string(channelId);
  api.PublishWebSocketEvent(kUpdateEvent, updatePayload(s), broadcast);
}

}  // namespace pulseboard
