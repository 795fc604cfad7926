/*
 * Keeps a whole plugin host in memory: keys, posts, channels, permissions, commands and settings
 * live in members guarded by mu_, and each method locks it for its own work. A host operation
 * first goes through enter, which counts and records the call and may answer with an injected
 * failure or conflict before any state is touched. Setup and inspection methods skip enter, so
 * they neither shift the counts nor use up a rule. The request bodies, Recorder and Send at the
 * end drive a plugin's HTTP hook and capture what it writes.
 */
#include "host/memory/memory_host.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "json/json.h"

namespace host::memory {

using base::MutexLock;

namespace {

constexpr std::size_t index(Op op) {
  return static_cast<std::size_t>(op);
}

// Ids look like the host's: 26 characters, unique within one host.
std::string makeId(std::uint64_t n) {
  // A 64-bit number has at most 20 digits, so the padding always brings the id to 26 characters.
  // For n = 7 it is "post", 21 zeros and "7": 4 + 21 + 1.
  std::string digits = std::to_string(n);
  std::string id = "post";
  id.append(22 - std::min<std::size_t>(22, digits.size()), '0');
  id += digits;
  return id;
}

}  // namespace

// These names appear in Trace lines and in injected errors. The switch has no default, so a
// compiler can warn when a new Op lacks a case; End and values outside the enum give "?".
std::string_view OpName(Op op) {
  switch (op) {
    case Op::KVSet:
      return "KVSet";
    case Op::KVGet:
      return "KVGet";
    case Op::KVDelete:
      return "KVDelete";
    case Op::KVList:
      return "KVList";
    case Op::KVCompareAndSet:
      return "KVCompareAndSet";
    case Op::KVCompareAndDelete:
      return "KVCompareAndDelete";
    case Op::CreatePost:
      return "CreatePost";
    case Op::GetPost:
      return "GetPost";
    case Op::UpdatePost:
      return "UpdatePost";
    case Op::PublishWebSocketEvent:
      return "PublishWebSocketEvent";
    case Op::LogInfo:
      return "LogInfo";
    case Op::LogWarn:
      return "LogWarn";
    case Op::LoadPluginConfiguration:
      return "LoadPluginConfiguration";
    case Op::HasPermissionToChannel:
      return "HasPermissionToChannel";
    case Op::RegisterCommand:
      return "RegisterCommand";
    case Op::UnregisterCommand:
      return "UnregisterCommand";
    case Op::GetPostsForChannel:
      return "GetPostsForChannel";
    case Op::KVSetWithExpiry:
      return "KVSetWithExpiry";
    case Op::PluginEnabled:
      return "PluginEnabled";
    case Op::HasPermissionTo:
      return "HasPermissionTo";
    case Op::GetChannel:
      return "GetChannel";
    case Op::BotIsChannelMember:
      return "BotIsChannelMember";
    case Op::End:
      break;
  }
  return "?";
}

// The three excluded operations return nothing, so an injected error could not reach their caller.
bool CanFail(Op op) {
  return op != Op::PublishWebSocketEvent && op != Op::LogInfo && op != Op::LogWarn;
}

AppError MemoryHost::InjectedError(Op op) {
  return AppError::Make("MemoryHost." + std::string(OpName(op)), "injected failure", "", 500);
}

// The caller must hold mu_. Both counters step before the rules are looked at, so a failed call
// still uses up its number. Returns the error the caller must pass on, or nullopt to proceed; a
// conflict is reported through the pointer instead, for operations that can answer "no match".
std::optional<AppError> MemoryHost::enter(Op op, std::string arg, bool* conflict) {
  const std::size_t overall = totalCalls_++;
  const std::size_t mine = opCalls_[index(op)]++;
  std::optional<AppError> fail;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    // A rule with an op compares against that operation's own zero-based count, one without
    // against the count of all operations. The first match in insertion order wins and later rules
    // are not consulted.
    const bool hit =
        it->op ? (*it->op == op && (it->always || it->at == mine)) : (it->at == overall);
    if (!hit) continue;
    if (it->conflict) {
      if (conflict != nullptr) *conflict = true;
    } else if (CanFail(op)) {
      fail = it->err;
    }
    // A one-shot rule is spent by its match even if it had no effect, as when it lands on a log
    // call. Erasing invalidates the iterator, so the loop must end right after.
    if (!it->always) rules_.erase(it);
    break;
  }
  // A conflict is recorded as a call that did not fail. With recording off the counters still run,
  // so rules keep hitting the same calls.
  if (recording_) calls_.push_back(Call{op, std::move(arg), fail.has_value()});
  return fail;
}

