#include "plugin/server/sessions.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "plugin/server/websocket.h"

namespace pulseboard {

namespace {

Problem failed(std::string text) {
  return {Refusal::Failed, std::move(text)};
}

Problem notActivated() {
  return failed("plugin is not activated");
}

Problem notFound() {
  return {Refusal::NotFound, "session not found"};
}

// Links as a record keeps them: none rather than an empty list, so the record's bytes are those
// of a record that never had any.
json::List<Link> storedLinks(json::List<Link> links) {
  if (links && links->empty()) return std::nullopt;
  return links;
}

// The grant's answer for `channelId` as a refusal, or std::nullopt when it may.
std::optional<Problem> refused(const Grant* grant, std::string_view channelId) {
  if (grant == nullptr) return std::nullopt;
  auto may = grant->MayUse(channelId);
  if (!may) return failed(std::move(may.error().text));
  if (!*may) return Problem{Refusal::Forbidden, "this credential may not use this channel"};
  return std::nullopt;
}

}  // namespace

SessionLock& SessionLocks::For(std::string_view sessionKey) {
  return stripes_[std::hash<std::string_view>{}(sessionKey) % kStripes];
}

void Sessions::Activate() {
  auto next = NewStore(api_);
  base::MutexLock lock(storeLock_);
  store_.swap(next);
}

bool Sessions::Active() const {
  return currentStore() != nullptr;
}

void Sessions::announce(const SessionData& s) {
  announceUpdate(*api_, s.ChannelID, s);
}

// `change` writes on condition of the record it was given and returns std::nullopt when that
// record had changed meanwhile (another process wrote it); the record is then read again. This
// process's lock of the session is held throughout.
template <class T, class Change>
Outcome<T> Sessions::withStored(const Store& st, std::string_view sessionKey, Change&& change) {
  // Such a key cannot have been stored, and some hosts refuse even to look it up.
  if (!keyFits(sessionKey)) return std::unexpected(notFound());
  std::lock_guard held(locks_.For(sessionKey));
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The first try may start from this process's copy of the record: a write on condition of
    // it fails when the copy is out of date, and the record is read then.
    auto found = attempt == 0 ? st.ReadSessionToChange(sessionKey) : st.ReadSession(sessionKey);
    // A store that cannot be read is not the same as a session that does not exist.
    if (!found) return std::unexpected(failed(std::move(found.error().text)));
    if (!*found) return std::unexpected(notFound());
    const bool kept = (*found)->kept;
    std::optional<Outcome<T>> done = change(**found);
    // A refusal written nowhere could rest on a copy out of date: it stands only on a read.
    if (done && !*done && done->error().why == Refusal::Forbidden && kept) continue;
    if (done) return std::move(*done);
  }
  return std::unexpected(failed("session changed by another writer on each of " +
                                std::to_string(kMaxAttempts) + " tries"));
}

