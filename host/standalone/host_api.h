// host::API over the embedded store, the WebSocket hub, the log and the settings file.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "host/api.h"
#include "host/standalone/hub.h"
#include "host/standalone/log.h"
#include "host/standalone/settings.h"
#include "host/standalone/store.h"

namespace standalone {

// Mattermost's limit on key length, kept so a plugin behaves here as it will there.
inline constexpr std::size_t kMaxKeyRunes = host::kMaxKVKeyLength;

class HostAPI final : public host::API {
 public:
  HostAPI(Store& store, Hub& hub, Logger& log, Settings& settings)
      : store_(store), hub_(hub), log_(log), settings_(settings) {}

  std::optional<host::AppError> KVSet(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, host::AppError> KVGet(std::string_view key) override;
  std::optional<host::AppError> KVDelete(std::string_view key) override;
  // Kept in this process's memory only: one process serves a data folder, so no other could read
  // the mark, and one left by a process that died would tell nothing.
  std::optional<host::AppError> KVSetWithExpiry(std::string_view key, std::string_view value,
                                                std::int64_t expireInSeconds) override;
  std::expected<std::vector<std::string>, host::AppError> KVList(int page, int perPage) override;
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view key,
                                                      std::optional<std::string_view> oldValue,
                                                      std::string_view newValue) override;
  std::expected<bool, host::AppError> KVCompareAndDelete(std::string_view key,
                                                         std::string_view oldValue) override;

  std::expected<host::Post, host::AppError> CreatePost(const host::Post& post) override;
  std::expected<host::Post, host::AppError> GetPost(std::string_view postId) override;
  std::expected<host::Post, host::AppError> UpdatePost(const host::Post& post) override;

  void PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                             const host::WebsocketBroadcast& broadcast) override;

  void LogInfo(std::string_view message, const host::LogPairs& pairs) override;
  void LogWarn(std::string_view message, const host::LogPairs& pairs) override;

  std::optional<host::AppError> LoadPluginConfiguration(json::Target& dest) override;

  // This host cannot disable the plugin: true.
  std::expected<bool, host::AppError> PluginEnabled() override { return true; }

  // This host has no users: nobody holds any permission.
  std::expected<bool, host::AppError> HasPermissionToChannel(std::string_view userId,
                                                             std::string_view channelId,
                                                             host::Permission permission) override;

  // Only the local admin holds a permission, and only the system admin's.
  std::expected<bool, host::AppError> HasPermissionTo(std::string_view userId,
                                                      host::Permission permission) override;
  // Channels here are whatever ids agents name: every one is open, and the bot is in it.
  std::expected<host::Channel, host::AppError> GetChannel(std::string_view channelId) override;
  std::expected<bool, host::AppError> BotIsChannelMember(std::string_view) override { return true; }

  // This host has no slash commands: both answer an AppError with StatusCode 501.
  std::optional<host::AppError> RegisterCommand(const host::Command& command) override;
  std::optional<host::AppError> UnregisterCommand(std::string_view trigger) override;
  std::expected<std::vector<host::Post>, host::AppError> GetPostsForChannel(
      std::string_view channelId, int page, int perPage) override;

 private:
  Store& store_;
  Hub& hub_;
  Logger& log_;
  Settings& settings_;

  // The values of KVSetWithExpiry and when they run out.
  struct Mark {
    std::string value;
    std::chrono::steady_clock::time_point until;
  };
  // The live mark under `key`, if any; one that ran out is dropped.
  std::optional<std::string> mark(std::string_view key) EXCLUDES(marksMu_);
  void dropMark(std::string_view key) EXCLUDES(marksMu_);
  base::Mutex marksMu_;
  std::map<std::string, Mark, std::less<>> marks_ GUARDED_BY(marksMu_);
};

// Row and post forms of the same record.
PostRow ToRow(const host::Post& p);
host::Post FromRow(const PostRow& r);

}  // namespace standalone
