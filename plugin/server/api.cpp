#include "plugin/server/api.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "plugin/server/plugin.h"

namespace pulseboard {

namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kReadChunk = 64 * 1024;

// An answer worked out while a session lock is held and written after it is released, so a slow
// client never holds up other requests for the same session.
struct Reply {
  int status = 200;
  json::Object body;
};

Reply errorReply(int status, std::string text) {
  return {status, json::Object{{"error", json::Value(std::move(text))}}};
}

void writeReply(host::ResponseWriter& w, const Reply& reply) {
  writeJSON(w, reply.status, reply.body);
}

// Runs `change` on the stored record of `sessionKey` while the session's lock is held, so the
// read, the change and the write of one request never interleave with another's.
template <class Change>
Reply withStoredSession(std::mutex& lock, const Store& st, std::string_view sessionKey,
                        Change&& change) {
  // Such a key cannot have been stored, and some hosts refuse even to look it up.
  if (!keyFits(sessionKey)) return errorReply(404, "session not found");
  std::lock_guard held(lock);
  auto found = st.GetSession(sessionKey);
  // A store that cannot be read is not the same as a session that does not exist.
  if (!found) return errorReply(500, std::move(found.error().text));
  if (!*found) return errorReply(404, "session not found");
  return change(**found);
}

using KeySet = std::multiset<std::string, std::less<>>;

// A create's place under the limit: handed back, under the lock that guards the set, on every
// way out of the create.
class Reservation {
 public:
  Reservation(std::mutex& lock, KeySet& keys, KeySet::iterator at)
      : lock_(lock), keys_(keys), at_(at) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    std::lock_guard held(lock_);
    keys_.erase(at_);
  }

 private:
  std::mutex& lock_;
  KeySet& keys_;
  KeySet::iterator at_;
};

void writeNotActivated(host::ResponseWriter& w) {
  writeReply(w, errorReply(500, "plugin is not activated"));
}

}  // namespace

namespace {

// Whether `value` is `prefix` followed by `secret`. Every byte of the longer text is looked at,
// so neither the first difference nor a length mismatch ends the loop early.
bool credentialMatches(std::string_view value, std::string_view prefix, std::string_view secret) {
  const std::size_t want = prefix.size() + secret.size();
  const std::size_t n = std::max(value.size(), want);
  unsigned diff = value.size() == want ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const auto got = i < value.size() ? static_cast<unsigned char>(value[i]) : 0U;
    unsigned exp = 0;
    if (i < prefix.size()) {
      exp = static_cast<unsigned char>(prefix[i]);
    } else if (i < want) {
      exp = static_cast<unsigned char>(secret[i - prefix.size()]);
    }
    diff |= got ^ exp;
  }
  return diff == 0;
}

}  // namespace

bool bearerMatches(std::string_view authorization, std::string_view secret) {
  return credentialMatches(authorization, kBearer, secret);
}

bool secretMatches(std::string_view value, std::string_view secret) {
  return credentialMatches(value, {}, secret);
}

std::expected<std::string, Error> readBody(host::Request& r) {
  std::string body;
  if (r.Body == nullptr) return body;
  std::optional<std::string> failure;
  bool ended = false;
  while (!ended && body.size() < kMaxBodyBytes) {
    const std::size_t have = body.size();
    const std::size_t want = std::min(kReadChunk, kMaxBodyBytes - have);
    // Grows without zero-filling bytes the reader is about to overwrite.
    body.resize_and_overwrite(have + want, [&](char* p, std::size_t) {
      auto n = r.Body->Read(std::span<char>(p + have, want));
      if (!n) {
        failure = std::move(n.error());
        return have;
      }
      ended = *n == 0;
      return have + std::min(*n, want);
    });
    if (failure) return std::unexpected(Error{"read body: " + *failure});
  }
  return body;
}

void writePlainError(host::ResponseWriter& w, int status, std::string_view text) {
  w.Headers().Set("Content-Type", kTextContentType);
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string out(text);
  out += '\n';
  (void)w.Write(out);
}

const std::array<Plugin::Route, 6> Plugin::kRoutes{{
    {"GET", kHealthPath, false, &Plugin::handleHealth},
    {"GET", kSessionsPath, false, &Plugin::handleListSessions},
    {"POST", kSessionsPath, false, &Plugin::handleCreateSession},
    {"PUT", kSessionItemPrefix, true, &Plugin::handleUpdateSession},
    {"DELETE", kSessionItemPrefix, true, &Plugin::handleDeleteSession},
    {"GET", kSessionItemPrefix, true, &Plugin::handleGetSession},
}};

