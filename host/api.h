// The host boundary: every operation the plugin may ask of its host, and the records that cross it.
// The plugin reaches the outside only through host::API; each binding (in-memory, stand-alone,
// Mattermost) implements it. Every operation may be called from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace host {

// A failure reported by the host, shaped like Mattermost's model.AppError.
struct AppError {
  std::string Id;
  std::string Message;
  std::string DetailedError;
  std::string Where;
  int StatusCode = 0;
  std::optional<std::string> Wrapped;  // text of a wrapped cause, if any

  // Text form: "Where: Message, DetailedError, wrapped" with the documented omissions, cut to
  // 1024 bytes followed by "...".
  std::string Error() const;

  static AppError Make(std::string where, std::string message, std::string detailed = {},
                       int status = 500);
};

inline constexpr std::string_view kNoTranslation = "<untranslated>";

// The longest key, in characters, that the key-value store takes. Every binding holds to
// Mattermost's limit, so a plugin moves between hosts unchanged.
inline constexpr std::size_t kMaxKVKeyLength = 150;

struct Post {
  std::string Id;
  std::int64_t CreateAt = 0;
  std::int64_t UpdateAt = 0;
  std::string UserId;
  std::string ChannelId;
  std::string RootId;
  std::string Message;
  std::string Type;
  std::optional<json::Object> Props;  // absent until the first property is added

  // Sets `key` to `value`, creating the property set if the post has none; other keys stay.
  void AddProp(std::string_view key, json::Value value);
  const json::Value* GetProp(std::string_view key) const;
};

struct WebsocketBroadcast {
  std::string UserId;
  std::string ChannelId;
  std::string TeamId;
  std::string ConnectionId;
  std::string OmitConnectionId;
  std::vector<std::string> OmitUsers;
};

// What a user may be allowed to do: in a channel (HasPermissionToChannel) or across the whole
// system (HasPermissionTo).
enum class Permission {
  ReadChannel,   // see the channel and read its posts
  ManageSystem,  // the system administrator's: change the server's and its plugins' settings
};

// A channel as the host knows it.
struct Channel {
  std::string Id;
  std::string Type;  // "O" open, "P" private, "D" direct message, "G" group message
};

// A slash command the plugin offers, shaped like Mattermost's model.Command.
struct Command {
  std::string Trigger;  // the word after "/", without it
  std::string DisplayName;
  std::string Description;
  bool AutoComplete = false;
  std::string AutoCompleteDesc;
  std::string AutoCompleteHint;
};

// Who typed a command, and where.
struct CommandArgs {
  std::string UserId;
  std::string ChannelId;
  std::string TeamId;
  std::string RootId;
  std::string Command;  // the whole text typed, e.g. "/pulseboard list"
};

// What the caller alone sees in answer.
struct CommandResponse {
  std::string Text;
};

// Key/value pairs of a log line: key, value, key, value, ...
using LogPairs = std::vector<std::string>;

// A call made while serving a request may return on another OS thread than the one it was made
// on (a host may run each request on a stack of its own and move it between threads while the
// call is out): keep nothing thread-local across a call, and hold across one only locks that any
// thread may release (a semaphore; never a std::mutex or std::shared_mutex, whose owner must).
class API {
 public:
  virtual ~API() = default;

