// Session records, the request bodies that change them, and the session store over the host's
// key-value store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/api.h"
#include "host/hooks.h"
#include "json/json.h"

namespace pulseboard {

using Error = host::Error;

// A link to the agent's work (a build log, a pull request), shown on the card.
struct Link {
  std::string Label;
  std::string URL;

  bool operator==(const Link&) const = default;
};

struct SessionData {
  std::string SessionKey;
  std::string PostID;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
  std::string Status;
  json::List<std::string> Lines;
  std::int64_t ElapsedMs = 0;
  std::int64_t TokenCount = 0;
  json::List<SessionData> Children;
  std::int64_t StartTimeMs = 0;
  // Written only when set, so records without links keep their bytes.
  json::List<Link> Links;

  bool operator==(const SessionData&) const = default;
};

struct CreateSessionRequest {
  std::string SessionKey;
  std::string ChannelID;
  std::string RootID;
  std::string AgentID;
  json::List<Link> Links;
};

struct UpdateSessionRequest {
  std::string Status;
  json::List<std::string> Lines;
  std::int64_t ElapsedMs = 0;
  std::int64_t TokenCount = 0;
  json::List<SessionData> Children;
  std::int64_t StartTimeMs = 0;
  // Absent: the stored links stay.
  json::List<Link> Links;
};

inline constexpr std::size_t kMaxLinks = 5;
inline constexpr std::size_t kMaxLinkLabel = 80;  // characters
inline constexpr std::size_t kMaxLinkURL = 2048;  // bytes

// Why `links` cannot be stored, or std::nullopt when it can: at most kMaxLinks, each an http or
// https URL and a label of at most kMaxLinkLabel characters.
std::optional<Error> validateLinks(const json::List<Link>& links);

inline constexpr std::string_view kSessionKeyPrefix = "pb_session_";
// The index of sessions that may be active; outside the session prefix, so no walk over the
// session records ever reads it as one. Its head (ActiveIndex) is what every change rewrites; a
// large index keeps most keys in a base (IndexBase) written once under a key of its own, named
// "pb_active_index_base_<generation>_<writer>".
inline constexpr std::string_view kActiveIndexKey = "pb_active_index";
// Which process waits for its turn to write the index, by its writer name. A process writing on
// its own last write never reads before it writes, so while it keeps writing another one that
// must read first would never land: that one names itself here, and the writer looks every
// kIndexTurnWrites writes and lets it land. It expires, so a process that died holds no turn.
inline constexpr std::string_view kIndexTurnKey = "pb_active_index_turn";
inline constexpr std::int64_t kIndexTurnSeconds = 2;
inline constexpr int kIndexTurnWrites = 8;
// Writes of one batch undone by another process before it asks for its turn.
inline constexpr int kIndexTurnConflicts = 2;
// How long a writer waits for the process whose turn it is to land its write.
inline constexpr std::chrono::milliseconds kIndexTurnWait{50};
// The index as earlier versions kept it, every key in one value: read when the store is merged
// into the index, and left for processes of those versions that still share the store.
inline constexpr std::string_view kLegacyIndexKey = "pb_index_active";
// Keys the head names beside its base before they all move into a new base: a change costs a
// write of at most this many keys, and a new base of every key comes once per this many changes.
inline constexpr std::size_t kMaxIndexDelta = 32;
// Tries of one compare-and-set loop before it gives up: each retry follows a write by another
// request, so running out means the store is being rewritten faster than it can be read.
inline constexpr int kMaxAttempts = 32;
// How long an indexed key may go without its record before it is taken for the remains of a
// create that failed or died, not one under way (which writes its record within moments).
inline constexpr std::int64_t kOrphanMs = 60000;
// Listings of a full walk before it settles for what they saw together: it lists again until two
// listings agree, which on a store that keeps changing may never happen.
inline constexpr int kMaxWalks = 8;
// Active records whose copy a process keeps, so an update need not read what it wrote last.
inline constexpr std::size_t kKeptRecords = 4096;
// How long the index as this process last read or wrote it answers whether a key is in it
// without a read: a key lost by another process's fault heals within this long of updates.
inline constexpr std::int64_t kIndexFreshMs = 1000;

// A record as read, with where and as which bytes it was stored: a write made on condition of
// those bytes lands only if nobody changed the record in between.
struct StoredSession {
  std::string key;  // the key-value store's key
  std::string text;
  SessionData data;
  bool kept = false;  // this process's copy of what it last read or wrote, not read now
};

// The head of the index: the store keys ("pb_session_...") of the sessions that may be active,
// as the keys of the base it names without those Gone, and with Keys; each list in byte order.
// Generation changes with every write, so that a write made on condition of one reading fails
// after any other write, even one that left the keys as they were.
struct ActiveIndex {
  std::int64_t Generation = 0;
  std::string Base;  // the base's key; empty: none, Keys are all there are
  json::List<std::string> Keys;
  json::List<std::string> Gone;
};

// Keys of the index, written once and never changed.
struct IndexBase {
  json::List<std::string> Keys;
};

// "pb_session_" followed by the session key escaped as a URL path segment, byte by byte.
std::string encodeKey(std::string_view sessionKey);

// Whether the key of `sessionKey` is short enough for the host to store. A key that is not can
// never have been stored, so nothing needs to be asked of the host about it.
bool keyFits(std::string_view sessionKey);

// Whether a "/"-separated part of `sessionKey` is "." or "..": a URL with such a key in its path
// is cut short by every browser and redirected by Mattermost's router, escaped or not, so the
// session could never be updated or finished.
bool hasDotSegment(std::string_view sessionKey);

// The only code that touches the key-value store. Holds no state besides the host handle, the
// changes of the index under way and a copy of the index checked against the stored one, so one
// store may serve any number of overlapping calls, from this process and from others that share
// the key-value store.
//
// Besides the records it keeps the active index (kActiveIndexKey), so that a listing reads the
// sessions that may be active rather than every record ever stored. The rules that keep it whole:
// a key joins the index before its record is written active, and again after (IndexSession); it
// leaves only after its record was removed or written with another status, and only if the
// record read after the index is still not active (UnindexSession). Every change of the index is
// a compare-and-set of the whole value, so two writers never lose each other's keys.
class Store {
 public:
  explicit Store(host::API* hostAPI);

