// In-memory host for tests, benchmarks and fuzzing: a key-value store paged by offset as on
// Mattermost, posts with generated ids, every event and log line kept, settings as one JSON text,
// every call recorded in order, and any call made to fail on demand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/thread_annotations.h"
#include "host/api.h"
#include "host/hooks.h"
#include "host/http.h"

namespace host::memory {

enum class Op {
  KVSet,
  KVGet,
  KVDelete,
  KVList,
  KVCompareAndSet,
  KVCompareAndDelete,
  CreatePost,
  GetPost,
  UpdatePost,
  PublishWebSocketEvent,
  LogInfo,
  LogWarn,
  LoadPluginConfiguration,
  HasPermissionToChannel,
  RegisterCommand,
  UnregisterCommand,
  GetPostsForChannel,
  KVSetWithExpiry,
  PluginEnabled,
  HasPermissionTo,
  GetChannel,
  BotIsChannelMember,
  // Not an operation: one past the last, so the per-operation tables size themselves. Stays last.
  End,
};

std::string_view OpName(Op op);
// Whether the operation can report a failure (publishing and logging cannot).
bool CanFail(Op op);

// One recorded call: the operation and its main argument (key, "page,perPage", post id, channel,
// log message, trigger, "channel,page,perPage", "user,channel", user).
struct Call {
  Op op;
  std::string arg;
  bool failed = false;  // an injected failure answered it
  bool operator==(const Call&) const = default;
};

struct Event {
  std::string name;
  json::Object payload;
  WebsocketBroadcast broadcast;
};

struct LogLine {
  std::string level;  // "info" or "warn"
  std::string message;
  LogPairs pairs;
};

class MemoryHost final : public API {
 public:
  MemoryHost() = default;

  // --- host::API ---
  [[nodiscard]] std::optional<AppError> KVSet(std::string_view key,
                                              std::string_view value) override;
  [[nodiscard]] std::expected<std::optional<std::string>, AppError> KVGet(
      std::string_view key) override;
  [[nodiscard]] std::optional<AppError> KVDelete(std::string_view key) override;
  // Stored like KVSet, its expiry kept beside it; it never runs out by itself: a test expires
  // the key with Erase.
  [[nodiscard]] std::optional<AppError> KVSetWithExpiry(std::string_view key,
                                                        std::string_view value,
                                                        std::int64_t expireInSeconds) override;
  [[nodiscard]] std::expected<std::vector<std::string>, AppError> KVList(int page,
                                                                         int perPage) override;
  [[nodiscard]] std::expected<bool, AppError> KVCompareAndSet(
      std::string_view key, std::optional<std::string_view> oldValue,
      std::string_view newValue) override;
  [[nodiscard]] std::expected<bool, AppError> KVCompareAndDelete(
      std::string_view key, std::string_view oldValue) override;
  [[nodiscard]] std::expected<Post, AppError> CreatePost(const Post& post) override;
  [[nodiscard]] std::expected<Post, AppError> GetPost(std::string_view postId) override;
  [[nodiscard]] std::expected<Post, AppError> UpdatePost(const Post& post) override;
  void PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                             const WebsocketBroadcast& broadcast) override;
  void LogInfo(std::string_view message, const LogPairs& pairs = {}) override;
  void LogWarn(std::string_view message, const LogPairs& pairs = {}) override;
  [[nodiscard]] std::optional<AppError> LoadPluginConfiguration(json::Target& dest) override;
  // What SetPluginEnabled said last; true at first.
  [[nodiscard]] std::expected<bool, AppError> PluginEnabled() override;
  // True only for what Grant allowed.
  [[nodiscard]] std::expected<bool, AppError> HasPermissionToChannel(
      std::string_view userId, std::string_view channelId, Permission permission) override;
  // True only for what GrantSystem allowed.
  [[nodiscard]] std::expected<bool, AppError> HasPermissionTo(std::string_view userId,
                                                              Permission permission) override;
  // A channel AddChannel made; any other is a 404.
  [[nodiscard]] std::expected<Channel, AppError> GetChannel(std::string_view channelId) override;
  // True only for the channels AddBotMember named.
  [[nodiscard]] std::expected<bool, AppError> BotIsChannelMember(
      std::string_view channelId) override;
  // The test's clock: starts at 0 and moves only by AdvanceClock. Not recorded.
  [[nodiscard]] std::int64_t NowMs() override;
  // Starts at 1700000000000 and moves only by SetWallClock. Not recorded.
  [[nodiscard]] std::int64_t WallClockMs() override;
  // Kept by trigger, readable through Commands().
  [[nodiscard]] std::optional<AppError> RegisterCommand(const Command& command) override;
  [[nodiscard]] std::optional<AppError> UnregisterCommand(std::string_view trigger) override;
  [[nodiscard]] std::expected<std::vector<Post>, AppError> GetPostsForChannel(
      std::string_view channelId, int page, int perPage) override;