// The caller must hold mu_. Any earlier expiry is dropped first, so a plain write makes an
// expiring key permanent.
void MemoryHost::store(std::string_view key, std::string_view value) {
  if (auto it = expiry_.find(key); it != expiry_.end()) expiry_.erase(it);
  if (auto it = kv_.find(key); it != kv_.end()) {
    // Replacing a value leaves the key where it is, so keyIndex_ stays valid and no rebuild is
    // needed.
    it->second.assign(value);
    return;
  }
  kv_.emplace(std::string(key), std::string(value));
  keyIndexStale_ = true;
}

// The caller must hold mu_. An absent key is left alone without error.
void MemoryHost::erase(std::string_view key) {
  if (auto it = expiry_.find(key); it != expiry_.end()) expiry_.erase(it);
  if (auto it = kv_.find(key); it != kv_.end()) {
    kv_.erase(it);
    // keyIndex_ may still point at the key just destroyed; the flag makes KVList rebuild it before
    // following a pointer.
    keyIndexStale_ = true;
  }
}

namespace {
// The refusal of a key the server would not store.
std::optional<AppError> keyError(std::string_view key) {
  // Mattermost counts characters, not bytes.
  const auto runes = static_cast<std::size_t>(std::ranges::count_if(
      key, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  // Bytes of the form 10xxxxxx only continue a UTF-8 character and were not counted, so a two-byte
  // letter counts once.
  if (key.empty() || runes > kMaxKVKeyLength) {
    auto e = AppError::Make("PluginKeyValue.IsValid",
                            "Invalid key, must be more than 0 and no more than 150 characters.",
                            "key=" + std::string(key), 400);
    e.Id = "model.plugin_key_value.is_valid.key.app_error";
    return e;
  }
  return std::nullopt;
}
}  // namespace

// An injected failure comes before the key check, so a call with a bad key is still counted and
// recorded.
std::optional<AppError> MemoryHost::KVSet(std::string_view key, std::string_view value) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::KVSet, std::string(key))) return err;
  if (auto err = keyError(key)) return err;
  // As on the real server, storing an empty value removes the key.
  if (value.empty()) {
    erase(key);
  } else {
    store(key, value);
  }
  return std::nullopt;
}

// A missing key is a success holding an empty optional; the error side is used only for injected
// failures.
std::expected<std::optional<std::string>, AppError> MemoryHost::KVGet(std::string_view key) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::KVGet, std::string(key))) return std::unexpected(std::move(*err));
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

// Deleting a key that is absent, or one that KVSet would refuse, succeeds.
std::optional<AppError> MemoryHost::KVDelete(std::string_view key) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::KVDelete, std::string(key))) return err;
  erase(key);
  return std::nullopt;
}

// Keeps the given number of seconds for ExpiryOf and does not count it down: moving either clock
// leaves the key in place. Unlike KVSet, an empty value is an error here, not a delete.
std::optional<AppError> MemoryHost::KVSetWithExpiry(std::string_view key, std::string_view value,
                                                    std::int64_t expireInSeconds) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::KVSetWithExpiry, std::string(key))) return err;
  if (auto err = keyError(key)) return err;
  if (value.empty() || expireInSeconds <= 0) {
    return AppError::Make("MemoryHost.KVSetWithExpiry", "invalid value or expiry",
                          "expireInSeconds=" + std::to_string(expireInSeconds), 400);
  }
  // The store must come first, because it erases the key's expiry entry.
  store(key, value);
  expiry_.insert_or_assign(std::string(key), expireInSeconds);
  return std::nullopt;
}

