/*
 * Answers a plugin's calls from the local store, the event hub, the log and the settings, and
 * turns each store failure into an AppError with a status and an id. Key reads look first at the
 * marks, values with a deadline kept in memory under marksMu_, and then at the store; plain writes
 * and deletes clear the mark before they touch the store. Posts go through ToRow on the way in and
 * FromRow on the way out, with new ids and times given here. Permissions, channels and slash
 * commands have no data behind them and get fixed answers.
 */
#include "host/standalone/host_api.h"

#include "host/standalone/routes.h"

#include <atomic>

#include "host/standalone/ids.h"
#include "json/json.h"

namespace standalone {
namespace {

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is C3
// A9: C3 counts and A9 does not, so the result is 1 where size() gives 2.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// No value means the key may be used. The 150 in the message is plain text and does not follow
// kMaxKeyRunes if that changes.
std::optional<host::AppError> checkKey(std::string_view key, const char* where) {
  if (key.empty() || runeCount(key) > kMaxKeyRunes) {
    auto e = host::AppError::Make(
        where, "Invalid key, must be more than 0 and no more than 150 characters.", {}, 400);
    e.Id = "model.plugin_key_value.is_valid.key.app_error";
    return e;
  }
  return std::nullopt;
}

// The store's own words go into the detail, so the message stays the same for every cause; the id
// set by Make is replaced by the caller's.
host::AppError storeError(const char* where, const char* id, const char* message,
                          const std::string& detail) {
  auto e = host::AppError::Make(where, message, detail, 500);
  e.Id = id;
  return e;
}

// Creation times the host gives are strictly increasing, so posts made within one millisecond
// still list newest first in the order they were made.
std::int64_t nextCreateAt() {
  // Starts at 0 in each process, so the strict order holds within one run; after a restart the
  // clock alone decides.
  static std::atomic<std::int64_t> last{0};
  std::int64_t now = NowMillis();
  std::int64_t prev = last.load();
  do {
    // With last and the clock both at 1000, the post gets 1001. If another thread stores first,
    // the failed exchange loads that thread's value into prev and this test runs again, so two
    // threads cannot leave with the same time.
    if (now <= prev) now = prev + 1;
  } while (!last.compare_exchange_weak(prev, now));
  return now;
}

}  // namespace

PostRow ToRow(const host::Post& p) {
  PostRow r;
  r.Id = p.Id;
  r.CreateAt = p.CreateAt;
  r.UpdateAt = p.UpdateAt;
  r.UserId = p.UserId;
  r.ChannelId = p.ChannelId;
  r.RootId = p.RootId;
  r.Message = p.Message;
  r.Type = p.Type;
  // Absent props leave the column empty, which FromRow reads back as absent. A present but empty
  // object is still written as text, so the two cases stay apart.
  if (p.Props) r.Props = json::Marshal(*p.Props);
  return r;
}

host::Post FromRow(const PostRow& r) {
  host::Post p;
  p.Id = r.Id;
  p.CreateAt = r.CreateAt;
  p.UpdateAt = r.UpdateAt;
  p.UserId = r.UserId;
  p.ChannelId = r.ChannelId;
  p.RootId = r.RootId;
  p.Message = r.Message;
  p.Type = r.Type;
  if (!r.Props.empty()) {
    json::Value v;
    // Unmarshal returns an error, so the negation means it parsed. Text that is broken or holds
    // something other than an object leaves Props unset, and the post is still returned.
    if (!json::Unmarshal(r.Props, v) && v.is<json::Object>())
      p.Props = std::move(v.get<json::Object>());
  }
  return p;
}

// Returns a copy, since the entry may be replaced or erased once the lock is released. Expiry is
// checked only on reading: a mark nobody reads stays in the map until it is overwritten or
// dropped.
std::optional<std::string> HostAPI::mark(std::string_view key) {
  base::MutexLock lock(marksMu_);
  if (marks_.empty()) return std::nullopt;
  auto it = marks_.find(key);
  if (it == marks_.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() < it->second.until) return it->second.value;
  marks_.erase(it);
  return std::nullopt;
}

void HostAPI::dropMark(std::string_view key) {
  base::MutexLock lock(marksMu_);
  if (auto it = marks_.find(key); it != marks_.end()) marks_.erase(it);
}

// The store is not touched, so a value saved earlier is hidden for a while, not replaced. After
// KVSet("k", "a") and KVSetWithExpiry("k", "b", 5), KVGet gives "b" for five seconds and then "a"
// again.
std::optional<host::AppError> HostAPI::KVSetWithExpiry(std::string_view key, std::string_view value,
                                                       std::int64_t expireInSeconds) {
  if (auto e = checkKey(key, "KVSetWithExpiry")) return e;
  if (value.empty() || expireInSeconds <= 0) {
    auto e = host::AppError::Make("KVSetWithExpiry", "A value and a positive expiry are required.",
                                  "expireInSeconds=" + std::to_string(expireInSeconds), 400);
    e.Id = "app.plugin_store.save.app_error";
    return e;
  }
  base::MutexLock lock(marksMu_);
  // A second call for the same key replaces value and deadline together, so the time starts anew.
  // The steady clock keeps a change of the system time from moving the deadline.
  marks_.insert_or_assign(std::string(key),
                          Mark{std::string(value), std::chrono::steady_clock::now() +
                                                       std::chrono::seconds(expireInSeconds)});
  return std::nullopt;
}

std::optional<host::AppError> HostAPI::KVSet(std::string_view key, std::string_view value) {
  if (auto e = checkKey(key, "KVSet")) return e;
  // KVGet asks the marks first, so a live one would hide the value written below until it ran out.
  // The mark is gone even if the store then fails.
  dropMark(key);
  if (auto ok = store_.KVSet(key, value); !ok)
    return storeError("KVSet", "app.plugin_store.save.app_error",
                      "Failed to save or update the plugin key value.", ok.error().message);
  return std::nullopt;
}

std::expected<std::optional<std::string>, host::AppError> HostAPI::KVGet(std::string_view key) {
  if (auto e = checkKey(key, "KVGet")) return std::unexpected(*e);
  // A live mark answers without the store being asked; one that has run out is erased in mark()
  // and the stored value shows again.
  if (auto m = mark(key)) return std::optional<std::string>(std::move(*m));
  auto r = store_.KVGet(key);
  if (!r)
    return std::unexpected(storeError("KVGet", "app.plugin_store.get.app_error",
                                      "Failed to get the plugin key value.", r.error().message));
  return std::move(*r);
}

std::optional<host::AppError> HostAPI::KVDelete(std::string_view key) {
  if (auto e = checkKey(key, "KVDelete")) return e;
  // Without this a deleted key would go on answering from its mark.
  dropMark(key);
  if (auto ok = store_.KVDelete(key); !ok)
    return storeError("KVDelete", "app.plugin_store.delete.app_error",
                      "Failed to delete the plugin key value.", ok.error().message);
  return std::nullopt;
}

// Lists the store's keys only: a key that exists just as a mark does not appear. Page 0 is valid,
// a page size of 0 is not.
std::expected<std::vector<std::string>, host::AppError> HostAPI::KVList(int page, int perPage) {
  if (page < 0 || perPage <= 0) {
    auto e = host::AppError::Make("KVList", "Invalid page or per page.", {}, 400);
    e.Id = "app.plugin_store.list.app_error";
    return std::unexpected(e);
  }
  auto r = store_.KVList(page, perPage);
  if (!r)
    return std::unexpected(storeError("KVList", "app.plugin_store.list.app_error",
                                      "Failed to list the plugin keys.", r.error().message));
  return std::move(*r);
}

// Comparing and writing are one call to the store, and marks take no part in it. A false result is
// an answer, not a failure; failures come back as the AppError.
std::expected<bool, host::AppError> HostAPI::KVCompareAndSet(
    std::string_view key, std::optional<std::string_view> oldValue, std::string_view newValue) {
  if (auto e = checkKey(key, "KVCompareAndSet")) return std::unexpected(*e);
  auto r = store_.KVCompareAndSet(key, oldValue, newValue);
  if (!r)
    return std::unexpected(storeError("KVCompareAndSet", "app.plugin_store.save.app_error",
                                      "Failed to save or update the plugin key value.",
                                      r.error().message));
  return *r;
}

std::expected<bool, host::AppError> HostAPI::KVCompareAndDelete(std::string_view key,
                                                                std::string_view oldValue) {
  if (auto e = checkKey(key, "KVCompareAndDelete")) return std::unexpected(*e);
  auto r = store_.KVCompareAndDelete(key, oldValue);
  if (!r)
    return std::unexpected(storeError("KVCompareAndDelete", "app.plugin_store.delete.app_error",
                                      "Failed to delete the plugin key value.", r.error().message));
  return *r;
}

// The caller's post is left unchanged; the returned copy carries the new id and the times that
// were saved.
std::expected<host::Post, host::AppError> HostAPI::CreatePost(const host::Post& post) {
  if (!post.Id.empty()) {
    auto e = host::AppError::Make("CreatePost", "Invalid Id: a new post has none.", {}, 400);
    e.Id = "api.post.create_post.id.app_error";
    return std::unexpected(e);
  }
  if (post.ChannelId.empty()) {
    auto e = host::AppError::Make("CreatePost", "Invalid channel id.", {}, 400);
    e.Id = "model.post.is_valid.channel_id.app_error";
    return std::unexpected(e);
  }
  host::Post p = post;
  p.Id = NewTimeOrderedId();
  // A positive CreateAt from the caller is kept and does not move the counter in nextCreateAt, so
  // the strict order covers only times given there. UpdateAt is overwritten in both cases.
  if (p.CreateAt <= 0) p.CreateAt = nextCreateAt();
  p.UpdateAt = p.CreateAt;
  if (auto ok = store_.InsertPost(ToRow(p)); !ok)
    return std::unexpected(storeError("CreatePost", "app.post.save.app_error",
                                      "Unable to save the post.", ok.error().message));
  return p;
}

std::expected<host::Post, host::AppError> HostAPI::GetPost(std::string_view postId) {
  auto r = store_.GetPost(postId);
  if (!r)
    return std::unexpected(storeError("GetPost", "app.post.get.app_error",
                                      "Unable to get the post.", r.error().message));
  // The outer result says whether the store worked, the inner one whether the post exists. Both
  // errors carry the same Id, so only status and detail tell a 404 from a 500.
  if (!*r) {
    auto e = host::AppError::Make("GetPost", "Unable to get the post.", "post not found", 404);
    e.Id = "app.post.get.app_error";
    return std::unexpected(e);
  }
  return FromRow(**r);
}

std::expected<host::Post, host::AppError> HostAPI::UpdatePost(const host::Post& post) {
  PostRow row = ToRow(post);
  // Replaces whatever UpdateAt the caller sent.
  row.UpdateAt = NowMillis();
  auto r = store_.UpdatePost(row);
  if (!r)
    return std::unexpected(storeError("UpdatePost", "app.post.update.app_error",
                                      "Unable to update the post.", r.error().message));
  if (!*r) {
    auto e = host::AppError::Make(
        "UpdatePost", "Unable to find the existing post or comment to update.", {}, 400);
    e.Id = "api.post.update_post.find.app_error";
    return std::unexpected(e);
  }
  // Reads the post back, so the caller sees what the store holds and not its own copy. If this
  // second read fails, the error names GetPost.
  return GetPost(post.Id);
}

void HostAPI::PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                                    const host::WebsocketBroadcast& broadcast) {
  hub_.Publish(event, payload, broadcast);
}