void Plugin::ServeHTTP(const host::Context&, host::ResponseWriter& w, host::Request& r) {
  const auto config = getConfiguration();
  // Only the first value of each header counts; nothing is trimmed or case-folded. Either form
  // is enough, and both are always compared, so the time taken does not say which one was sent.
  const std::string_view secret = config->SharedSecret;
  const bool bearer = bearerMatches(r.Headers.Get("Authorization"), secret);
  const bool header = secretMatches(r.Headers.Get(kSecretHeader), secret);
  if (secret.empty() || !(bearer || header)) {
    // A user the host logged in may read the records of channels they can read, and nothing
    // else; the record's channel decides, so that check is the handler's.
    const std::string_view userId = r.Headers.Get(kUserIdHeader);
    const std::string_view path = r.Path;
    if (!userId.empty() && r.Method == "GET" && path.starts_with(kSessionItemPrefix)) {
      return readSession(w, path.substr(kSessionItemPrefix.size()), userId);
    }
    writePlainError(w, 401, R"({"error": "unauthorized"})");
    return;
  }
  for (const Route& route : kRoutes) {
    if (r.Method != route.method) continue;
    const std::string_view path = r.Path;
    if (route.prefix ? path.starts_with(route.path) : path == route.path) {
      const std::string_view sessionKey =
          route.prefix ? path.substr(route.path.size()) : std::string_view{};
      (this->*route.handler)(w, r, sessionKey);
      return;
    }
  }
  writePlainError(w, 404, "404 page not found");
}

void Plugin::handleHealth(host::ResponseWriter& w, host::Request&, std::string_view) {
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  auto sessions = st->ListActiveSessions();
  if (!sessions) {
    // A monitor must be able to tell a broken store from an idle one.
    writeJSON(w, 503,
              json::Object{{"active_sessions", 0},
                           {"error", json::Value(std::move(sessions.error().text))},
                           {"plugin_id", kPluginId},
                           {"status", "unhealthy"}});
    return;
  }
  const auto count = static_cast<std::int64_t>(*sessions ? (*sessions)->size() : 0);
  writeJSON(
      w, 200,
      json::Object{{"active_sessions", count}, {"plugin_id", kPluginId}, {"status", "healthy"}});
}

void Plugin::handleListSessions(host::ResponseWriter& w, host::Request&, std::string_view) {
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  auto sessions = st->ListActiveSessions();
  if (!sessions) return writeReply(w, errorReply(500, std::move(sessions.error().text)));
  writeJSON(w, 200, *sessions);
}

void Plugin::handleCreateSession(host::ResponseWriter& w, host::Request& r, std::string_view) {
  CreateSessionRequest req;
  if (auto err = readJSON(r, req)) return writeReply(w, errorReply(400, std::move(err->text)));
  if (req.SessionKey.empty() || req.ChannelID.empty()) {
    return writeReply(w, errorReply(400, "session_key and channel_id required"));
  }
  // Checked before the post is made: a key the host cannot store would leave an active post
  // behind for every retry.
  if (!keyFits(req.SessionKey)) return writeReply(w, errorReply(400, "session_key too long"));
  const auto config = getConfiguration();
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);

  const Reply reply = [&]() -> Reply {
    std::lock_guard session(sessionLocks.For(req.SessionKey));

    // Only the count and the reservation are serialised; the post and the save run beside other
    // creates, and their reservations keep the count right until they answer.
    std::optional<Reservation> place;
    {
      std::lock_guard creating(createLock);
      // A failed listing counts as no stored session: a broken listing must not stop agents.
      auto active = st->ListActiveSessions();
      auto count = static_cast<std::int64_t>(creatingKeys.size());
      if (active && *active) {
        // A record saved by a create still in flight is already counted by its reservation.
        for (const SessionData& s : **active) {
          if (!creatingKeys.contains(s.SessionKey)) ++count;
        }
      }
      if (count >= config->MaxActiveSessions) return errorReply(429, "max active sessions reached");
      place.emplace(createLock, creatingKeys, creatingKeys.insert(req.SessionKey));
    }

    host::Post post;
    post.ChannelId = req.ChannelID;
    post.RootId = req.RootID;
    post.Type = "custom_pulseboard";
    post.AddProp("session_key", req.SessionKey);
    post.AddProp("agent_id", req.AgentID);
    post.AddProp("status", "active");
    auto created = API->CreatePost(post);
    if (!created) return errorReply(500, created.error().Error());

    SessionData s;
    s.SessionKey = req.SessionKey;
    s.PostID = created->Id;
    s.ChannelID = req.ChannelID;
    s.RootID = req.RootID;
    s.AgentID = req.AgentID;
    s.Status = "active";
    s.Lines.emplace();
    if (auto err = st->SaveSession(req.SessionKey, s)) {
      // The session does not exist without its record: announcing it or answering 201 would
      // tell the agent a failure was a success.
      API->LogWarn("Failed to save session", {"error", err->text});
      return errorReply(500, std::move(err->text));
    }
    broadcastUpdate(req.ChannelID, s);
    return {201, json::Object{{"post_id", json::Value(s.PostID)},
                              {"session_key", json::Value(s.SessionKey)}}};
  }();
  writeReply(w, reply);
}

