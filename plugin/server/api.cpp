#include "plugin/server/api.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "plugin/server/plugin.h"
#include "plugin/server/snapshot.h"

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

// Runs `change` on the stored record of `sessionKey` while this process's lock of the session is
// held. `change` writes on condition of the record it was given and returns std::nullopt when
// that record had changed meanwhile (another process wrote it); the record is then read again.
template <class Change>
Reply withStoredSession(SessionLock& lock, const Store& st, std::string_view sessionKey,
                        Change&& change) {
  // Such a key cannot have been stored, and some hosts refuse even to look it up.
  if (!keyFits(sessionKey)) return errorReply(404, "session not found");
  std::lock_guard held(lock);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto found = st.ReadSession(sessionKey);
    // A store that cannot be read is not the same as a session that does not exist.
    if (!found) return errorReply(500, std::move(found.error().text));
    if (!*found) return errorReply(404, "session not found");
    if (std::optional<Reply> reply = change(**found)) return std::move(*reply);
  }
  return errorReply(500, "session changed by another writer on each of " +
                             std::to_string(kMaxAttempts) + " tries");
}

void writeNotActivated(host::ResponseWriter& w) {
  writeReply(w, errorReply(500, "plugin is not activated"));
}

// The fields of an update that a finish body gave; only those change the final record.
struct FinishBody {
  UpdateSessionRequest req;
  bool lines = false;
  bool elapsed = false;
  bool tokens = false;
  bool children = false;
  bool links = false;
};

// The finish's optional body: std::nullopt when there is none (or only white space); the
// reader's error, as an update gets it, when it is not an update's JSON.
std::expected<std::optional<FinishBody>, Error> readFinishBody(host::Request& r) {
  auto body = readBody(r);
  if (!body) return std::unexpected(std::move(body.error()));
  if (r.Body != nullptr) r.Body->Close();
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  FinishBody f;
  if (auto err = json::Unmarshal(*body, f.req)) return std::unexpected(Error{std::move(err->text)});
  // Which keys were given: the record reader cannot tell a missing number from a zero.
  json::Value given;
  if (!json::Unmarshal(*body, given) && given.is<json::Object>()) {
    for (const auto& [key, value] : given.get<json::Object>()) {
      const auto is = [&](std::string_view name) { return json::detail::foldedEqual(key, name); };
      f.lines = f.lines || is("lines");
      f.elapsed = f.elapsed || is("elapsed_ms");
      f.tokens = f.tokens || is("token_count");
      f.children = f.children || is("children");
      f.links = f.links || is("links");
    }
  }
  return std::optional<FinishBody>{std::move(f)};
}