void HostAPI::LogInfo(std::string_view message, const host::LogPairs& pairs) {
  log_.Info(message, pairs);
}

void HostAPI::LogWarn(std::string_view message, const host::LogPairs& pairs) {
  log_.Warn(message, pairs);
}

std::optional<host::AppError> HostAPI::LoadPluginConfiguration(json::Target& dest) {
  // Missing text and broken JSON both give a 500; the detail holds the settings path in the first
  // case and the parser's words in the second.
  auto text = settings_.Text();
  if (!text)
    return host::AppError::Make("LoadPluginConfiguration", "The plugin settings are not loaded.",
                                settings_.Path(), 500);
  auto err = dest.Unmarshal(*text);
  // A value of the wrong kind leaves its field unset and is no failure.
  if (err && err->kind == json::Error::Kind::Syntax)
    return host::AppError::Make("LoadPluginConfiguration",
                                "The plugin settings are not valid JSON.", err->text, 500);
  return std::nullopt;
}

std::expected<bool, host::AppError> HostAPI::HasPermissionToChannel(std::string_view,
                                                                    std::string_view,
                                                                    host::Permission) {
  return false;
}

std::expected<bool, host::AppError> HostAPI::HasPermissionTo(std::string_view userId,
                                                             host::Permission permission) {
  // Both conditions must hold: the local admin asking for another permission gets false, and so
  // does another user asking for ManageSystem.
  return userId == kLocalAdminUserId && permission == host::Permission::ManageSystem;
}