void Plugin::handleUpdateSession(host::ResponseWriter& w, host::Request& r,
                                 std::string_view sessionKey) {
  // The body is decoded before the session is looked up, so a bad body is a 400 even for an
  // unknown session.
  UpdateSessionRequest req;
  if (auto err = readJSON(r, req)) return writeReply(w, errorReply(400, std::move(err->text)));
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);

  auto change = [&](SessionData& s) -> Reply {
    s.Status = std::move(req.Status);
    s.Lines = std::move(req.Lines);
    s.ElapsedMs = req.ElapsedMs;
    s.TokenCount = req.TokenCount;
    s.Children = std::move(req.Children);
    if (req.StartTimeMs > 0) s.StartTimeMs = req.StartTimeMs;
    if (auto err = st->SaveSession(sessionKey, s)) {
      return errorReply(500, std::move(err->text));
    }
    broadcastUpdate(s.ChannelID, s);
    return {200, json::Object{{"status", "ok"}}};
  };
  writeReply(w, withStoredSession(sessionLocks.For(sessionKey), *st, sessionKey, change));
}

void Plugin::handleDeleteSession(host::ResponseWriter& w, host::Request&,
                                 std::string_view sessionKey) {
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);

  auto change = [&](SessionData& s) -> Reply {
    s.Status = "done";
    // The post keeps its other properties; a missing post or a failed update leaves it alone.
    if (auto post = API->GetPost(s.PostID)) {
      post->AddProp("status", "done");
      post->AddProp("final_lines", json::Value(s.Lines));
      post->AddProp("elapsed_ms", s.ElapsedMs);
      post->AddProp("token_count", s.TokenCount);
      (void)API->UpdatePost(*post);
    }
    broadcastUpdate(s.ChannelID, s);
    // Post and event are final already, so a retried finish completes what this one could not.
    if (auto err = st->DeleteSession(sessionKey)) {
      return errorReply(500, std::move(err->text));
    }
    return {200, json::Object{{"status", "done"}}};
  };
  writeReply(w, withStoredSession(sessionLocks.For(sessionKey), *st, sessionKey, change));
}

void Plugin::handleGetSession(host::ResponseWriter& w, host::Request&,
                              std::string_view sessionKey) {
  readSession(w, sessionKey, std::nullopt);
}

void Plugin::readSession(host::ResponseWriter& w, std::string_view sessionKey,
                         std::optional<std::string_view> userId) {
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  // A user gets this same answer for a record they may not read, so they learn nothing of it.
  const Reply notFound = errorReply(404, "session not found");
  if (!keyFits(sessionKey)) return writeReply(w, notFound);
  auto found = st->GetSession(sessionKey);
  if (!found) {
    // The store's text would tell a user that something is stored under the key.
    return writeReply(w, userId ? notFound : errorReply(500, std::move(found.error().text)));
  }
  if (!*found) return writeReply(w, notFound);
  if (userId) {
    // A check that fails is a refusal.
    auto may =
        API->HasPermissionToChannel(*userId, (*found)->ChannelID, host::Permission::ReadChannel);
    if (!may || !*may) return writeReply(w, notFound);
  }
  writeJSON(w, 200, **found);
}

}  // namespace pulseboard