std::expected<bool, AppError> MemoryHost::PluginEnabled() {
  MutexLock lock(mu_);
  if (auto err = enter(Op::PluginEnabled, {})) return std::unexpected(std::move(*err));
  return pluginEnabled_;
}

void MemoryHost::SetPluginEnabled(bool on) {
  MutexLock lock(mu_);
  pluginEnabled_ = on;
}

// Gives the seconds as they were passed in, not a deadline. A missing key and a key without expiry
// both give nullopt.
std::optional<std::int64_t> MemoryHost::ExpiryOf(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = expiry_.find(key);
  if (it == expiry_.end()) return std::nullopt;
  return it->second;
}

void MemoryHost::BeforeKVList(std::function<void(int page)> f) {
  MutexLock lock(mu_);
  beforeList_ = std::move(f);
}

// The hook is copied under the lock but run without it, so it can call this host's own methods,
// such as Put, which take mu_. It runs before the call is counted or its page checked, and what it
// writes shows up in this same listing.
std::expected<std::vector<std::string>, AppError> MemoryHost::KVList(int page, int perPage) {
  std::function<void(int)> before;
  {
    MutexLock lock(mu_);
    before = beforeList_;
  }
  if (before) before(page);
  MutexLock lock(mu_);
  if (auto err = enter(Op::KVList, std::to_string(page) + "," + std::to_string(perPage))) {
    return std::unexpected(std::move(*err));
  }
  if (page < 0 || perPage <= 0) {
    return std::unexpected(
        AppError::Make("MemoryHost.KVList", "invalid page", "page or perPage out of range", 400));
  }
  // The index holds pointers to the keys inside kv_, not copies. It is rebuilt only after a key
  // was added or removed, so paging through an unchanged store walks the map once.
  if (keyIndexStale_) {
    keyIndex_.clear();
    keyIndex_.reserve(kv_.size());
    for (const auto& [k, v] : kv_) keyIndex_.push_back(&k);
    keyIndexStale_ = false;
  }
  // Keys come in byte order, so pages are stable while nothing is written.
  std::vector<std::string> keys;
  // With 25 keys and perPage 10, page 2 skips 20 and ends at min(25, 30), giving 5 keys; page 3
  // skips 30 and gives an empty list, not an error.
  const auto skip = static_cast<std::size_t>(page) * static_cast<std::size_t>(perPage);
  if (skip >= keyIndex_.size()) return keys;
  const std::size_t end = std::min(keyIndex_.size(), skip + static_cast<std::size_t>(perPage));
  keys.reserve(end - skip);
  for (std::size_t i = skip; i < end; ++i) keys.push_back(*keyIndex_[i]);
  return keys;
}

std::expected<bool, AppError> MemoryHost::KVCompareAndSet(std::string_view key,
                                                          std::optional<std::string_view> oldValue,
                                                          std::string_view newValue) {
  MutexLock lock(mu_);
  bool conflict = false;
  if (auto err = enter(Op::KVCompareAndSet, std::string(key), &conflict)) {
    return std::unexpected(std::move(*err));
  }
  // An injected conflict looks just like losing a race: false, with the store unchanged and the
  // key not even checked.
  if (conflict) return false;
  if (auto err = keyError(key)) return std::unexpected(std::move(*err));
  // An empty old value means the same as none: the key must be absent.
  if (oldValue && oldValue->empty()) oldValue.reset();
  auto it = kv_.find(key);
  const bool matches = oldValue ? it != kv_.end() && it->second == *oldValue : it == kv_.end();
  if (!matches) return false;
  // As in KVSet, an empty new value removes the key. If the key was expected absent and is, the
  // answer is true and nothing changes.
  if (newValue.empty()) {
    erase(key);
  } else {
    store(key, newValue);
  }
  return true;
}