  // --- time ---
  void AdvanceClock(std::int64_t ms);
  // Posts made from now on are created (and updated) at `ms`, or just after the last post's time
  // when that is later, so the newest post is always the last made.
  void SetWallClock(std::int64_t ms);

  // --- commands ---
  std::map<std::string, Command> Commands() const;

  // --- users ---
  // Lets `userId` hold `permission` in `channelId`; nobody holds anything until granted.
  void Grant(std::string userId, std::string channelId, Permission permission);
  // Lets `userId` hold `permission` across the system.
  void GrantSystem(std::string userId, Permission permission);

  // --- channels ---
  // Makes the channel `id` of `type` ("O", "P", "D", "G") known, replacing an earlier one.
  void AddChannel(std::string id, std::string type);
  // Makes the plugin's own account a member of `channelId`.
  void AddBotMember(std::string channelId);

  // --- settings ---
  // The plugin's settings as one JSON text (default "{}"). Wrong-kind values are left to the
  // reader's rules and are no failure; a syntax error fails the load.
  void SetSettings(std::string jsonText);
  void SetSettings(const json::Object& settings);

  // The answer of PluginEnabled: false once the plugin is being disabled everywhere.
  void SetPluginEnabled(bool on);

  // --- failures ---
  // The `nth` call (from 0, counted from now) of `op` fails with `err`.
  void FailNth(Op op, std::size_t nth, std::optional<AppError> err = {});
  // Every later call of `op` fails.
  void FailAll(Op op, std::optional<AppError> err = {});
  // The `nth` call (from 0, counted from now) of any operation fails, if that operation can.
  void FailCallAt(std::size_t nth, std::optional<AppError> err = {});
  // The `nth` compare-and-set or compare-and-delete (`op`, from 0, counted from now) finds the
  // value changed: it answers false and changes nothing, as when another writer got there first.
  void ConflictNth(Op op, std::size_t nth);
  // Every later call of `op` conflicts.
  void ConflictAll(Op op);
  void ClearFailures();
  // The error an injected failure of `op` carries unless the test gave one.
  static AppError InjectedError(Op op);

  // --- what happened ---
  // Recording is on by default; benchmarks turn it off so memory stays flat.
  void SetRecording(bool on);
  std::vector<Call> Calls() const;
  // "Op arg" for each recorded call, for compact sequence assertions.
  std::vector<std::string> Trace() const;
  void ClearCalls();
  std::vector<Event> Events() const;
  std::vector<LogLine> Logs() const;
  void ClearEvents();
  void ClearLogs();

  // --- schedules ---
  // Runs `f` with the page number just before each KVList page is cut (outside the host's lock,
  // so `f` may Put or Erase keys): a test moves keys under a walk as another node would, and the
  // page comes out shifted as on Mattermost. An empty `f` stops it.
  void BeforeKVList(std::function<void(int page)> f);

  // --- direct access, not recorded and never failing ---
  std::map<std::string, std::string> KV() const;
  std::optional<std::string> Get(std::string_view key) const;
  void Put(std::string key, std::string value);
  void Erase(std::string_view key);
  std::optional<Post> PostById(std::string_view id) const;
  // The seconds of the latest KVSetWithExpiry of `key`, while the key is stored from it.
  std::optional<std::int64_t> ExpiryOf(std::string_view key) const;
  std::size_t PostCount() const;
  std::vector<Post> Posts() const;  // in creation order

 private:
  struct Rule {
    std::optional<Op> op;  // any operation when unset
    std::size_t at = 0;    // absolute call number (per op, or overall) that fails
    bool always = false;
    bool conflict = false;  // answers "changed meanwhile" instead of failing
    AppError err;
  };