Outcome<SessionData> Sessions::Open(const CreateSessionRequest& req, const Configuration& config,
                                    const Grant* grant) {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());
  if (auto no = refused(grant, req.ChannelID)) return std::unexpected(std::move(*no));

  std::lock_guard session(locks_.For(req.SessionKey));
  // The count and the join are one step of the store's index queue, which this process's
  // creates pass one after another, several to a write; across processes the join holds since
  // it lands only on the index that was counted.
  {
    auto joined = st->JoinActive(req.SessionKey, config.MaxActiveSessions);
    if (!joined) return std::unexpected(failed(std::move(joined.error().text)));
    if (!*joined) return std::unexpected(Problem{Refusal::Full, "max active sessions reached"});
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
  post.Type = kPostType;
  if (config.PostSummaryText) setMessage(post, summaryText(s));
  post.AddProp("session_key", req.SessionKey);
  post.AddProp("agent_id", req.AgentID);
  post.AddProp("status", "active");
  if (s.Links) post.AddProp("links", json::Raw{json::Marshal(*s.Links)});
  auto created = api_->CreatePost(post);
  if (!created) {
    // Gives the place back, unless an earlier record of the same key still holds it.
    (void)st->UnindexSession(req.SessionKey);
    return std::unexpected(failed(created.error().Error()));
  }
  s.PostID = created->Id;
  // The post as made is the first snapshot.
  snapshots_.Mark(req.SessionKey, api_->NowMs());
  if (auto err = st->SaveSession(req.SessionKey, s)) {
    // The session does not exist without its record: announcing it or answering 201 would tell
    // the agent a failure was a success.
    api_->LogWarn("Failed to save session", {"error", err->text});
    (void)st->UnindexSession(req.SessionKey);
    // Its post would say "active" for good; it says what happened instead, if it can.
    SessionData unstored = s;
    unstored.Status = "failed";
    unstored.Lines = std::vector<std::string>{
        "This session could not be stored, so nothing more "
        "of it will show here."};
    applySnapshot(*created, unstored, true, config.PostSummaryText);
    (void)api_->UpdatePost(*created);
    return std::unexpected(failed(std::move(err->text)));
  }
  // Joined again now that the record is there: a process that took the key out in between,
  // having read no record, learns of it by the index changing under its write. The join
  // indexed the key already, so the answer need not wait for this write, only follow the record.
  st->QueueIndexSession(req.SessionKey);
  announce(s);
  return s;
}

Outcome<void> Sessions::Update(std::string_view sessionKey, const UpdateSessionRequest& req,
                               const Configuration& config, const Grant* grant) {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());

  auto change = [&](const StoredSession& was) -> std::optional<Outcome<void>> {
    if (auto no = refused(grant, was.data.ChannelID)) return std::unexpected(std::move(*no));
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
      if (auto err = st->IndexSession(sessionKey)) return std::unexpected(failed(err->text));
    }
    auto written = st->ReplaceSession(was, s);
    if (!written) return std::unexpected(failed(std::move(written.error().text)));
    if (!*written) return std::nullopt;
    if (activating) {
      st->QueueIndexSession(sessionKey);
    } else if (wasActive && s.Status == "active") {
      // Heals an index that lost the key, so the next update of a session makes it listed again.
      (void)st->EnsureIndexed(sessionKey);
    } else if (wasActive && s.Status != "active") {
      // A key left in the index only costs listings a read, so the update does not wait for it.
      st->QueueUnindexSession(sessionKey);
    }
    // A new status shows on the post at once; anything else at most once a window.
    const std::int64_t now = api_->NowMs();
    const bool statusChanged = s.Status != was.data.Status;
    if (statusChanged) snapshots_.Mark(sessionKey, now);
    if (statusChanged || snapshots_.Take(sessionKey, now)) {
      if (auto err = writeSnapshot(*api_, s, false, config.PostSummaryText)) {
        api_->LogWarn("Failed to update session post", {"error", err->text});
      }
    }
    announce(s);
    return Outcome<void>{};
  };
  return withStored<void>(*st, sessionKey, change);
}

Outcome<std::string> Sessions::Finish(std::string_view sessionKey,
                                      const std::optional<FinishRequest>& body,
                                      const Configuration& config, const Grant* grant) {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());

  auto change = [&](const StoredSession& was) -> std::optional<Outcome<std::string>> {
    if (auto no = refused(grant, was.data.ChannelID)) return std::unexpected(std::move(*no));
    SessionData s = was.data;
    s.Status = "done";
    if (body) {
      const FinishRequest& f = *body;
      if (!f.req.Status.empty()) s.Status = f.req.Status;
      if (f.lines) s.Lines = f.req.Lines;
      if (f.elapsed) s.ElapsedMs = f.req.ElapsedMs;
      if (f.tokens) s.TokenCount = f.req.TokenCount;
      if (f.children) s.Children = f.req.Children;
      if (f.req.StartTimeMs > 0) s.StartTimeMs = f.req.StartTimeMs;
      if (f.links) s.Links = storedLinks(f.req.Links);
    }
    // The post keeps its other properties; a missing post or a failed update leaves it alone.
    (void)writeSnapshot(*api_, s, true, config.PostSummaryText);
    announce(s);
    // Post and event are final already, so a retried finish completes what this one could not.
    // Removed only as read: an update that landed since is finished again with its values.
    const Store::IndexMark mark = st->Mark();
    auto removed = st->RemoveSession(was);
    if (!removed) return std::unexpected(failed(std::move(removed.error().text)));
    if (!*removed) return std::nullopt;
    st->QueueUnindexSession(sessionKey, mark);
    snapshots_.Forget(sessionKey);
    return std::move(s.Status);
  };
  return withStored<std::string>(*st, sessionKey, change);
}