  // Stores `value` under `key`, replacing an earlier value; an empty `value` removes the key
  // instead (no key ever holds an empty value). A key that is empty or longer than
  // kMaxKVKeyLength characters is refused with an AppError and nothing is stored. On an AppError
  // the stored value may or may not have changed.
  [[nodiscard]] virtual std::optional<AppError> KVSet(std::string_view key,
                                                      std::string_view value) = 0;
  // The stored bytes; std::nullopt, and no error, for a key that is not stored. A key KVSet
  // would refuse is never stored: a binding answers std::nullopt or refuses it with an AppError.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, AppError> KVGet(
      std::string_view key) = 0;
  // KVGet's result for each of `keys`, in their order. A binding whose reads are round trips may
  // make them at once; this one makes them one by one.
  [[nodiscard]] virtual std::vector<std::expected<std::optional<std::string>, AppError>> KVGetMany(
      const std::vector<std::string>& keys) {
    std::vector<std::expected<std::optional<std::string>, AppError>> out;
    out.reserve(keys.size());
    for (const std::string& k : keys) out.push_back(KVGet(k));
    return out;
  }
  // Removes `key`. A key that is not stored is no error: it is absent afterwards either way. A
  // key KVSet would refuse may be refused here too.
  [[nodiscard]] virtual std::optional<AppError> KVDelete(std::string_view key) = 0;
  // Atomically: when the stored value is exactly `oldValue` (with no `oldValue`: when the key is
  // not stored), stores `newValue` in its place, or removes the key when `newValue` is empty.
  // Returns true when it did, false when the condition did not hold and nothing changed. An
  // empty `oldValue` is the same as none, since no key holds an empty value. A key KVSet would
  // refuse is refused here too. On an AppError the stored value may or may not have changed.
  [[nodiscard]] virtual std::expected<bool, AppError> KVCompareAndSet(
      std::string_view key, std::optional<std::string_view> oldValue,
      std::string_view newValue) = 0;
  // Atomically: removes the key when its stored value is exactly `oldValue`. Returns true when
  // it did, false when the key held something else or was not stored. An empty `oldValue` never
  // matches. A key KVSet would refuse never matches either: answered false or refused with an
  // AppError.
  [[nodiscard]] virtual std::expected<bool, AppError> KVCompareAndDelete(
      std::string_view key, std::string_view oldValue) = 0;
  // Stores `value` under `key` as KVSet does, for `expireInSeconds` seconds (more than 0): from
  // then on the key reads as not stored, on every process that shares the store. Meant for marks
  // that tell other processes this one is alive. A binding that is the only process on its store
  // may keep such a key in its own memory: KVGet, KVGetMany and KVDelete see it, KVList need not
  // list it, and what compare-and-set makes of it is the binding's. An empty `value` or a
  // non-positive `expireInSeconds` is refused with an AppError and nothing is stored.
  [[nodiscard]] virtual std::optional<AppError> KVSetWithExpiry(std::string_view key,
                                                                std::string_view value,
                                                                std::int64_t expireInSeconds) = 0;
  // Page `page` (from 0) of all the plugin's keys, `perPage` keys a page, in a stable order. An
  // empty page ends the list. Pages are cut by offset over the keys stored when each page is read
  // (Mattermost: ORDER BY key LIMIT perPage OFFSET page*perPage): a key stored or removed before a
  // later page's position moves every key after it, so while keys come and go a walk over the
  // pages may miss keys that were stored throughout, or see one twice. Only a walk during which no
  // key was stored or removed sees each key exactly once.
  [[nodiscard]] virtual std::expected<std::vector<std::string>, AppError> KVList(int page,
                                                                                 int perPage) = 0;

  // Stores a new post, which has no Id yet; the result is the post as stored, with the Id, the
  // times and whatever else the host adds (properties included).
  [[nodiscard]] virtual std::expected<Post, AppError> CreatePost(const Post& post) = 0;
  // The stored post. A post that is not stored is an AppError with StatusCode 404.
  [[nodiscard]] virtual std::expected<Post, AppError> GetPost(std::string_view postId) = 0;
  // Writes `post` over the stored post of the same Id and returns the post as stored, with a
  // new UpdateAt. Every field the caller did not change from what GetPost returned stays as the
  // host has it, and so does all the host keeps that a Post does not carry; a property left out
  // of Props is removed. Message and Props are the caller's to change; the host may keep its own
  // CreateAt, UserId, ChannelId, RootId and Type. A post that is not stored is an AppError,
  // and nothing is stored.
  [[nodiscard]] virtual std::expected<Post, AppError> UpdatePost(const Post& post) = 0;

  // Sends `event` with `payload` to the addressed clients. No result: delivery is best effort.
  virtual void PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                                     const WebsocketBroadcast& broadcast) = 0;

  virtual void LogInfo(std::string_view message, const LogPairs& pairs = {}) = 0;
  virtual void LogWarn(std::string_view message, const LogPairs& pairs = {}) = 0;

  // Fills `dest` from the plugin's settings (one JSON object) by the JSON reading rules. A value
  // of the wrong kind leaves its field as it was and is no failure; settings that are not JSON
  // are an AppError.
  [[nodiscard]] virtual std::optional<AppError> LoadPluginConfiguration(json::Target& dest) = 0;

  // Milliseconds on a clock that never goes back, for spacing work out in time; not a time of
  // day, and only differences between two readings mean anything. Never fails.
  [[nodiscard]] virtual std::int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  // Milliseconds since 1970 on the host's clock, the clock of a post's CreateAt; it may step
  // back or forward when the machine's clock is set. Never fails.
  [[nodiscard]] virtual std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  // Offers the slash command `command.Trigger` to the host's users; their commands reach the
  // ExecuteCommand hook. Registering a trigger again replaces the earlier command. A host without
  // slash commands answers an AppError with StatusCode 501 and nothing changes.
  [[nodiscard]] virtual std::optional<AppError> RegisterCommand(const Command& command) = 0;
  // Withdraws the plugin's command of `trigger`. A trigger that is not registered is no error on
  // a host that has commands; a host without them answers as RegisterCommand does.
  [[nodiscard]] virtual std::optional<AppError> UnregisterCommand(std::string_view trigger) = 0;

  // Page `page` (from 0) of the channel's posts, `perPage` a page, newest first (by CreateAt);
  // an empty page ends them. A channel the host does not know has no posts. A negative page or
  // a perPage below 1 is an AppError with StatusCode 400.
  [[nodiscard]] virtual std::expected<std::vector<Post>, AppError> GetPostsForChannel(
      std::string_view channelId, int page, int perPage) = 0;

  // Whether the host's configuration, shared by all its servers, has this plugin enabled. False
  // once it was disabled, which stops the plugin on every server together; true while only this
  // process stops (its restart, its server's shutdown). A host without that switch answers true.
  [[nodiscard]] virtual std::expected<bool, AppError> PluginEnabled() = 0;

  // Whether the host's user `userId` holds `permission` in the channel `channelId`: false for a
  // user or channel the host does not know, an AppError when the host could not tell. A caller
  // must treat an error as a refusal. A host without users (stand-alone) answers false.
  [[nodiscard]] virtual std::expected<bool, AppError> HasPermissionToChannel(
      std::string_view userId, std::string_view channelId, Permission permission) = 0;
  // Whether the host's user `userId` holds `permission` across the whole system: false for a
  // user the host does not know, an AppError when the host could not tell. A caller must treat
  // an error as a refusal.
  [[nodiscard]] virtual std::expected<bool, AppError> HasPermissionTo(std::string_view userId,
                                                                      Permission permission) = 0;

  // The channel `channelId`. One the host does not know is an AppError with StatusCode 404.
  [[nodiscard]] virtual std::expected<Channel, AppError> GetChannel(std::string_view channelId) = 0;
  // Whether the account the plugin posts as (on Mattermost, its bot) is a member of the channel
  // `channelId`: false for a channel the host does not know, an AppError when it could not tell.
  [[nodiscard]] virtual std::expected<bool, AppError> BotIsChannelMember(
      std::string_view channelId) = 0;
};

// The host's database handle; held by the plugin and never used.
class Driver {
 public:
  virtual ~Driver() = default;
};

}  // namespace host