  // Records the call and decides whether it fails. `conflict`, when given, is set when a
  // conflict rule answers the call.
  std::optional<AppError> enter(Op op, std::string arg, bool* conflict = nullptr) REQUIRES(mu_);
  // Inserts or replaces; erases.
  void store(std::string_view key, std::string_view value) REQUIRES(mu_);
  void erase(std::string_view key) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::string, std::less<>> kv_ GUARDED_BY(mu_);
  // Keys in order, for paging without walking the map from the start on every page; rebuilt on
  // the first listing after a key was added or removed.
  std::vector<const std::string*> keyIndex_ GUARDED_BY(mu_);
  bool keyIndexStale_ GUARDED_BY(mu_) = true;
  std::map<std::string, Post, std::less<>> posts_ GUARDED_BY(mu_);
  std::vector<std::string> postOrder_ GUARDED_BY(mu_);
  std::uint64_t nextPost_ GUARDED_BY(mu_) = 0;
  // The wall clock, and the time of the latest post write.
  std::int64_t wall_ GUARDED_BY(mu_) = 1700000000000;
  std::int64_t clock_ GUARDED_BY(mu_) = 1700000000000;
  std::map<std::string, Command> commands_ GUARDED_BY(mu_);
  std::int64_t monotonic_ GUARDED_BY(mu_) = 0;
  std::vector<Event> events_ GUARDED_BY(mu_);
  std::vector<LogLine> logs_ GUARDED_BY(mu_);
  std::string settings_ GUARDED_BY(mu_) = "{}";
  std::set<std::tuple<std::string, std::string, Permission>, std::less<>> grants_ GUARDED_BY(mu_);
  std::set<std::tuple<std::string, Permission>, std::less<>> systemGrants_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> channels_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> botChannels_ GUARDED_BY(mu_);

  std::function<void(int)> beforeList_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> expiry_ GUARDED_BY(mu_);
  bool pluginEnabled_ GUARDED_BY(mu_) = true;

  bool recording_ GUARDED_BY(mu_) = true;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::size_t totalCalls_ GUARDED_BY(mu_) = 0;
  static constexpr std::size_t kOps = static_cast<std::size_t>(Op::End);
  std::array<std::size_t, kOps> opCalls_ GUARDED_BY(mu_){};
  std::vector<Rule> rules_ GUARDED_BY(mu_);
};

// A body that hands out `data` in pieces of at most `chunk` bytes and then, once `failAt` bytes
// were handed out (or at the end when `failAt` is past it), fails with `error`.
class FailingBody final : public BodyReader {
 public:
  FailingBody(std::string data, std::size_t failAt, std::string error, std::size_t chunk = 4096);
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override;
  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t failAt_;
  std::string error_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A body of `size` bytes made on the fly from `prefix` followed by `fill` bytes, without holding
// it whole; counts what was read.
class GeneratedBody final : public BodyReader {
 public:
  GeneratedBody(std::string prefix, std::size_t size, char fill = ' ');
  std::expected<std::size_t, std::string> Read(std::span<char> buf) override;
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }
  std::size_t consumed() const { return pos_; }

 private:
  std::string prefix_;
  std::size_t size_;
  char fill_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// A response writer that keeps everything: headers as they were when the status went out, the
// status, the body, and how many writes made it.
class Recorder final : public ResponseWriter {
 public:
  Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  std::expected<std::size_t, std::string> Write(std::string_view data) override;

  // Makes every write fail with `error` (the status is still recorded).
  void FailWrites(std::string error) { writeError_ = std::move(error); }

  int status = 0;      // 0 until a status was written
  Header sentHeaders;  // the headers when the status went out
  std::string body;
  std::size_t writes = 0;
  std::size_t statusWrites = 0;  // WriteHeader calls, the ignored ones included

 private:
  Header headers_;
  std::optional<std::string> writeError_;
};

// Hands `hooks` the request, as a host would, and returns what it wrote.
Recorder Send(Hooks& hooks, Request& request);
// The same for a request of `method` and `path` alone. `authorization` becomes the
// "Authorization" header when given; `body` the request body (none when absent).
Recorder Send(Hooks& hooks, std::string method, std::string path,
              std::optional<std::string> body = std::nullopt,
              std::optional<std::string> authorization = std::nullopt);

}  // namespace host::memory