  // Stores `s` under the key of `sessionKey` (not of s.SessionKey).
  [[nodiscard]] std::optional<Error> SaveSession(std::string_view sessionKey,
                                                 const SessionData& s) const;
  // The stored record, or std::nullopt when nothing is stored under the key.
  [[nodiscard]] std::expected<std::optional<SessionData>, Error> GetSession(
      std::string_view sessionKey) const;
  // The same, with the bytes it was read from.
  [[nodiscard]] std::expected<std::optional<StoredSession>, Error> ReadSession(
      std::string_view sessionKey) const;
  // The active record as this process last read or wrote it, when it keeps a copy; else read
  // as ReadSession does. A write on condition of the copy fails, as on a fresh read, when
  // another writer changed the record since; the key is then read afresh from then on.
  [[nodiscard]] std::expected<std::optional<StoredSession>, Error> ReadSessionToChange(
      std::string_view sessionKey) const;
  [[nodiscard]] std::optional<Error> DeleteSession(std::string_view sessionKey) const;
  // Writes `s` in place of the record read as `was`; false, changing nothing, when that record
  // was changed or removed meanwhile. Errors read "kv set: ...".
  [[nodiscard]] std::expected<bool, Error> ReplaceSession(const StoredSession& was,
                                                          const SessionData& s) const;
  // Removes the record read as `was`; false when it was changed or removed meanwhile. Errors
  // read "kv delete: ...".
  [[nodiscard]] std::expected<bool, Error> RemoveSession(const StoredSession& was) const;

  // Every stored record whose status is exactly "active", in key order, once each; absent when
  // none. Reads the indexed records only; a missing or unreadable index is rebuilt first by a full
  // walk, and an index that cannot be read at all leaves the answer to a full walk.
  [[nodiscard]] std::expected<json::List<SessionData>, Error> ListActiveSessions() const;
  // The same records with their bytes, for changes made on condition of them.
  [[nodiscard]] std::expected<std::vector<StoredSession>, Error> ActiveRecords() const;
  // The full walk over every stored key: every record whose status is exactly "active", in
  // listing order and once each; absent when none. Keys are listed until two listings agree (at
  // most kMaxWalks times), so a key stored throughout is not missed when others come and go.
  [[nodiscard]] std::expected<json::List<SessionData>, Error> WalkActiveSessions() const;