std::expected<bool, AppError> MemoryHost::KVCompareAndDelete(std::string_view key,
                                                             std::string_view oldValue) {
  MutexLock lock(mu_);
  bool conflict = false;
  if (auto err = enter(Op::KVCompareAndDelete, std::string(key), &conflict)) {
    return std::unexpected(std::move(*err));
  }
  if (conflict) return false;
  auto it = kv_.find(key);
  // An absent key is a mismatch even when the old value is empty, unlike in KVCompareAndSet.
  if (it == kv_.end() || it->second != oldValue) return false;
  erase(key);
  return true;
}

// The Id and both times in the caller's post are ignored; the returned copy carries the assigned
// ones.
std::expected<Post, AppError> MemoryHost::CreatePost(const Post& post) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::CreatePost, post.ChannelId)) return std::unexpected(std::move(*err));
  Post stored = post;
  stored.Id = makeId(++nextPost_);
  // Each stamp is later than the one before, even if the wall clock stands still or is set back.
  // With wall_ at 1000, two posts get 1000 and 1001 when clock_ began lower; after wall_ moves to
  // 5000 the next gets 5000.
  clock_ = std::max(wall_, clock_ + 1);
  stored.CreateAt = stored.UpdateAt = clock_;
  posts_.emplace(stored.Id, stored);
  postOrder_.push_back(stored.Id);
  return stored;
}

std::expected<Post, AppError> MemoryHost::GetPost(std::string_view postId) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::GetPost, std::string(postId))) return std::unexpected(std::move(*err));
  auto it = posts_.find(postId);
  if (it == posts_.end()) {
    return std::unexpected(
        AppError::Make("MemoryHost.GetPost", "post not found", "id=" + std::string(postId), 404));
  }
  return it->second;
}

// Replaces the whole stored post except its creation time, so a field left empty by the caller
// becomes empty. The post keeps its place in postOrder_, so an edit does not move it in listings.
std::expected<Post, AppError> MemoryHost::UpdatePost(const Post& post) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::UpdatePost, post.Id)) return std::unexpected(std::move(*err));
  auto it = posts_.find(post.Id);
  if (it == posts_.end()) {
    return std::unexpected(
        AppError::Make("MemoryHost.UpdatePost", "post not found", "id=" + post.Id, 404));
  }
  Post stored = post;
  stored.CreateAt = it->second.CreateAt;
  clock_ = std::max(wall_, clock_ + 1);
  stored.UpdateAt = clock_;
  it->second = stored;
  return stored;
}

// The result of enter can be dropped because CanFail rules out an error here; the call is still
// there for the count, the record and the rules.
void MemoryHost::PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                                       const WebsocketBroadcast& broadcast) {
  MutexLock lock(mu_);
  (void)enter(Op::PublishWebSocketEvent, broadcast.ChannelId);
  if (recording_) events_.push_back(Event{std::string(event), payload, broadcast});
}

void MemoryHost::LogInfo(std::string_view message, const LogPairs& pairs) {
  MutexLock lock(mu_);
  (void)enter(Op::LogInfo, std::string(message));
  if (recording_) logs_.push_back(LogLine{"info", std::string(message), pairs});
}

void MemoryHost::LogWarn(std::string_view message, const LogPairs& pairs) {
  MutexLock lock(mu_);
  (void)enter(Op::LogWarn, std::string(message));
  if (recording_) logs_.push_back(LogLine{"warn", std::string(message), pairs});
}

// Copies the settings under the lock so that the fill below works on a stable text.
std::optional<AppError> MemoryHost::LoadPluginConfiguration(json::Target& dest) {
  std::string settings;
  {
    MutexLock lock(mu_);
    if (auto err = enter(Op::LoadPluginConfiguration, {})) return err;
    settings = settings_;
  }
  // Filling the caller's record happens outside the lock: it may take a while and touches only
  // the caller's memory.
  if (auto err = dest.Unmarshal(settings); err && err->kind == json::Error::Kind::Syntax) {
    // Only a syntax error fails the load. Other decoding errors are passed over, and dest keeps
    // whatever Unmarshal made of it.
    return AppError::Make("MemoryHost.LoadPluginConfiguration", "settings are not valid JSON",
                          err->text, 500);
  }
  return std::nullopt;
}