Outcome<SessionData> Sessions::Read(std::string_view sessionKey, const Reader& who) {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());
  if (!keyFits(sessionKey)) return std::unexpected(notFound());
  auto found = st->GetSession(sessionKey);
  if (!found) {
    // The store's text would tell a user that something is stored under the key.
    if (who.userId) return std::unexpected(notFound());
    return std::unexpected(failed(std::move(found.error().text)));
  }
  if (!*found) return std::unexpected(notFound());
  if (who.userId) {
    // A check that fails is a refusal.
    auto may = api_->HasPermissionToChannel(*who.userId, (*found)->ChannelID,
                                            host::Permission::ReadChannel);
    if (!may || !*may) return std::unexpected(notFound());
  } else if (auto no = refused(who.grant, (*found)->ChannelID)) {
    return std::unexpected(std::move(*no));
  }
  return std::move(**found);
}

Outcome<json::List<SessionData>> Sessions::ListActive() {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());
  auto sessions = st->ListActiveSessions();
  if (!sessions) return std::unexpected(failed(std::move(sessions.error().text)));
  return std::move(*sessions);
}

Outcome<json::List<SessionData>> Sessions::ChannelActive(std::string_view channelId,
                                                         const Reader& who) {
  const auto st = currentStore();
  if (!st) return std::unexpected(notActivated());
  if (who.userId) {
    // Asked before anything is read, and the same answer whether the channel exists or not.
    auto may = api_->HasPermissionToChannel(*who.userId, channelId, host::Permission::ReadChannel);
    if (!may || !*may) return std::unexpected(Problem{Refusal::NotFound, "channel not found"});
  } else if (auto no = refused(who.grant, channelId)) {
    return std::unexpected(std::move(*no));
  }
  auto sessions = st->ListActiveSessions();
  if (!sessions) {
    return std::unexpected(
        failed(who.userId ? "the sessions could not be read" : std::move(sessions.error().text)));
  }
  json::List<SessionData> mine;
  for (SessionData& s : sessions->value_or(std::vector<SessionData>{})) {
    if (s.ChannelID == channelId) {
      if (!mine) mine.emplace();
      mine->push_back(std::move(s));
    }
  }
  return mine;
}

void Sessions::InterruptAll() {
  const auto st = currentStore();
  if (!st) return;
  auto sessions = st->ActiveRecords();
  if (!sessions) {
    api_->LogWarn("Failed to list sessions on deactivate", {"error", sessions.error().text});
    return;
  }
  std::vector<std::string> swept;
  for (const StoredSession& s : *sessions) {
    SessionData interrupted = s.data;
    interrupted.Status = "interrupted";
    // Written only over the record as listed: one that changed since (another process may serve
    // it) is left as it is now, and nothing is announced for it.
    auto written = st->ReplaceSession(s, interrupted);
    if (written && !*written) continue;
    // A failed save must not stop the sweep; clients still learn the session was cut off.
    if (written) swept.push_back(s.data.SessionKey);
    announce(interrupted);
  }
  // All leave the index in one write: one write per session made the sweep quadratic.
  (void)st->UnindexSessions(swept);
}

std::optional<Error> Sessions::MergeIndex() {
  const auto st = currentStore();
  if (!st) return Error{"merge index: plugin is not activated"};
  return st->MergeIndex();
}

}  // namespace pulseboard