  // Takes into the index every active record a full walk finds, and takes out each indexed key
  // whose record, read again, is stored and not active; every other indexed key stays. Writes
  // nothing when that changes nothing.
  [[nodiscard]] std::optional<Error> MergeIndex() const;
  // Puts the session's key in the index (again, if it is there already).
  [[nodiscard]] std::optional<Error> IndexSession(std::string_view sessionKey) const;
  // The same without waiting for it when a write of the index is under way: the change goes
  // with a later write of this process, which logs a failure. With none under way, it is made
  // before this returns.
  void QueueIndexSession(std::string_view sessionKey) const;
  // Puts the session's key in the index when it is not there. The index as this process read or
  // wrote it within kIndexFreshMs answers; else it is read, and written only when the key is
  // missing. For a record that was active before its latest write and still is: the write that
  // made it active indexed it, so this only heals a key lost since.
  [[nodiscard]] std::optional<Error> EnsureIndexed(std::string_view sessionKey) const;
  // The index as this process last saw it, taken before a record is removed.
  struct IndexMark {
    std::shared_ptr<const void> view;
  };
  [[nodiscard]] IndexMark Mark() const;
  // Takes the session's key out of the index unless its record is active. Given the mark taken
  // before this process removed the record, the record is not read again when the index is
  // still the one marked.
  [[nodiscard]] std::optional<Error> UnindexSession(std::string_view sessionKey,
                                                    const IndexMark& removedUnder = {}) const;
  // UnindexSession without waiting for it when a write of the index is under way, as
  // QueueIndexSession; a failure leaves the key, which costs listings a read.
  void QueueUnindexSession(std::string_view sessionKey, const IndexMark& removedUnder = {}) const;
  // The same for each of `sessionKeys`, in one write of the index; the first error, if any.
  [[nodiscard]] std::optional<Error> UnindexSessions(
      const std::vector<std::string>& sessionKeys) const;
  // Puts the session's key in the index only while fewer than `limit` indexed sessions are
  // active (a key whose record is not written yet counts: its create is under way). False when
  // the limit is reached.
  [[nodiscard]] std::expected<bool, Error> JoinActive(std::string_view sessionKey,
                                                      std::int64_t limit) const;

  static constexpr int kPageSize = 100;

 private:
  // The index as read: its head's text, on condition of which it is written, and its keys as
  // the base's (shared by every reading of that base) without `gone`, and with `added`.
  struct IndexRead {
    std::optional<std::string> text;  // absent: not stored
    bool readable = false;            // false: not stored, or not readable
    ActiveIndex head;                 // Keys and Gone moved to `added` and `gone`
    std::shared_ptr<const std::vector<std::string>> base = noKeys();
    std::vector<std::string> added;  // none of them in the base
    std::vector<std::string> gone;   // each of them in the base
    bool repaired = false;           // it named a key twice, or out of order
    // The run of this process's own writes it belongs to (0: none), each made on condition of
    // the one before, and its place in that run.
    std::uint64_t run = 0;
    std::uint64_t step = 0;

    bool has(std::string_view key) const;
    std::size_t size() const { return base->size() + added.size() - gone.size(); }
    // Every key, in byte order.
    std::vector<std::string> keys() const;
    static std::shared_ptr<const std::vector<std::string>> noKeys() {
      static const auto none = std::make_shared<const std::vector<std::string>>();
      return none;
    }
  };
  [[nodiscard]] std::expected<IndexRead, Error> readIndex() const;
  // The keys of the base stored under `key`; null when it is not readable, and `*missing` when
  // nothing is stored there.
  [[nodiscard]] std::expected<std::shared_ptr<const std::vector<std::string>>, Error> readBase(
      const std::string& key, bool* missing) const;
  // The index whose head is `text`, its base read (or remembered); std::nullopt when the base is
  // gone and `retry`: the head changed meanwhile, and is to be read again.
  [[nodiscard]] std::expected<std::optional<IndexRead>, Error> resolveIndex(std::string text,
                                                                            bool retry) const;
  // The head alone; its lists are put in order by settle() once the base is known.
  static IndexRead parseIndex(std::string text);
  // Puts the lists of `r` in order, each key once, and the head's keys apart from the base's.
  static void settle(IndexRead& r);
  // Writes the index `was` with `add` put in and `remove` taken out (with the generation after
  // that of `was`) in place of `was`; when it lands, `*wrote` (if given) is the index as now
  // stored.
  [[nodiscard]] std::expected<bool, Error> writeIndex(const IndexRead& was,
                                                      const std::vector<std::string_view>& add,
                                                      const std::vector<std::string_view>& remove,
                                                      IndexRead* wrote = nullptr) const;
  // The same, to hold exactly `keys` (in byte order, once each).
  [[nodiscard]] std::expected<bool, Error> writeIndexKeys(
      const IndexRead& was, const std::vector<std::string>& keys) const;
  // A full walk, and the index written from it in place of `was` when nobody changed it
  // meanwhile (`*written`: true when it was, false on a conflict, or the write's error). The
  // walk's records are the answer either way.
  [[nodiscard]] std::expected<std::vector<StoredSession>, Error> rebuild(
      const IndexRead& was, std::expected<bool, Error>* written = nullptr) const;
  // rebuild() for callers that go on only once the index is written (or was written by
  // another): an error when the walk or the write failed.
  [[nodiscard]] std::optional<Error> rebuildOrFail(const IndexRead& was) const;
  [[nodiscard]] std::expected<std::vector<StoredSession>, Error> walk() const;
  // The value under `key` read as a record; std::nullopt when absent, unreadable or failing.
  std::optional<StoredSession> readListed(std::string key) const;