std::expected<bool, AppError> MemoryHost::HasPermissionToChannel(std::string_view userId,
                                                                 std::string_view channelId,
                                                                 Permission permission) {
  MutexLock lock(mu_);
  if (auto err =
          enter(Op::HasPermissionToChannel, std::string(userId) + "," + std::string(channelId))) {
    return std::unexpected(std::move(*err));
  }
  // Only an exact user, channel and permission recorded by Grant counts; a system-wide grant does
  // not imply a channel one.
  return grants_.contains(std::tuple{std::string(userId), std::string(channelId), permission});
}

std::expected<bool, AppError> MemoryHost::HasPermissionTo(std::string_view userId,
                                                          Permission permission) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::HasPermissionTo, std::string(userId))) {
    return std::unexpected(std::move(*err));
  }
  return systemGrants_.contains(std::tuple{std::string(userId), permission});
}

void MemoryHost::GrantSystem(std::string userId, Permission permission) {
  MutexLock lock(mu_);
  systemGrants_.emplace(std::move(userId), permission);
}

std::expected<Channel, AppError> MemoryHost::GetChannel(std::string_view channelId) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::GetChannel, std::string(channelId))) {
    return std::unexpected(std::move(*err));
  }
  auto it = channels_.find(channelId);
  if (it == channels_.end()) {
    return std::unexpected(
        AppError::Make("MemoryHost.GetChannel", "channel not found", std::string(channelId), 404));
  }
  return Channel{it->first, it->second};
}

// Looks only at AddBotMember's set, so a channel never given to AddChannel yields false rather
// than a 404.
std::expected<bool, AppError> MemoryHost::BotIsChannelMember(std::string_view channelId) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::BotIsChannelMember, std::string(channelId))) {
    return std::unexpected(std::move(*err));
  }
  return botChannels_.contains(channelId);
}

void MemoryHost::AddChannel(std::string id, std::string type) {
  MutexLock lock(mu_);
  channels_.insert_or_assign(std::move(id), std::move(type));
}

void MemoryHost::AddBotMember(std::string channelId) {
  MutexLock lock(mu_);
  botChannels_.insert(std::move(channelId));
}

std::int64_t MemoryHost::WallClockMs() {
  MutexLock lock(mu_);
  return wall_;
}

// Sets the time that post stamps start from; NowMs does not follow it.
void MemoryHost::SetWallClock(std::int64_t ms) {
  MutexLock lock(mu_);
  wall_ = ms;
}

// Registering the same trigger again replaces the earlier command.
std::optional<AppError> MemoryHost::RegisterCommand(const Command& command) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::RegisterCommand, command.Trigger)) return err;
  commands_.insert_or_assign(command.Trigger, command);
  return std::nullopt;
}

// Removing an unknown trigger succeeds.
std::optional<AppError> MemoryHost::UnregisterCommand(std::string_view trigger) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::UnregisterCommand, std::string(trigger))) return err;
  commands_.erase(std::string(trigger));
  return std::nullopt;
}

std::expected<std::vector<Post>, AppError> MemoryHost::GetPostsForChannel(
    std::string_view channelId, int page, int perPage) {
  MutexLock lock(mu_);
  if (auto err = enter(Op::GetPostsForChannel, std::string(channelId) + "," + std::to_string(page) +
                                                   "," + std::to_string(perPage))) {
    return std::unexpected(std::move(*err));
  }
  if (page < 0 || perPage <= 0) {
    return std::unexpected(AppError::Make("MemoryHost.GetPostsForChannel", "invalid page",
                                          "page or perPage out of range", 400));
  }
  // Posts are made in time order, so the newest are the last made.
  std::vector<Post> out;
  const auto skip = static_cast<std::size_t>(page) * static_cast<std::size_t>(perPage);
  std::size_t seen = 0;
  for (auto it = postOrder_.rbegin(); it != postOrder_.rend(); ++it) {
    // The lookup needs no check: CreatePost adds to posts_ and postOrder_ together, and no method
    // here removes a post.
    const Post& p = posts_.find(*it)->second;
    if (p.ChannelId != channelId) continue;
    // Only posts of this channel count towards the skip. For posts A to E made in that order, page
    // 1 with perPage 2 skips E and D and returns C and B.
    if (seen++ < skip) continue;
    out.push_back(p);
    if (out.size() == static_cast<std::size_t>(perPage)) break;
  }
  return out;
}

