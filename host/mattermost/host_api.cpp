/*
 * Implements the plugin's host API by turning each call into a field list, sending it to Go and
 * decoding the answer. The methods share one path: a FieldWriter builds the input, callGo carries
 * it over, errorOf or valueResult sorts the result code, and a FieldReader unpacks the payload. An
 * answer of the wrong shape becomes a "host bridge failure" AppError rather than a default value.
 * KVList also leaves values behind in a read-ahead map that KVGet consumes, so the methods that
 * change stored keys must clear that map before they call the host.
 */
#include "host/mattermost/host_api.h"

#include <cstdlib>
#include <map>

#include "host/mattermost/bridge.h"
#include "host/mattermost/fields.h"
#include "host/mattermost/request_fiber.h"
#include "json/json.h"
#include "plugin/server/plugin_id.h"

namespace host::mattermost {

namespace {

// Starts as a failure, so a result that was not filled in cannot pass for success.
struct GoResult {
  int code = PB_ERROR;
  std::string out;
};

GoResult callGo(int op, const std::string& in) {
  GoResult r;
  // A request's calls go back to Go as steps of the request (request_fiber.h).
  if (auto* f = RequestFiber::Current()) {
    // The request is suspended here while Go makes the call, and `in` is read during that time. It
    // must therefore stay alive in the caller's frame, which is why callers pass the bytes of a
    // FieldWriter they still hold.
    f->Await(op, in, r.code, r.out);
    return r;
  }
  pb_bytes out{nullptr, 0};
  // Go only reads `in`; cgo's exported signatures have no const.
  r.code = pbgo_api(op, const_cast<char*>(in.data()), in.size(), &out);
  // The buffer came from malloc on the other side and is ours now: copy it, then free it. A null
  // pointer means an empty result, and r.out stays empty.
  if (out.data != nullptr) {
    r.out.assign(out.data, out.len);
    std::free(out.data);
  }
  return r;
}

// Makes the AppError for an answer that breaks the bridge's own format, with status 500, so it can
// be told by its message from an error the server reported. `where` becomes the suffix, as in
// "MattermostAPI.KVGet".
AppError bridgeError(std::string_view where, std::string detail) {
  return AppError::Make("MattermostAPI." + std::string(where), "host bridge failure",
                        std::move(detail), 500);
}

// The failure of a call whose only result is success or an AppError.
std::optional<AppError> errorOf(std::string_view where, const GoResult& r) {
  // PB_NOT_FOUND has no meaning for these calls, so it ends up in the last line as "unexpected
  // result code 2".
  if (r.code == PB_OK) return std::nullopt;
  if (r.code == PB_ERROR) return DecodeAppError(r.out);
  return bridgeError(where, "unexpected result code " + std::to_string(r.code));
}

// Shared by the three calls that answer with a post. What the caller gets is the post as the host
// returned it, not the one that was sent.
std::expected<Post, AppError> postResult(std::string_view where, const GoResult& r) {
  if (auto err = errorOf(where, r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  auto post = ReadPost(fr);
  if (!post) return std::unexpected(bridgeError(where, post.error()));
  return std::move(*post);
}

// What the last key listing read ahead (host-side, with several reads in flight): the result of
// each listed key, handed out once by KVGet. A listing is no snapshot, so a value read a moment
// earlier within the same walk serves as well as one read now. Kept with the request, or outside
// one with the thread; cleared by the next listing or write, and when the hook call that made it
// ends (ForgetReadAhead).
using ReadAhead = RequestState::ReadAhead;
using ReadAheadMap = std::map<std::string, ReadAhead, std::less<>>;
thread_local ReadAheadMap tReadAhead;

// Looked up at each use: a request may be on another thread after each host call.
ReadAheadMap& readAhead() {
  if (auto* f = RequestFiber::Current()) return f->state().readAhead;
  return tReadAhead;
}

// A key with nothing stored is a success holding an empty optional; only a failed read is an
// error. Callers have to check both levels. On PB_OK the payload is taken as the bare value, and
// on PB_ERROR as an AppError field list.
std::expected<std::optional<std::string>, AppError> valueResult(int code, std::string payload) {
  if (code == PB_NOT_FOUND) return std::optional<std::string>();
  if (code == PB_OK) return std::optional<std::string>(std::move(payload));
  if (code == PB_ERROR) return std::unexpected(DecodeAppError(payload));
  return std::unexpected(bridgeError("KVGet", "unexpected result code " + std::to_string(code)));
}

// The pairs follow the message as plain fields in the order given, without a count. The result is
// dropped, so a failed log call goes unnoticed by the caller.
void log(int op, std::string_view message, const LogPairs& pairs) {
  FieldWriter w;
  w.Add(message);
  for (const auto& p : pairs) w.Add(p);
  (void)callGo(op, w.Bytes());
}

}  // namespace

// Outside a request's fiber this empties the current thread's map. Without it a value read ahead
// in one hook call could answer a KVGet in a later one on the same thread.
void ForgetReadAhead() {
  readAhead().clear();
}

std::optional<AppError> MattermostAPI::KVSet(std::string_view key, std::string_view value) {
  // Cleared before the call, so it holds even when the write fails. If a listing had read ahead
  // "a" as 1 and this call stored 2, a KVGet of "a" would otherwise still answer 1.
  readAhead().clear();
  FieldWriter w;
  w.Add(key).Add(value);
  return errorOf("KVSet", callGo(PB_OP_KV_SET, w.Bytes()));
}

std::optional<AppError> MattermostAPI::KVSetWithExpiry(std::string_view key, std::string_view value,
                                                       std::int64_t expireInSeconds) {
  // Refused here as the contract says; the SDK would take 0 as "never expires".
  if (value.empty() || expireInSeconds <= 0)
    return AppError::Make("KVSetWithExpiry", "A value and a positive expiry are required.",
                          "expireInSeconds=" + std::to_string(expireInSeconds), 400);
  // Comes after the argument check: a refused call changes nothing in the store, so what was read
  // ahead remains usable.
  readAhead().clear();
  FieldWriter w;
  w.Add(key).Add(value).AddInt(expireInSeconds);
  return errorOf("KVSetWithExpiry", callGo(PB_OP_KV_SET_WITH_EXPIRY, w.Bytes()));
}

// Answers from the read-ahead map when the last listing covered the key, and asks the host
// otherwise. An entry serves one read only, so a second KVGet of the same key goes to the host and
// sees the current value.
std::expected<std::optional<std::string>, AppError> MattermostAPI::KVGet(std::string_view key) {
  {
    auto& ahead = readAhead();
    if (auto it = ahead.find(key); it != ahead.end()) {
      // The entry is moved out first because erase destroys it. Entries for missing keys and
      // failed reads are handed out the same way, through their stored code.
      ReadAhead hit = std::move(it->second);
      ahead.erase(it);
      return valueResult(hit.code, std::move(hit.payload));
    }
  }
  FieldWriter w;
  w.Add(key);
  auto r = callGo(PB_OP_KV_GET, w.Bytes());
  // For these codes r.out is passed on as it came. A PB_OK answer from the host is instead a list
  // of one field and has to be unwrapped below, while a read-ahead payload was already unwrapped
  // by KVList.
  if (r.code != PB_OK) return valueResult(r.code, std::move(r.out));
  FieldReader fr(r.out);
  auto v = fr.Next();
  if (!v) return std::unexpected(bridgeError("KVGet", "malformed value"));
  // An empty field still gives a filled optional holding "", which differs from the empty optional
  // of a missing key.
  return std::optional<std::string>(std::string(*v));
}

// Returns one result per key, in the order of `keys`, so callers can match them by index. A
// failure to read a single key stays in that key's slot and leaves the others intact. The
// read-ahead map is neither consulted nor changed here.
std::vector<std::expected<std::optional<std::string>, AppError>> MattermostAPI::KVGetMany(
    const std::vector<std::string>& keys) {
  std::vector<std::expected<std::optional<std::string>, AppError>> out;
  out.reserve(keys.size());
  // No keys means no call to the host at all.
  if (keys.empty()) return out;
  FieldWriter w;
  for (const auto& k : keys) w.Add(k);
  auto r = callGo(PB_OP_KV_GET_MANY, w.Bytes());
  FieldReader fr(r.out);
  // Does not run when the call as a whole failed; `out` then stays empty and the size check below
  // sends it to the failure branch.
  for (std::size_t i = 0; i < keys.size() && r.code == PB_OK; ++i) {
    auto code = fr.NextInt();
    auto payload = fr.Next();
    // The codes run from PB_OK (0) to PB_NOT_FOUND (2). A number outside that range means the list
    // is out of step, so reading stops.
    if (!code || !payload || *code < 0 || *code > PB_NOT_FOUND) break;
    out.push_back(valueResult(static_cast<int>(*code), std::string(*payload)));
  }
  if (out.size() == keys.size()) return out;
  // The whole call failed, or its answer was cut short: every key gets that failure.
  const AppError err =
      r.code == PB_ERROR ? DecodeAppError(r.out) : bridgeError("KVGetMany", "malformed results");
  // Results already read are discarded too. With three keys and an answer cut after the second,
  // the caller gets three errors rather than two values and a gap.
  out.clear();
  for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(std::unexpected(err));
  return out;
}

std::optional<AppError> MattermostAPI::KVDelete(std::string_view key) {
  readAhead().clear();
  FieldWriter w;
  w.Add(key);
  return errorOf("KVDelete", callGo(PB_OP_KV_DELETE, w.Bytes()));
}

namespace {
// Decodes the answer of a compare-and-change call. False is a normal outcome, meaning the value
// was not changed; an error means the outcome is not known from the answer. Anything but "0" or
// "1" is an error, so garbage is not read as a lost comparison.
std::expected<bool, AppError> changedResult(std::string_view where, const GoResult& r) {
  if (auto err = errorOf(where, r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  auto changed = fr.Next();
  if (!changed || (*changed != "0" && *changed != "1"))
    return std::unexpected(bridgeError(where, "malformed result"));
  return *changed == "1";
}
}  // namespace

std::expected<bool, AppError> MattermostAPI::KVCompareAndSet(
    std::string_view key, std::optional<std::string_view> oldValue, std::string_view newValue) {
  readAhead().clear();
  FieldWriter w;
  // Without the flag, "no old value" and "the old value is empty" would both travel as an empty
  // field.
  w.Add(key).Add(oldValue ? "1" : "0").Add(oldValue.value_or("")).Add(newValue);
  return changedResult("KVCompareAndSet", callGo(PB_OP_KV_COMPARE_AND_SET, w.Bytes()));
}

std::expected<bool, AppError> MattermostAPI::KVCompareAndDelete(std::string_view key,
                                                                std::string_view oldValue) {
  readAhead().clear();
  FieldWriter w;
  w.Add(key).Add(oldValue);
  return changedResult("KVCompareAndDelete", callGo(PB_OP_KV_COMPARE_AND_DELETE, w.Bytes()));
}

// Fetches one page of keys and, when the host sent values along, stores them for the KVGet calls
// that usually follow. A page of "a" holding "x" and "b" with nothing stored arrives as the fields
// 2, a, b, 0, x, 2 and an empty one: the count, the keys, then a code and payload for each.
std::expected<std::vector<std::string>, AppError> MattermostAPI::KVList(int page, int perPage) {
  FieldWriter w;
  w.AddInt(page).AddInt(perPage);
  // The previous page's values go before the call, so a failed listing leaves nothing read ahead.
  readAhead().clear();
  auto r = callGo(PB_OP_KV_LIST, w.Bytes());
  if (auto err = errorOf("KVList", r)) return std::unexpected(std::move(*err));
  // The key count, the keys, then (when the page was read ahead) a code and payload per key.
  FieldReader fr(r.out);
  auto count = fr.NextInt();
  if (!count || *count < 0) return std::unexpected(bridgeError("KVList", "malformed key list"));
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(*count));
  for (std::int64_t i = 0; i < *count; ++i) {
    auto k = fr.Next();
    if (!k) return std::unexpected(bridgeError("KVList", "malformed key list"));
    keys.emplace_back(*k);
  }
  // The list ends here when the host read nothing ahead, and also for an empty page.
  if (fr.AtEnd()) return keys;
  // Filled aside and installed only once complete, so a malformed list leaves no partial set
  // behind.
  ReadAheadMap ahead;
  // Results come in the order of the keys, with no key repeated beside them, so this walk must
  // follow `keys` exactly.
  for (const auto& k : keys) {
    auto code = fr.NextInt();
    auto payload = fr.Next();
    if (!code || !payload || *code < 0 || *code > PB_NOT_FOUND)
      return std::unexpected(bridgeError("KVList", "malformed read-ahead"));
    // A key listed twice is read twice by the walk; the first read is as good for both.
    ahead.try_emplace(k, ReadAhead{static_cast<int>(*code), std::string(*payload)});
  }
  readAhead() = std::move(ahead);
  return keys;
}

std::expected<Post, AppError> MattermostAPI::CreatePost(const Post& post) {
  FieldWriter w;
  AddPost(w, post);
  return postResult("CreatePost", callGo(PB_OP_CREATE_POST, w.Bytes()));
}

std::expected<Post, AppError> MattermostAPI::GetPost(std::string_view postId) {
  FieldWriter w;
  w.Add(postId);
  return postResult("GetPost", callGo(PB_OP_GET_POST, w.Bytes()));
}

std::expected<Post, AppError> MattermostAPI::UpdatePost(const Post& post) {
  FieldWriter w;
  AddPost(w, post);
  return postResult("UpdatePost", callGo(PB_OP_UPDATE_POST, w.Bytes()));
}

// Has no result, and a failed publish is dropped without a word to the caller.
void MattermostAPI::PublishWebSocketEvent(std::string_view event, const json::Object& payload,
                                          const WebsocketBroadcast& broadcast) {
  FieldWriter w;
  // The payload goes over as the JSON the plugin's writer makes, so every integer keeps all its
  // digits until Go turns it into an int64.
  w.Add(event).Add(json::Marshal(json::Value(payload)));
  w.Add(broadcast.UserId).Add(broadcast.ChannelId).Add(broadcast.TeamId);
  w.Add(broadcast.ConnectionId).Add(broadcast.OmitConnectionId);
  // There may be zero or more of these and no count is sent, so they have to come after the seven
  // fixed fields.
  for (const auto& u : broadcast.OmitUsers) w.Add(u);
  (void)callGo(PB_OP_PUBLISH, w.Bytes());
}

void MattermostAPI::LogInfo(std::string_view message, const LogPairs& pairs) {
  log(PB_OP_LOG_INFO, message, pairs);
}

void MattermostAPI::LogWarn(std::string_view message, const LogPairs& pairs) {
  log(PB_OP_LOG_WARN, message, pairs);
}

std::optional<AppError> MattermostAPI::LoadPluginConfiguration(json::Target& dest) {
  auto r = callGo(PB_OP_LOAD_CONFIGURATION, {});
  if (auto err = errorOf("LoadPluginConfiguration", r)) return err;
  FieldReader fr(r.out);
  auto settings = fr.Next();
  if (!settings) return bridgeError("LoadPluginConfiguration", "malformed settings");
  // Only text that is not JSON fails the call. Other errors from the target, of a different kind
  // than Syntax, are passed over and the load counts as successful.
  if (auto err = dest.Unmarshal(*settings); err && err->kind == json::Error::Kind::Syntax) {
    return AppError::Make("MattermostAPI.LoadPluginConfiguration", "settings are not valid JSON",
                          err->text, 500);
  }
  return std::nullopt;
}

std::expected<bool, AppError> MattermostAPI::HasPermissionToChannel(std::string_view userId,
                                                                    std::string_view channelId,
                                                                    Permission permission) {
  // Stays empty for a permission that does not apply to channels, and the check below then refuses
  // it without asking the host.
  std::string_view name;
  switch (permission) {
    case Permission::ReadChannel:
      name = "read_channel";
      break;
    case Permission::ManageSystem:
      break;  // not a channel's permission
  }
  if (name.empty())
    return std::unexpected(bridgeError("HasPermissionToChannel", "unknown permission"));
  FieldWriter w;
  w.Add(userId).Add(channelId).Add(name);
  auto r = callGo(PB_OP_HAS_PERMISSION_TO_CHANNEL, w.Bytes());
  if (auto err = errorOf("HasPermissionToChannel", r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  auto held = fr.Next();
  // The answer must be exactly one field. A malformed one becomes an error, so callers can tell
  // "not held" from "could not be determined".
  if (!held || (*held != "1" && *held != "0") || !fr.AtEnd())
    return std::unexpected(bridgeError("HasPermissionToChannel", "malformed answer"));
  return *held == "1";
}

namespace {

// A "1" or "0" answer, alone.
std::expected<bool, AppError> yesOrNo(std::string_view where, const std::string& out) {
  // The same strict reading as in HasPermissionToChannel, for calls whose whole answer is one
  // flag.
  FieldReader fr(out);
  auto held = fr.Next();
  if (!held || (*held != "1" && *held != "0") || !fr.AtEnd())
    return std::unexpected(bridgeError(where, "malformed answer"));
  return *held == "1";
}

}  // namespace

std::expected<bool, AppError> MattermostAPI::HasPermissionTo(std::string_view userId,
                                                             Permission permission) {
  // The mirror of HasPermissionToChannel: a channel permission is refused here before any host
  // call.
  if (permission != Permission::ManageSystem)
    return std::unexpected(bridgeError("HasPermissionTo", "not a system permission"));
  FieldWriter w;
  w.Add(userId).Add("manage_system");
  auto r = callGo(PB_OP_HAS_PERMISSION_TO, w.Bytes());
  if (auto err = errorOf("HasPermissionTo", r)) return std::unexpected(std::move(*err));
  return yesOrNo("HasPermissionTo", r.out);
}

std::expected<Channel, AppError> MattermostAPI::GetChannel(std::string_view channelId) {
  FieldWriter w;
  w.Add(channelId);
  auto r = callGo(PB_OP_GET_CHANNEL, w.Bytes());
  if (auto err = errorOf("GetChannel", r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  auto id = fr.Next();
  auto type = fr.Next();
  if (!id || !type || !fr.AtEnd())
    return std::unexpected(bridgeError("GetChannel", "malformed channel"));
  // The fields are views into r.out, which ends with this function, so the channel takes copies.
  return Channel{std::string(*id), std::string(*type)};
}

std::expected<bool, AppError> MattermostAPI::BotIsChannelMember(std::string_view channelId) {
  FieldWriter w;
  w.Add(channelId);
  auto r = callGo(PB_OP_BOT_IS_CHANNEL_MEMBER, w.Bytes());
  if (auto err = errorOf("BotIsChannelMember", r)) return std::unexpected(std::move(*err));
  return yesOrNo("BotIsChannelMember", r.out);
}

// Asks about this plugin's own id; callers cannot ask about another one.
std::expected<bool, AppError> MattermostAPI::PluginEnabled() {
  FieldWriter w;
  w.Add(pulseboard::kPluginId);
  auto r = callGo(PB_OP_PLUGIN_ENABLED, w.Bytes());
  if (auto err = errorOf("PluginEnabled", r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  auto on = fr.Next();
  if (!on || (*on != "1" && *on != "0") || !fr.AtEnd())
    return std::unexpected(bridgeError("PluginEnabled", "malformed answer"));
  return *on == "1";
}

std::optional<AppError> MattermostAPI::RegisterCommand(const Command& command) {
  FieldWriter w;
  w.Add(command.Trigger).Add(command.DisplayName).Add(command.Description);
  // The six fields have fixed places, so empty texts are still sent as empty fields.
  w.Add(command.AutoComplete ? "1" : "0")
      .Add(command.AutoCompleteDesc)
      .Add(command.AutoCompleteHint);
  return errorOf("RegisterCommand", callGo(PB_OP_REGISTER_COMMAND, w.Bytes()));
}

std::optional<AppError> MattermostAPI::UnregisterCommand(std::string_view trigger) {
  FieldWriter w;
  w.Add(trigger);
  return errorOf("UnregisterCommand", callGo(PB_OP_UNREGISTER_COMMAND, w.Bytes()));
}

// Returns one page of posts in the order the host lists them. The page is all or nothing: one post
// that cannot be read fails the call.
std::expected<std::vector<Post>, AppError> MattermostAPI::GetPostsForChannel(
    std::string_view channelId, int page, int perPage) {
  // Refused here as the contract says; the server would take them into its query's offset.
  if (page < 0 || perPage < 1)
    return std::unexpected(AppError::Make(
        "GetPostsForChannel", "Invalid page or per_page.",
        "page=" + std::to_string(page) + " perPage=" + std::to_string(perPage), 400));
  FieldWriter w;
  w.Add(channelId).AddInt(page).AddInt(perPage);
  auto r = callGo(PB_OP_GET_POSTS_FOR_CHANNEL, w.Bytes());
  if (auto err = errorOf("GetPostsForChannel", r)) return std::unexpected(std::move(*err));
  FieldReader fr(r.out);
  // An answer of 100 bytes can claim at most 2 posts. An empty page is the single field "0", 5
  // bytes long, which allows a count of 0 and passes. The bound matters because the count sizes
  // the reserve below.
  auto count = fr.NextInt();
  // Each post is at least its ten length prefixes, which bounds a count that lies.
  if (!count || *count < 0 || *count > static_cast<std::int64_t>(r.out.size() / 40))
    return std::unexpected(bridgeError("GetPostsForChannel", "malformed post list"));
  std::vector<Post> posts;
  posts.reserve(static_cast<std::size_t>(*count));
  for (std::int64_t i = 0; i < *count; ++i) {
    auto post = ReadPost(fr);
    if (!post) return std::unexpected(bridgeError("GetPostsForChannel", post.error()));
    posts.push_back(std::move(*post));
  }
  // Bytes left over mean the count and the posts disagree, so the page is refused rather than
  // returned short.
  if (!fr.AtEnd()) return std::unexpected(bridgeError("GetPostsForChannel", "malformed post list"));
  return posts;
}

}  // namespace host::mattermost