  // The copies ReadSessionToChange answers from: of active records only, at most
  // kKeptRecords.
  class Copies;
  static std::shared_ptr<Copies> newCopies();
  [[nodiscard]] std::expected<std::optional<StoredSession>, Error> readStored(
      std::string key) const;

  struct IndexChange;
  struct IndexQueue;
  // Makes `c` with whatever other changes are queued, in one write of the index.
  [[nodiscard]] std::expected<bool, Error> change(IndexChange& c) const;
  // Makes all of `cs` in one batch; each change's result is left in it.
  void changeAll(std::span<IndexChange> cs) const;
  void post(IndexChange c) const;
  void applyChanges(std::span<IndexChange* const> batch) const;
  void writeChanges(std::span<IndexChange* const> batch) const;
  // When another process asked for its turn to write the index, waits until it wrote (the index
  // is no longer `mine`) or for kIndexTurnWait; whether it did wait, so the index is to be read.
  bool giveTurn(const IndexRead& mine) const;
  // Takes back this process's ask for its turn, once its batch ended however it did.
  void withdrawTurn() const;

  host::API* api;
  // This process's changes of the index waiting to be written, and the last index text an
  // update's check read with its keys: the only state a store keeps, and neither is trusted
  // without the store's current text.
  std::shared_ptr<IndexQueue> queue;
  std::shared_ptr<Copies> copies;
};

std::shared_ptr<Store> NewStore(host::API* api);

}  // namespace pulseboard

template <>
struct json::Record<pulseboard::Link> {
  using T = pulseboard::Link;
  static constexpr std::string_view name = "Link";
  static constexpr auto fields =
      std::tuple{json::field("label", &T::Label), json::field("url", &T::URL)};
};

template <>
struct json::Record<pulseboard::SessionData> {
  using T = pulseboard::SessionData;
  static constexpr std::string_view name = "SessionData";
  static constexpr auto fields = std::tuple{json::field("session_key", &T::SessionKey),
                                            json::field("post_id", &T::PostID),
                                            json::field("channel_id", &T::ChannelID),
                                            json::field("root_id", &T::RootID, json::omitempty),
                                            json::field("agent_id", &T::AgentID),
                                            json::field("status", &T::Status),
                                            json::field("lines", &T::Lines),
                                            json::field("elapsed_ms", &T::ElapsedMs),
                                            json::field("token_count", &T::TokenCount),
                                            json::field("children", &T::Children, json::omitempty),
                                            json::field("start_time_ms", &T::StartTimeMs),
                                            json::field("links", &T::Links, json::omitempty)};
};

template <>
struct json::Record<pulseboard::ActiveIndex> {
  using T = pulseboard::ActiveIndex;
  static constexpr std::string_view name = "ActiveIndex";
  static constexpr auto fields = std::tuple{
      json::field("generation", &T::Generation), json::field("base", &T::Base, json::omitempty),
      json::field("keys", &T::Keys), json::field("gone", &T::Gone, json::omitempty)};
};

template <>
struct json::Record<pulseboard::IndexBase> {
  using T = pulseboard::IndexBase;
  static constexpr std::string_view name = "IndexBase";
  static constexpr auto fields = std::tuple{json::field("keys", &T::Keys)};
};

template <>
struct json::Record<pulseboard::CreateSessionRequest> {
  using T = pulseboard::CreateSessionRequest;
  static constexpr std::string_view name = "CreateSessionRequest";
  static constexpr auto fields = std::tuple{
      json::field("session_key", &T::SessionKey), json::field("channel_id", &T::ChannelID),
      json::field("root_id", &T::RootID, json::omitempty), json::field("agent_id", &T::AgentID),
      json::field("links", &T::Links, json::omitempty)};
};

template <>
struct json::Record<pulseboard::UpdateSessionRequest> {
  using T = pulseboard::UpdateSessionRequest;
  static constexpr std::string_view name = "UpdateSessionRequest";
  static constexpr auto fields = std::tuple{json::field("status", &T::Status),
                                            json::field("lines", &T::Lines),
                                            json::field("elapsed_ms", &T::ElapsedMs),
                                            json::field("token_count", &T::TokenCount),
                                            json::field("children", &T::Children, json::omitempty),
                                            json::field("start_time_ms", &T::StartTimeMs),
                                            json::field("links", &T::Links, json::omitempty)};
};