std::map<std::string, Command> MemoryHost::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}

std::int64_t MemoryHost::NowMs() {
  MutexLock lock(mu_);
  return monotonic_;
}

// Moves only the clock NowMs reads; post times come from the wall clock.
void MemoryHost::AdvanceClock(std::int64_t ms) {
  MutexLock lock(mu_);
  monotonic_ += ms;
}

void MemoryHost::Grant(std::string userId, std::string channelId, Permission permission) {
  MutexLock lock(mu_);
  grants_.emplace(std::move(userId), std::move(channelId), permission);
}

// The text is not parsed here, so malformed JSON shows up when the plugin loads its configuration.
void MemoryHost::SetSettings(std::string jsonText) {
  MutexLock lock(mu_);
  settings_ = std::move(jsonText);
}

// Takes no lock itself, since the overload it calls locks mu_.
void MemoryHost::SetSettings(const json::Object& settings) {
  SetSettings(json::Marshal(settings));
}

// nth counts from now, with 0 as the next call of op. After three KVGet calls, nth = 1 stores 4:
// the next call has number 3 and passes, the one after fails, and the rule is gone.
void MemoryHost::FailNth(Op op, std::size_t nth, std::optional<AppError> err) {
  MutexLock lock(mu_);
  rules_.push_back(
      Rule{op, opCalls_[index(op)] + nth, false, false, err ? *err : InjectedError(op)});
}

// Stays until ClearFailures, as it is never spent. A rule added later for the same op is not
// reached, because this one matches first.
void MemoryHost::FailAll(Op op, std::optional<AppError> err) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{op, 0, true, false, err ? *err : InjectedError(op)});
}

// Counts calls of all operations, again with 0 as the next. If the chosen call is a log or a
// websocket event, the rule is spent without a failure.
void MemoryHost::FailCallAt(std::size_t nth, std::optional<AppError> err) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{std::nullopt, totalCalls_ + nth, false, false,
                        err ? *err : AppError::Make("MemoryHost", "injected failure", "", 500)});
}

// Takes effect only for KVCompareAndSet and KVCompareAndDelete, which pass enter a conflict
// pointer. The error only fills the Rule and is not returned.
void MemoryHost::ConflictNth(Op op, std::size_t nth) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{op, opCalls_[index(op)] + nth, false, true, InjectedError(op)});
}

void MemoryHost::ConflictAll(Op op) {
  MutexLock lock(mu_);
  rules_.push_back(Rule{op, 0, true, true, InjectedError(op)});
}

// The call counters are not reset; new rules are still placed relative to the calls made so far.
void MemoryHost::ClearFailures() {
  MutexLock lock(mu_);
  rules_.clear();
}

// Governs calls, events and log lines alike. Turning it off keeps what was already recorded.
void MemoryHost::SetRecording(bool on) {
  MutexLock lock(mu_);
  recording_ = on;
}

std::vector<Call> MemoryHost::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

// One line per recorded call, such as "KVList 0,50"; a call without an argument gives the name
// alone.
std::vector<std::string> MemoryHost::Trace() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const Call& c : calls_) {
    std::string line(OpName(c.op));
    if (!c.arg.empty()) {
      line += ' ';
      line += c.arg;
    }
    out.push_back(std::move(line));
  }
  return out;
}

void MemoryHost::ClearCalls() {
  MutexLock lock(mu_);
  calls_.clear();
}

std::vector<Event> MemoryHost::Events() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<LogLine> MemoryHost::Logs() const {
  MutexLock lock(mu_);
  return logs_;
}

void MemoryHost::ClearEvents() {
  MutexLock lock(mu_);
  events_.clear();
}

void MemoryHost::ClearLogs() {
  MutexLock lock(mu_);
  logs_.clear();
}