// Links as a record keeps them: none rather than an empty list, so the record's bytes are those
// of a record that never had any.
json::List<Link> storedLinks(json::List<Link> links) {
  if (links && links->empty()) return std::nullopt;
  return links;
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

const std::array<Plugin::Route, 7> Plugin::kRoutes{{
    {"GET", kHealthPath, false, &Plugin::handleHealth},
    {"GET", kSessionsPath, false, &Plugin::handleListSessions},
    {"POST", kSessionsPath, false, &Plugin::handleCreateSession},
    {"PUT", kSessionItemPrefix, true, &Plugin::handleUpdateSession},
    {"DELETE", kSessionItemPrefix, true, &Plugin::handleDeleteSession},
    {"GET", kSessionItemPrefix, true, &Plugin::handleGetSession},
    {"GET", kChannelsPrefix, true, &Plugin::handleChannelSessions},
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
    if (!userId.empty() && r.Method == "GET" && path.starts_with(kChannelsPrefix)) {
      return readChannelSessions(w, path.substr(kChannelsPrefix.size()), userId);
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
  if (hasDotSegment(req.SessionKey)) {
    return writeReply(w, errorReply(400, "session_key has a . or .. segment"));
  }
  if (auto err = validateLinks(req.Links)) return writeReply(w, errorReply(400, err->text));
  const auto config = getConfiguration();
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);

  const Reply reply = [&]() -> Reply {
    std::lock_guard session(sessionLocks.For(req.SessionKey));

    // The count and the join are one step of the store's index queue, which this process's
    // creates pass one after another, several to a write; across processes the join holds since
    // it lands only on the index that was counted.
    {
      auto joined = st->JoinActive(req.SessionKey, config->MaxActiveSessions);
      if (!joined) return errorReply(500, std::move(joined.error().text));
      if (!*joined) return errorReply(429, "max active sessions reached");
    }

    SessionData s;
    s.SessionKey = req.SessionKey;
    s.ChannelID = req.ChannelID;
    s.RootID = req.RootID;
    s.AgentID = req.AgentID;
    s.Status = "active";
    s.Lines.emplace();
    s.Links = storedLinks(req.Links);

    host::Post post;
    post.ChannelId = req.ChannelID;
    post.RootId = req.RootID;
    post.Type = "custom_pulseboard";
    if (config->PostSummaryText) setMessage(post, summaryText(s));
    post.AddProp("session_key", req.SessionKey);
    post.AddProp("agent_id", req.AgentID);
    post.AddProp("status", "active");
    if (s.Links) post.AddProp("links", json::Raw{json::Marshal(*s.Links)});
    auto created = API->CreatePost(post);
    if (!created) {
      // Gives the place back, unless an earlier record of the same key still holds it.
      (void)st->UnindexSession(req.SessionKey);
      return errorReply(500, created.error().Error());
    }
    s.PostID = created->Id;
    // The post as made is the first snapshot.
    snapshots.Mark(req.SessionKey, API->NowMs());
    if (auto err = st->SaveSession(req.SessionKey, s)) {
      // The session does not exist without its record: announcing it or answering 201 would
      // tell the agent a failure was a success.
      API->LogWarn("Failed to save session", {"error", err->text});
      (void)st->UnindexSession(req.SessionKey);
      // Its post would say "active" for good; it says what happened instead, if it can.
      SessionData unstored = s;
      unstored.Status = "failed";
      unstored.Lines = std::vector<std::string>{
          "This session could not be stored, so nothing more "
          "of it will show here."};
      applySnapshot(*created, unstored, true, config->PostSummaryText);
      (void)API->UpdatePost(*created);
      return errorReply(500, std::move(err->text));
    }
    // Joined again now that the record is there: a process that took the key out in between,
    // having read no record, learns of it by the index changing under its write.
    if (auto err = st->IndexSession(req.SessionKey)) {
      API->LogWarn("Failed to index session", {"error", err->text});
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
  if (auto err = validateLinks(req.Links)) return writeReply(w, errorReply(400, err->text));
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  const auto config = getConfiguration();

  auto change = [&](const StoredSession& was) -> std::optional<Reply> {
    SessionData s = was.data;
    s.Status = req.Status;
    s.Lines = req.Lines;
    s.ElapsedMs = req.ElapsedMs;
    s.TokenCount = req.TokenCount;
    s.Children = req.Children;
    if (req.StartTimeMs > 0) s.StartTimeMs = req.StartTimeMs;
    if (req.Links) s.Links = storedLinks(req.Links);
    const bool wasActive = was.data.Status == "active";
    const bool activating = s.Status == "active" && !wasActive;
    // A session that becomes active is indexed before its record says so, so no listing misses it.
    if (activating) {
      if (auto err = st->IndexSession(sessionKey)) return errorReply(500, std::move(err->text));
    }
    auto written = st->ReplaceSession(was, s);
    if (!written) return errorReply(500, std::move(written.error().text));
    if (!*written) return std::nullopt;
    if (activating) {
      (void)st->IndexSession(sessionKey);
    } else if (wasActive && s.Status == "active") {
      // Heals an index that lost the key, so the next update of a session makes it listed again.
      (void)st->EnsureIndexed(sessionKey);
    } else if (wasActive && s.Status != "active") {
      // A key left in the index only costs listings a read, so a failure here is no failure of
      // the update.
      (void)st->UnindexSession(sessionKey);
    }
    // A new status shows on the post at once; anything else at most once a window.
    const std::int64_t now = API->NowMs();
    const bool statusChanged = s.Status != was.data.Status;
    if (statusChanged) snapshots.Mark(sessionKey, now);
    if (statusChanged || snapshots.Take(sessionKey, now)) {
      if (auto err = writeSnapshot(*API, s, false, config->PostSummaryText)) {
        API->LogWarn("Failed to update session post", {"error", err->text});
      }
    }
    broadcastUpdate(s.ChannelID, s);
    return Reply{200, json::Object{{"status", "ok"}}};
  };
  writeReply(w, withStoredSession(sessionLocks.For(sessionKey), *st, sessionKey, change));
}

void Plugin::handleDeleteSession(host::ResponseWriter& w, host::Request& r,
                                 std::string_view sessionKey) {
  // A body, when there is one, is the last update: decoded before the session is looked up, as
  // an update's is.
  auto body = readFinishBody(r);
  if (!body) return writeReply(w, errorReply(400, std::move(body.error().text)));
  if (*body) {
    if (auto err = validateLinks((*body)->req.Links)) {
      return writeReply(w, errorReply(400, err->text));
    }
  }
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  const auto config = getConfiguration();

  auto change = [&](const StoredSession& was) -> std::optional<Reply> {
    SessionData s = was.data;
    s.Status = "done";
    if (*body) {
      const FinishBody& f = **body;
      if (!f.req.Status.empty()) s.Status = f.req.Status;
      if (f.lines) s.Lines = f.req.Lines;
      if (f.elapsed) s.ElapsedMs = f.req.ElapsedMs;
      if (f.tokens) s.TokenCount = f.req.TokenCount;
      if (f.children) s.Children = f.req.Children;
      if (f.req.StartTimeMs > 0) s.StartTimeMs = f.req.StartTimeMs;
      if (f.links) s.Links = storedLinks(f.req.Links);
    }
    // The post keeps its other properties; a missing post or a failed update leaves it alone.
    (void)writeSnapshot(*API, s, true, config->PostSummaryText);
    broadcastUpdate(s.ChannelID, s);
    // Post and event are final already, so a retried finish completes what this one could not.
    // Removed only as read: an update that landed since is finished again with its values.
    auto removed = st->RemoveSession(was);
    if (!removed) return errorReply(500, std::move(removed.error().text));
    if (!*removed) return std::nullopt;
    (void)st->UnindexSession(sessionKey);
    snapshots.Forget(sessionKey);
    return Reply{200, json::Object{{"status", json::Value(s.Status)}}};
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

void Plugin::handleChannelSessions(host::ResponseWriter& w, host::Request&, std::string_view rest) {
  readChannelSessions(w, rest, std::nullopt);
}

void Plugin::readChannelSessions(host::ResponseWriter& w, std::string_view rest,
                                 std::optional<std::string_view> userId) {
  // Anything but one channel id and "/sessions" is no route.
  if (!rest.ends_with(kChannelSessionsSuffix)) return writePlainError(w, 404, "404 page not found");
  const std::string_view channelId = rest.substr(0, rest.size() - kChannelSessionsSuffix.size());
  if (channelId.empty() || channelId.find('/') != std::string_view::npos) {
    return writePlainError(w, 404, "404 page not found");
  }
  const auto st = currentStore();
  if (!st) return writeNotActivated(w);
  if (userId) {
    // Asked before anything is read, and the same answer whether the channel exists or not.
    auto may = API->HasPermissionToChannel(*userId, channelId, host::Permission::ReadChannel);
    if (!may || !*may) return writeReply(w, errorReply(404, "channel not found"));
  }
  auto sessions = st->ListActiveSessions();
  if (!sessions) {
    return writeReply(w, userId ? errorReply(500, "the sessions could not be read")
                                : errorReply(500, std::move(sessions.error().text)));
  }
  json::List<SessionData> mine;
  for (SessionData& s : sessions->value_or(std::vector<SessionData>{})) {
    if (s.ChannelID == channelId) {
      if (!mine) mine.emplace();
      mine->push_back(std::move(s));
    }
  }
  writeJSON(w, 200, mine);
}

}  // namespace pulseboard