std::expected<host::Channel, host::AppError> HostAPI::GetChannel(std::string_view channelId) {
  // Built from the id alone with no lookup, so an id never seen before succeeds too.
  return host::Channel{std::string(channelId), "O"};
}

namespace {
host::AppError noCommands(const char* where) {
  auto e = host::AppError::Make(where, "the stand-alone host has no slash commands", {}, 501);
  e.Id = "standalone.command.not_supported";
  return e;
}
}  // namespace

std::optional<host::AppError> HostAPI::RegisterCommand(const host::Command&) {
  return noCommands("RegisterCommand");
}

std::optional<host::AppError> HostAPI::UnregisterCommand(std::string_view) {
  return noCommands("UnregisterCommand");
}

std::expected<std::vector<host::Post>, host::AppError> HostAPI::GetPostsForChannel(
    std::string_view channelId, int page, int perPage) {
  if (page < 0 || perPage <= 0) {
    auto e = host::AppError::Make("GetPostsForChannel", "Invalid page or per_page.", {}, 400);
    e.Id = "api.context.invalid_param.app_error";
    return std::unexpected(e);
  }
  auto rows = store_.ChannelPosts(channelId, page, perPage);
  if (!rows)
    return std::unexpected(storeError("GetPostsForChannel", "app.post.get_posts.app_error",
                                      "Unable to get the posts for the channel.",
                                      rows.error().message));
  std::vector<host::Post> out;
  out.reserve(rows->size());
  // Keeps the store's order. A row whose props cannot be read still yields a post, so a page does
  // not shrink.
  for (const PostRow& r : *rows) out.push_back(FromRow(r));
  return out;
}

}  // namespace standalone