std::map<std::string, std::string> MemoryHost::KV() const {
  MutexLock lock(mu_);
  return {kv_.begin(), kv_.end()};
}

std::optional<std::string> MemoryHost::Get(std::string_view key) const {
  MutexLock lock(mu_);
  auto it = kv_.find(key);
  if (it == kv_.end()) return std::nullopt;
  return it->second;
}

// Writes straight to the store: no key check, and an empty value is kept as an empty value, where
// KVSet would remove the key.
void MemoryHost::Put(std::string key, std::string value) {
  MutexLock lock(mu_);
  store(key, value);
}

void MemoryHost::Erase(std::string_view key) {
  MutexLock lock(mu_);
  erase(key);
}

std::optional<Post> MemoryHost::PostById(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = posts_.find(id);
  if (it == posts_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryHost::PostCount() const {
  MutexLock lock(mu_);
  return posts_.size();
}

// Gives posts oldest first, the reverse of GetPostsForChannel.
std::vector<Post> MemoryHost::Posts() const {
  MutexLock lock(mu_);
  std::vector<Post> out;
  out.reserve(postOrder_.size());
  for (const std::string& id : postOrder_) out.push_back(posts_.find(id)->second);
  return out;
}

FailingBody::FailingBody(std::string data, std::size_t failAt, std::string error, std::size_t chunk)
    : data_(std::move(data)),
      failAt_(failAt),
      error_(std::move(error)),
      chunk_(std::max<std::size_t>(1, chunk)) {}

// Delivers the data up to failAt and then fails on every further read. With 10 bytes, failAt 4 and
// chunk 3, the reads give 3 bytes, 1 byte, then the error. A failAt equal to the size fails after
// the last byte; a larger one is not reached, and the body ends normally with 0.
std::expected<std::size_t, std::string> FailingBody::Read(std::span<char> buf) {
  const std::size_t limit = std::min(failAt_, data_.size());
  if (pos_ >= limit) {
    if (failAt_ <= data_.size()) return std::unexpected(error_);
    return 0;
  }
  const std::size_t n = std::min({buf.size(), chunk_, limit - pos_});
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// The size is raised to the prefix length if smaller, so the prefix is always delivered whole.
GeneratedBody::GeneratedBody(std::string prefix, std::size_t size, char fill)
    : prefix_(std::move(prefix)), size_(std::max(size, prefix_.size())), fill_(fill) {}

// Makes each byte from its position, so a large body needs no memory beyond its prefix. Once pos_
// reaches size_, each read returns 0.
std::expected<std::size_t, std::string> GeneratedBody::Read(std::span<char> buf) {
  const std::size_t n = std::min(buf.size(), size_ - pos_);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = pos_ + i;
    buf[i] = at < prefix_.size() ? prefix_[at] : fill_;
  }
  pos_ += n;
  return n;
}

// The first status wins, while statusWrites counts every attempt, so a repeated write can be
// noticed. The headers are copied at that moment; later changes do not reach sentHeaders.
void Recorder::WriteHeader(int s) {
  ++statusWrites;
  if (status != 0) return;
  status = s;
  sentHeaders = headers_;
}

// As in Go's net/http, a write without a status sends 200 first. A set write error still leaves
// that status and the count in place but adds nothing to body.
std::expected<std::size_t, std::string> Recorder::Write(std::string_view data) {
  if (status == 0) WriteHeader(200);
  ++writes;
  if (writeError_) return std::unexpected(*writeError_);
  body += data;
  return data.size();
}

Recorder Send(Hooks& hooks, Request& request) {
  Recorder w;
  hooks.ServeHTTP(Context{}, w, request);
  return w;
}

Recorder Send(Hooks& hooks, std::string method, std::string path, std::optional<std::string> body,
              std::optional<std::string> authorization) {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  if (authorization) r.Headers.Add("Authorization", *authorization);
  // Declared outside the if because r.Body points into it and it must live until Send returns.
  std::optional<StringBody> b;
  if (body) r.Body = &b.emplace(std::move(*body));
  return Send(hooks, r);
}

}  // namespace host::memory
