// A plugin activated on the in-memory host, and a way to send it one request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/memory/memory_host.h"
#include "json/json.h"
#include "plugin/server/plugin.h"
#include "plugin/server/store.h"

namespace pbtest {

// This must equal the SharedSecret that PluginTest::SetUp puts in the settings, and kAuth must
// stay the same word behind "Bearer ", because the senders below present kAuth by default.
inline constexpr std::string_view kSecret = "s3cret";
inline constexpr std::string_view kAuth = "Bearer s3cret";

struct Answer {
  int status = 0;
  std::string body;
  host::Header headers;  // as they were when the status went out
  std::size_t writes = 0;
};

// Copies the recorder's fields into plain values, so a test can keep the answer after the recorder
// is gone.
inline Answer answer(const host::memory::Recorder& w) {
  return Answer{w.status, w.body, w.sentHeaders, w.writes};
}

// The request whole: headers, query and body reader as the test made them.
inline Answer serve(pulseboard::Plugin& plugin, host::Request& request) {
  // Nothing is added on the way, so a request built without an Authorization header goes out
  // without one.
  return answer(host::memory::Send(plugin, request));
}

// Leaving out `auth` sends the good token; passing std::nullopt for it hands on no credential at
// all, which is not the same as passing an empty string.
inline Answer serve(pulseboard::Plugin& plugin, std::string method, std::string path,
                    std::optional<std::string> body = std::nullopt,
                    std::optional<std::string> auth = std::string(kAuth)) {
  return answer(host::memory::Send(plugin, std::move(method), std::move(path), std::move(body),
                                   std::move(auth)));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request with exactly these header fields, in this order.
inline Answer serveWith(pulseboard::Plugin& plugin, std::string method, std::string path,
                        const HeaderList& headers, std::optional<std::string> body = std::nullopt) {
  host::Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  for (const auto& [name, value] : headers) r.Headers.Add(name, value);
  // Declared outside the `if` because r.Body only points at it: the body has to live until serve
  // returns. With no body given, r.Body keeps its default.
  std::optional<host::StringBody> b;
  if (body) r.Body = &b.emplace(std::move(*body));
  return serve(plugin, r);
}

// `kv` without the nodes' list and heartbeats, which differ with each process's id.
inline std::map<std::string, std::string> withoutNodes(std::map<std::string, std::string> kv) {
  // The map came in by value, so erasing here leaves the caller's copy whole. The list is one
  // exact key, while heartbeats share a prefix and have to be searched for.
  kv.erase(std::string(pulseboard::kNodesKey));
  std::erase_if(kv,
                [](const auto& e) { return e.first.starts_with(pulseboard::kHeartbeatPrefix); });
  return kv;
}

// The keys the index of `h` holds, its base's included, in byte order; std::nullopt when there is
// no readable index.
template <class Host>
std::optional<std::vector<std::string>> indexKeys(const Host& h) {
  auto text = h.Get(pulseboard::kActiveIndexKey);
  if (!text) return std::nullopt;
  pulseboard::ActiveIndex index;
  // Unmarshal returns an error when it fails, so a true result here means the index text could not
  // be decoded.
  if (json::Unmarshal(*text, index)) return std::nullopt;
  std::vector<std::string> keys = index.Keys.value_or(std::vector<std::string>{});
  // The full set is the index's own keys plus the base's keys that are not listed as gone. With
  // own keys {c}, base {a, b} and gone {b}, the result is {a, c}.
  if (!index.Base.empty()) {
    auto baseText = h.Get(index.Base);
    pulseboard::IndexBase base;
    // A base that is named but absent or undecodable makes the whole index count as unreadable, so
    // a test does not mistake a partial list for the full one.
    if (!baseText || json::Unmarshal(*baseText, base)) return std::nullopt;
    const auto gone = index.Gone.value_or(std::vector<std::string>{});
    for (const std::string& k : base.Keys.value_or(std::vector<std::string>{}))
      if (std::ranges::find(gone, k) == gone.end()) keys.push_back(k);
  }
  // Base keys were appended after the index's own, so the two runs need sorting together. Callers
  // compare the result with ordered lists and run binary searches on it. Duplicates are not
  // removed.
  std::ranges::sort(keys);
  return keys;
}

// A record as the creation endpoint stores it.
inline pulseboard::SessionData opened(std::string key, std::string channel = "c1",
                                      std::string post = "p1") {
  pulseboard::SessionData s;
  s.SessionKey = std::move(key);
  s.PostID = std::move(post);
  s.ChannelID = std::move(channel);
  s.AgentID = "agent-7";
  s.Status = "active";
  // Makes the list present but empty, which is distinct from having no list.
  s.Lines.emplace();
  return s;
}

// Passes every call on to a MemoryHost; tests override the calls they want to watch or bend.
class Forwarding : public host::API {
 public:
  // Only a reference is kept, so the target must outlive this object.
  explicit Forwarding(host::memory::MemoryHost& target) : inner(target) {}
  std::optional<host::AppError> KVSet(std::string_view k, std::string_view v) override {
    return inner.KVSet(k, v);
  }
  std::expected<std::optional<std::string>, host::AppError> KVGet(std::string_view k) override {
    return inner.KVGet(k);
  }
  std::optional<host::AppError> KVDelete(std::string_view k) override { return inner.KVDelete(k); }
  std::optional<host::AppError> KVSetWithExpiry(std::string_view k, std::string_view v,
                                                std::int64_t seconds) override {
    return inner.KVSetWithExpiry(k, v, seconds);
  }
  std::expected<bool, host::AppError> PluginEnabled() override { return inner.PluginEnabled(); }
  std::expected<std::vector<std::string>, host::AppError> KVList(int page, int perPage) override {
    return inner.KVList(page, perPage);
  }
  // The old value is passed on as an optional, so "no old value" stays distinct from an empty one.
  std::expected<bool, host::AppError> KVCompareAndSet(std::string_view k,
                                                      std::optional<std::string_view> o,
                                                      std::string_view v) override {
    return inner.KVCompareAndSet(k, o, v);
  }
  std::expected<bool, host::AppError> KVCompareAndDelete(std::string_view k,
                                                         std::string_view o) override {
    return inner.KVCompareAndDelete(k, o);
  }
  std::expected<host::Post, host::AppError> CreatePost(const host::Post& p) override {
    return inner.CreatePost(p);
  }
  std::expected<host::Post, host::AppError> GetPost(std::string_view id) override {
    return inner.GetPost(id);
  }
  std::expected<host::Post, host::AppError> UpdatePost(const host::Post& p) override {
    return inner.UpdatePost(p);
  }
  void PublishWebSocketEvent(std::string_view e, const json::Object& p,
                             const host::WebsocketBroadcast& b) override {
    inner.PublishWebSocketEvent(e, p, b);
  }
  void LogInfo(std::string_view m, const host::LogPairs& p) override { inner.LogInfo(m, p); }
  void LogWarn(std::string_view m, const host::LogPairs& p) override { inner.LogWarn(m, p); }
  std::optional<host::AppError> LoadPluginConfiguration(json::Target& d) override {
    return inner.LoadPluginConfiguration(d);
  }
  std::expected<bool, host::AppError> HasPermissionToChannel(std::string_view u, std::string_view c,
                                                             host::Permission p) override {
    return inner.HasPermissionToChannel(u, c, p);
  }
  std::expected<bool, host::AppError> HasPermissionTo(std::string_view u,
                                                      host::Permission p) override {
    return inner.HasPermissionTo(u, p);
  }
  std::expected<host::Channel, host::AppError> GetChannel(std::string_view c) override {
    return inner.GetChannel(c);
  }
  std::expected<bool, host::AppError> BotIsChannelMember(std::string_view c) override {
    return inner.BotIsChannelMember(c);
  }
  // Both clocks come from the wrapped host, so a plugin behind this wrapper reads the same time as
  // one attached to the host directly.
  std::int64_t NowMs() override { return inner.NowMs(); }
  std::int64_t WallClockMs() override { return inner.WallClockMs(); }
  std::optional<host::AppError> RegisterCommand(const host::Command& c) override {
    return inner.RegisterCommand(c);
  }
  std::optional<host::AppError> UnregisterCommand(std::string_view t) override {
    return inner.UnregisterCommand(t);
  }
  std::expected<std::vector<host::Post>, host::AppError> GetPostsForChannel(std::string_view c,
                                                                            int page,
                                                                            int perPage) override {
    return inner.GetPostsForChannel(c, page, perPage);
  }

 protected:
  // Protected rather than private, so an override can still make the real call before or after its
  // own work.
  host::memory::MemoryHost& inner;
};

class PluginTest : public ::testing::Test {
 protected:
  // The settings and the host have to be in place before the configuration is loaded, and that
  // comes before activation. A failed assertion ends the setup at that step.
  void SetUp() override {
    host.SetSettings(R"({"SharedSecret":"s3cret"})");
    plugin.SetAPI(&host);
    plugin.SetDriver(nullptr);
    ASSERT_FALSE(plugin.OnConfigurationChange().has_value());
    ASSERT_FALSE(plugin.OnActivate().has_value());
    // Comes last, so that the calls made by activation are dropped as well.
    reset();
  }

  // Forgets what setup did, so tests see only their own calls.
  void reset() {
    // Only the recordings of calls, events and logs are cleared; what activation stored stays.
    host.ClearCalls();
    host.ClearEvents();
    host.ClearLogs();
  }

  // Repeat SharedSecret in `settings` along with whatever is being changed, so that the default
  // token of send still matches. A failed assertion here returns from this helper only; the test
  // body goes on.
  void configure(std::string settings) {
    host.SetSettings(std::move(settings));
    ASSERT_FALSE(plugin.OnConfigurationChange().has_value());
  }

  // Stores `s` under its own session key, and in the index when it is active, as the endpoints
  // would; neither write is recorded.
  void store(const pulseboard::SessionData& s) { storeAt(pulseboard::encodeKey(s.SessionKey), s); }
  // The same under the store key `key`, whatever the record's own session key.
  void storeAt(const std::string& key, const pulseboard::SessionData& s) {
    host.Put(key, json::Marshal(s));
    pulseboard::ActiveIndex index;
    // With no index stored yet, the default one is filled in and written. If the stored text does
    // not decode, the assertion returns with the record already put and the index untouched.
    if (auto text = host.Get(pulseboard::kActiveIndexKey)) {
      ASSERT_FALSE(json::Unmarshal(*text, index)) << *text;
    }
    if (!index.Keys) index.Keys.emplace();
    auto& keys = *index.Keys;
    // Erasing first covers both outcomes: an active record stored twice is listed once, and one
    // stored again with another status drops out of the list.
    std::erase(keys, key);
    // lower_bound relies on the list being sorted and keeps it so: adding b to {a, c} gives {a, b,
    // c}.
    if (s.Status == "active") keys.insert(std::ranges::lower_bound(keys, key), key);
    // Changes the stored text even when the list of keys comes out the same, so a compare against
    // the earlier text no longer matches.
    ++index.Generation;
    host.Put(std::string(pulseboard::kActiveIndexKey), json::Marshal(index));
  }

  // The stored session records, without the index and the nodes' entries.
  std::map<std::string, std::string> records() const {
    // KV is copied into a local, so the erasures do not reach the host.
    auto kv = host.KV();
    kv.erase(std::string(pulseboard::kActiveIndexKey));
    return withoutNodes(std::move(kv));
  }

  // The keys the index holds; std::nullopt when there is no readable index.
  std::optional<std::vector<std::string>> indexed() const { return indexKeys(host); }

  // An absent record gives std::nullopt. One that does not decode fails the test without stopping
  // it, since a fatal assertion cannot be used in a function that returns a value.
  std::optional<pulseboard::SessionData> stored(std::string_view sessionKey) {
    auto text = host.Get(pulseboard::encodeKey(sessionKey));
    if (!text) return std::nullopt;
    pulseboard::SessionData s;
    EXPECT_FALSE(json::Unmarshal(*text, s).has_value()) << *text;
    return s;
  }

  Answer send(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
              std::optional<std::string> auth = std::string(kAuth)) {
    return serve(plugin, std::move(method), std::move(path), std::move(body), std::move(auth));
  }

  // Unlike send, this adds no token: a test that wants one lists the Authorization header itself.
  Answer sendWith(std::string method, std::string path, const HeaderList& headers,
                  std::optional<std::string> body = std::nullopt) {
    return serveWith(plugin, std::move(method), std::move(path), headers, std::move(body));
  }

  // Declared before the plugin, so it is destroyed after it: the plugin holds the pointer given to
  // SetAPI, which stays valid through the plugin's destructor.
  host::memory::MemoryHost host;
  pulseboard::Plugin plugin;
};

}  // namespace pbtest
