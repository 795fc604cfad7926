// host::API over Mattermost's plugin API: each operation crosses the C boundary (bridge.h) into
// the Go host framework, which calls the SDK's plugin.API method of the same name.
#pragma once

#include "host/api.h"

namespace host::mattermost {

class MattermostAPI final : public API {
 public:
  std::optional<AppError> KVSet(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, AppError> KVGet(std::string_view key) override;
  // One crossing; the Go side makes the reads with several in flight.
  std::vector<std::expected<std::optional<std::string>, AppError>> KVGetMany(
      const std::vector<std::string>& keys) override;
  std::optional<AppError> KVDelete(std::string_view key) override;
  // The SDK's KVSetWithExpiry; the server stops returning the key once it runs out.
  std::optional<AppError> KVSetWithExpiry(std::string_view key, std::string_view value,
                                          std::int64_t expireInSeconds) override;
  std::expected<std::vector<std::string>, AppError> KVList(int page, int perPage) override;
  std::expected<bool, AppError> KVCompareAndSet(std::string_view key,
                                                std::optional<std::string_view> oldValue,
                                                std::string_view newValue) override;
  std::expected<bool, AppError> KVCompareAndDelete(std::string_view key,
                                                   std::string_view oldValue) override;
  std::expected<Post, AppError> CreatePost(const Post& post) override;
  std::expected<Post, AppError> GetPost(std::string_view postId) override;
  std::expected<Post, AppError> UpdatePost(const Post& post) override;
  void PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                             const WebsocketBroadcast& broadcast) override;
  void LogInfo(std::string_view message, const LogPairs& pairs = {}) override;
  void LogWarn(std::string_view message, const LogPairs& pairs = {}) override;
  // Settings arrive as the JSON object the server holds. A value of the wrong kind is left to the
  // reader (its field stays empty); only settings that are not JSON at all fail the load.
  std::optional<AppError> LoadPluginConfiguration(json::Target& dest) override;
  // The Enable of this plugin's entry in the PluginStates of the server's configuration
  // (GetConfig), which a disable clears before the plugin is stopped; no entry reads as enabled.
  std::expected<bool, AppError> PluginEnabled() override;
  // The SDK's check of the same name; the server answers no for a user or channel it does not know.
  std::expected<bool, AppError> HasPermissionToChannel(std::string_view userId,
                                                       std::string_view channelId,
                                                       Permission permission) override;
  // The SDK's HasPermissionTo.
  std::expected<bool, AppError> HasPermissionTo(std::string_view userId,
                                                Permission permission) override;
  // The SDK's GetChannel; the server's 404 for a channel it does not know comes back as it is.
  std::expected<Channel, AppError> GetChannel(std::string_view channelId) override;
  // The SDK's GetChannelMember for the bot the Go side made at activation; its 404 is a no.
  std::expected<bool, AppError> BotIsChannelMember(std::string_view channelId) override;
  std::optional<AppError> RegisterCommand(const Command& command) override;
  std::optional<AppError> UnregisterCommand(std::string_view trigger) override;
  // The server's PostList, in its order.
  std::expected<std::vector<Post>, AppError> GetPostsForChannel(std::string_view channelId,
                                                                int page, int perPage) override;
};

// Drops what the last key listing of the calling request (or, outside one, thread) read ahead.
// The bridge calls it when each hook call ends, so nothing read for one call serves another.
void ForgetReadAhead();

// The host's database handle: handed to the plugin, never used through this binding.
class MattermostDriver final : public Driver {};

}  // namespace host::mattermost
