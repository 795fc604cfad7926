// The active index: its head and base, the queue that writes this process's changes of it
// together, and the count against the limit.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include "base/group_commit.h"
#include "base/thread_annotations.h"
#include "plugin/server/store.h"

namespace pulseboard {

// One request's change of the index, queued with those of the requests beside it.
struct Store::IndexChange {
  enum class Kind { Join, Index, Ensure, Unindex };
  Kind kind = Kind::Unindex;
  std::string key;
  std::int64_t limit = 0;  // Join only
  // Unindex only: the index as this process saw it before the record was removed, if it was.
  std::shared_ptr<const void> removedUnder = nullptr;
  std::expected<bool, Error> result{false};  // Join: whether it joined; the others: true
  bool posted = false;                       // nobody waits for the result
};

struct Store::IndexQueue {
  // Whoever finds no write under way takes every change queued meanwhile and writes them in one
  // compare-and-set, so this process's requests never undo one another's writes and many
  // changes cost one write. Changes queued together land in one batch.
  base::GroupCommit<IndexChange> commits;
  // Indexed keys that had no record when a join last read them all, and since when. Only the
  // batch's leader, one at a time, reads or writes it.
  std::map<std::string, std::int64_t, std::less<>> recordless;
  // The index as this process last read or wrote it: the base of the leader's next write, which
  // lands only if nobody wrote the index since, and is read again when somebody did. Only the
  // batch's leader, one at a time, reads or writes it.
  std::shared_ptr<const IndexRead> last;
  // The same for EnsureIndexed, with when it was current; shared with `last`, never copied.
  base::Mutex seenMu;
  std::shared_ptr<const IndexRead> seen GUARDED_BY(seenMu);
  std::int64_t seenAt GUARDED_BY(seenMu) = 0;

  // A name of this process's own for the bases it writes, so that no two writers' bases share
  // a key.
  std::string id;
  // The base read or written last, by name.
  base::Mutex baseMu;
  std::string baseKey GUARDED_BY(baseMu);
  std::shared_ptr<const std::vector<std::string>> base GUARDED_BY(baseMu);

  // The run `last` belongs to, and at which step of it a write of this process last put each
  // key in: every write of the index since an earlier step of the run was this process's own.
  // Only the batch's leader, one at a time, reads or writes them.
  std::uint64_t runs = 0;  // runs begun
  std::uint64_t run = 0;
  std::map<std::string, std::uint64_t, std::less<>> putAt;

  // Writes landed since this process last looked whose turn it is, and whether it asked for its
  // own. Only the batch's leader touches them.
  int sinceTurn = 0;
  bool asked = false;

  void remember(std::shared_ptr<const IndexRead> r, std::int64_t now) {
    last = r;
    base::MutexLock lock(seenMu);
    seen = std::move(r);
    seenAt = now;
  }
};

bool Store::IndexRead::has(std::string_view k) const {
  if (std::ranges::binary_search(added, k, std::less<>{})) return true;
  return std::ranges::binary_search(*base, k, std::less<>{}) &&
         !std::ranges::binary_search(gone, k, std::less<>{});
}

std::vector<std::string> Store::IndexRead::keys() const {
  std::vector<std::string> kept;
  kept.reserve(base->size() - gone.size());
  std::ranges::set_difference(*base, gone, std::back_inserter(kept));
  std::vector<std::string> out;
  out.reserve(kept.size() + added.size());
  std::ranges::set_union(kept, added, std::back_inserter(out));
  return out;
}

namespace {

// Keys a run of this process's own index writes notes before it begins again.
constexpr std::size_t kRunKeys = 1024;

// Inserts `key` into the sorted `keys`; false when it was there.
bool insertSorted(std::vector<std::string>& keys, std::string_view key) {
  auto at = std::ranges::lower_bound(keys, key);
  if (at != keys.end() && *at == key) return false;
  keys.emplace(at, key);
  return true;
}

Error tooManyConflicts(std::string_view what) {
  return Error{std::string(what) + ": gave up after " + std::to_string(kMaxAttempts) +
               " tries, each undone by another writer"};
}

// Sorted and once each; whether anything had to be put right.
bool normalise(std::vector<std::string>& keys) {
  if (!std::ranges::is_sorted(keys)) std::ranges::sort(keys);
  auto [first, last] = std::ranges::unique(keys);
  const bool repaired = first != last;
  keys.erase(first, last);
  return repaired;
}

}  // namespace

// The part of the index kept under its base key, read once per base: a base is written once
// under a name of its own and never changed, so the text need not be read again.
std::expected<std::shared_ptr<const std::vector<std::string>>, Error> Store::readBase(
    const std::string& key, bool* missing) const {
  *missing = false;
  {
    base::MutexLock lock(queue->baseMu);
    if (queue->baseKey == key && queue->base) return queue->base;
  }
  auto value = api->KVGet(key);
  if (!value) return std::unexpected(Error{"kv get: " + value.error().Error()});
  if (!*value) {
    *missing = true;
    return nullptr;
  }
  IndexBase b;
  if (json::Unmarshal(**value, b)) return nullptr;
  std::vector<std::string> keys = b.Keys.value_or(std::vector<std::string>{});
  normalise(keys);
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(keys));
  base::MutexLock lock(queue->baseMu);
  queue->baseKey = key;
  queue->base = shared;
  return shared;
}

std::expected<Store::IndexRead, Error> Store::readIndex() const {
  // A base named by the head is gone only when a newer head replaced it meanwhile: the head is
  // read again then.
  std::string before;
  for (int attempt = 0;; ++attempt) {
    auto value = api->KVGet(kActiveIndexKey);
    if (!value) return std::unexpected(Error{"kv get: " + value.error().Error()});
    if (!*value) return IndexRead{};
    // The same head twice without its base: the base is lost, not replaced.
    const bool retry = attempt + 1 < kMaxAttempts && (attempt == 0 || **value != before);
    if (retry) before = **value;
    auto r = resolveIndex(std::move(**value), retry);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return std::move(**r);
  }
}

std::expected<std::optional<Store::IndexRead>, Error> Store::resolveIndex(std::string text,
                                                                          bool retry) const {
  IndexRead r = parseIndex(std::move(text));
  if (r.readable && !r.head.Base.empty()) {
    bool missing = false;
    auto base = readBase(r.head.Base, &missing);
    if (!base) return std::unexpected(std::move(base.error()));
    if (missing && retry) return std::nullopt;
    if (*base) {
      r.base = std::move(*base);
    } else {
      // No base to read: the index is taken as unreadable, and rebuilt.
      r.readable = false;
    }
  }
  if (r.readable) settle(r);
  return std::optional<IndexRead>{std::move(r)};
}

Store::IndexRead Store::parseIndex(std::string text) {
  IndexRead r;
  r.text = std::move(text);
  if (json::Unmarshal(*r.text, r.head)) return r;
  r.readable = true;
  r.added = r.head.Keys.value_or(std::vector<std::string>{});
  r.gone = r.head.Gone.value_or(std::vector<std::string>{});
  r.head.Keys.reset();
  r.head.Gone.reset();
  return r;
}

void Store::settle(IndexRead& r) {
  // Written sorted and once each by this code; put right here so a damaged order cannot break
  // the lookups and a key named twice counts once. The next write stores it put right.
  r.repaired = normalise(r.added) || r.repaired;
  r.repaired = normalise(r.gone) || r.repaired;
  const auto inBase = [&](const std::string& k) { return std::ranges::binary_search(*r.base, k); };
  r.repaired = std::erase_if(r.added, inBase) > 0 || r.repaired;
  r.repaired =
      std::erase_if(r.gone, [&](const std::string& k) { return !inBase(k); }) > 0 || r.repaired;
}

std::expected<bool, Error> Store::writeIndex(const IndexRead& was,
                                             const std::vector<std::string_view>& add,
                                             const std::vector<std::string_view>& remove,
                                             IndexRead* wrote) const {
  IndexRead next;
  next.readable = true;
  next.head.Generation = (was.readable ? was.head.Generation : 0) + 1;
  if (was.readable) {
    next.head.Base = was.head.Base;
    next.base = was.base;
    next.added = was.added;
    next.gone = was.gone;
  }
  const auto inBase = [&](std::string_view k) {
    return std::ranges::binary_search(*next.base, k, std::less<>{});
  };
  for (std::string_view k : add) {
    if (inBase(k)) {
      auto at = std::ranges::lower_bound(next.gone, k, std::less<>{});
      if (at != next.gone.end() && *at == k) next.gone.erase(at);
    } else {
      insertSorted(next.added, k);
    }
  }
  for (std::string_view k : remove) {
    auto at = std::ranges::lower_bound(next.added, k, std::less<>{});
    if (at != next.added.end() && *at == k) {
      next.added.erase(at);
    } else if (inBase(k)) {
      insertSorted(next.gone, k);
    }
  }
  // The head is what every change rewrites, so it carries only what changed since the base;
  // once that is more than kMaxIndexDelta keys, every key moves into a new base, written once.
  std::string newBase;
  if (next.added.size() + next.gone.size() > kMaxIndexDelta) {
    auto keys = std::make_shared<const std::vector<std::string>>(next.keys());
    newBase = std::string(kActiveIndexKey) + "_base_" + std::to_string(next.head.Generation) + "_" +
              queue->id;
    IndexBase b;
    b.Keys = *keys;
    if (auto err = api->KVSet(newBase, json::Marshal(b))) {
      return std::unexpected(Error{"kv set: " + err->Error()});
    }
    next.head.Base = newBase;
    next.base = std::move(keys);
    next.added.clear();
    next.gone.clear();
  }
  ActiveIndex head = next.head;
  head.Keys = next.added;
  if (!next.gone.empty()) head.Gone = next.gone;
  std::string text = json::Marshal(head);
  std::optional<std::string_view> old;
  if (was.text) old = *was.text;
  auto done = api->KVCompareAndSet(kActiveIndexKey, old, text);
  if (!done || !*done) {
    // Nobody can have read a base that no head names.
    if (!newBase.empty()) (void)api->KVDelete(newBase);
    if (!done) return std::unexpected(Error{"kv set: " + done.error().Error()});
    return false;
  }
  if (!newBase.empty()) {
    {
      base::MutexLock lock(queue->baseMu);
      queue->baseKey = newBase;
      queue->base = next.base;
    }
    // The base before: a reader that still finds the head that named it reads the head again.
    if (was.readable && !was.head.Base.empty()) (void)api->KVDelete(was.head.Base);
  }
  if (wrote != nullptr) {
    next.text = std::move(text);
    *wrote = std::move(next);
  }
  return true;
}

std::expected<bool, Error> Store::writeIndexKeys(const IndexRead& was,
                                                 const std::vector<std::string>& keys) const {
  const std::vector<std::string> none;
  const std::vector<std::string> current = was.readable ? was.keys() : none;
  std::vector<std::string_view> add;
  std::vector<std::string_view> remove;
  std::ranges::set_difference(keys, current, std::back_inserter(add));
  std::ranges::set_difference(current, keys, std::back_inserter(remove));
  return writeIndex(was, add, remove);
}

std::expected<std::vector<StoredSession>, Error> Store::rebuild(
    const IndexRead& was, std::expected<bool, Error>* written) const {
  if (written != nullptr) *written = false;
  auto records = walk();
  if (!records) return records;
  std::vector<std::string> keys;
  keys.reserve(records->size());
  for (const StoredSession& s : *records) keys.push_back(s.key);
  normalise(keys);
  // A failed write leaves the index to the next reader; the walk still answers this one.
  IndexRead none;
  none.text = was.text;
  auto done = writeIndexKeys(none, keys);
  if (written != nullptr) *written = std::move(done);
  return records;
}

std::optional<Error> Store::rebuildOrFail(const IndexRead& was) const {
  std::expected<bool, Error> written = false;
  auto records = rebuild(was, &written);
  if (!records) return std::move(records.error());
  if (!written) return std::move(written.error());
  return std::nullopt;
}

std::optional<Error> Store::MergeIndex() const {
  auto records = walk();
  if (!records) return std::move(records.error());
  std::vector<std::string> walked;
  walked.reserve(records->size());
  for (const StoredSession& r : *records) walked.push_back(r.key);
  std::ranges::sort(walked);
  // The stored index is never replaced by what the walk saw: other processes keep changing it
  // meanwhile, and a walk may miss keys. What the walk found joins it; an indexed key leaves only
  // when its record, read after the index, is there and not active. A key without a record stays:
  // its create is under way, and counts against the limit until it is done.
  // Keys of the index an earlier version kept: their sessions join as any walked one would.
  {
    auto legacy = api->KVGet(kLegacyIndexKey);
    ActiveIndex old;
    if (legacy && *legacy && !json::Unmarshal(**legacy, old) && old.Keys) {
      std::vector<std::string> more;
      for (std::string& k : *old.Keys)
        if (k.starts_with(kSessionKeyPrefix)) more.push_back(std::move(k));
      normalise(more);
      std::vector<std::string> both;
      std::ranges::set_union(walked, more, std::back_inserter(both));
      walked = std::move(both);
    }
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto was = readIndex();
    if (!was) return std::move(was.error());
    const std::vector<std::string> indexed =
        was->readable ? was->keys() : std::vector<std::string>{};
    std::vector<std::string> candidates;
    std::ranges::set_union(indexed, walked, std::back_inserter(candidates));
    const auto values = api->KVGetMany(candidates);
    std::vector<std::string> next;
    for (std::size_t i = 0; i < candidates.size() && i < values.size(); ++i) {
      const std::string& k = candidates[i];
      const auto& v = values[i];
      bool keep = true;  // a record that cannot be read is not known to be inactive
      if (v && !*v) {
        keep = std::ranges::binary_search(indexed, k);
      } else if (v) {
        SessionData s;
        keep = !json::Unmarshal(**v, s) && s.Status == "active";
      }
      if (keep) next.push_back(k);
    }
    if (was->readable && !was->repaired && next == indexed) return std::nullopt;
    auto done = writeIndexKeys(*was, next);
    if (!done) return std::move(done.error());
    if (*done) return std::nullopt;
  }
  return tooManyConflicts("merge index");
}

std::expected<std::vector<StoredSession>, Error> Store::ActiveRecords() const {
  auto was = readIndex();
  // An index that cannot be read is no reason to give no answer: the walk still has one.
  if (!was) return walk();
  if (!was->readable) return rebuild(*was);
  const std::vector<std::string> keys = was->keys();
  auto values = api->KVGetMany(keys);
  std::vector<StoredSession> out;
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) {
    // Each indexed record is checked again: the index names sessions that may be active. One
    // that cannot be read is skipped, as in a walk.
    auto& value = values[i];
    if (!value || !*value) continue;
    StoredSession s{keys[i], std::move(**value), {}};
    if (!json::Unmarshal(s.text, s.data) && s.data.Status == "active") out.push_back(std::move(s));
  }
  return out;
}

Store::Store(host::API* hostAPI)
    : api(hostAPI), queue(std::make_shared<IndexQueue>()), copies(newCopies()) {
  std::random_device rd;
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::uint32_t word = rd(), n = 0; n < 8; ++n, word >>= 4) queue->id += kDigits[word & 0xF];
}

std::expected<bool, Error> Store::change(IndexChange& c) const {
  changeAll(std::span<IndexChange>(&c, 1));
  return std::move(c.result);
}

void Store::changeAll(std::span<IndexChange> cs) const {
  // The queue is never closed, so it always takes the changes.
  (void)queue->commits.Submit(
      cs, [this](std::span<IndexChange* const> batch) noexcept { applyChanges(batch); });
}

void Store::post(IndexChange c) const {
  c.posted = true;
  // The queue is never closed, so it always takes the change.
  (void)queue->commits.Post(
      std::move(c), [this](std::span<IndexChange* const> batch) noexcept { applyChanges(batch); });
}

void Store::applyChanges(std::span<IndexChange* const> batch) const {
  writeChanges(batch);
  for (const IndexChange* c : batch)
    if (c->posted && c->kind == IndexChange::Kind::Index && !c->result)
      api->LogWarn("Failed to index session", {"error", c->result.error().text});
}

void Store::writeChanges(std::span<IndexChange* const> batch) const {
  using Kind = IndexChange::Kind;
  auto all = [&](const std::expected<bool, Error>& r) {
    for (IndexChange* c : batch) c->result = r;
  };
  // However the batch ends (written, nothing to write, refused, failed), an ask for the turn
  // made on the way is taken back: left to expire, it would hold the other writers back.
  struct Withdraw {
    const Store& store;
    ~Withdraw() { store.withdrawTurn(); }
  } withdraw{*this};
  // The index this process saw last is the base: when nobody wrote it since, the write lands
  // without a read first; when somebody did, it fails, and the index is read once.
  std::shared_ptr<const IndexRead> was = queue->last;
  bool fresh = false;  // read by this batch, not remembered from an earlier one
  if (was && queue->sinceTurn >= kIndexTurnWrites) {
    queue->sinceTurn = 0;
    if (giveTurn(*was)) was.reset();
  }
  int conflicts = 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (!was) {
      auto read = readIndex();
      if (!read) return all(std::unexpected(std::move(read.error())));
      read->run = ++queue->runs;
      was = std::make_shared<const IndexRead>(std::move(*read));
      fresh = true;
    }
    if (!was->readable) {
      if (auto err = rebuildOrFail(*was)) {
        all(std::unexpected(*err));
        // A store that cannot be walked must not stop agents: the create goes on uncounted, and
        // with no index every listing walks the whole store, so its session is still seen.
        for (IndexChange* c : batch)
          if (c->kind == Kind::Join) c->result = true;
        return;
      }
      was.reset();
      continue;
    }
    auto indexed = [&](std::string_view k) { return was->has(k); };
    // Whether a record removed under `mark` is as good as removed under `was`: `was` is `mark`,
    // or every write of the index in between was one of this process's and none put `key` in (a
    // create of the key elsewhere would have written the index too).
    const auto removedAsUnderWas = [&](const IndexRead& mark, std::string_view key) {
      if (&mark == was.get()) return true;
      if (mark.run == 0 || mark.run != was->run || was->run != queue->run) return false;
      auto at = queue->putAt.find(key);
      return at == queue->putAt.end() || at->second <= mark.step;
    };
    std::size_t joining = 0;
    std::int64_t lowestLimit = INT64_MAX;
    std::vector<std::string> check;         // indexed keys that may leave: their records decide
    std::vector<std::string_view> removed;  // indexed keys whose records are known to be gone
    for (IndexChange* c : batch) {
      c->result = true;
      if (c->kind == Kind::Join) {
        ++joining;
        lowestLimit = std::min(lowestLimit, c->limit);
      }
      if (c->kind != Kind::Unindex || !indexed(c->key)) continue;
      // The record was removed under this index, in effect. If the write below lands, nobody
      // else wrote the index since: a create of the same key has not written its record yet
      // (that comes before its second write of the index, which puts the key back), so there is
      // no record to read.
      if (c->removedUnder &&
          removedAsUnderWas(*static_cast<const IndexRead*>(c->removedUnder.get()), c->key)) {
        removed.push_back(c->key);
      } else {
        check.push_back(c->key);
      }
    }
    // Only indexed keys count, so while the index and the joins together stay within every
    // limit, each join fits whatever the records say, and they need not be read.
    const bool joins =
        joining > 0 &&
        (lowestLimit < 0 || was->size() + joining > static_cast<std::uint64_t>(lowestLimit));
    // Every key is read only then, when the count decides.
    const std::vector<std::string> keys = joins ? was->keys() : std::vector<std::string>{};
    // The index was read first, the records now: a writer that made one of them active after
    // the index was read changed the index too, so the write below fails and all is read again.
    std::map<std::string, bool, std::less<>> stays;  // of `check`: whether the record keeps it
    std::int64_t active = 0;
    const auto counts = [](const std::expected<std::optional<std::string>, host::AppError>& v) {
      // A record not written yet counts: its create is under way. A failed read does not, as in
      // a listing.
      if (!v) return false;
      SessionData s;
      return !*v || (!json::Unmarshal(**v, s) && s.Status == "active");
    };
    const auto values = api->KVGetMany(joins ? keys : check);
    // A key whose record has not come for kOrphanMs is no create under way but one that failed
    // or died between its join and its record, and whose undo failed too: it stops counting and
    // leaves the index with this write, or it would hold a place against the limit for good.
    std::vector<std::string_view> orphans;
    if (joins) {
      const std::int64_t now = api->NowMs();
      std::map<std::string, std::int64_t, std::less<>> recordless;
      for (std::size_t i = 0; i < values.size() && i < keys.size(); ++i) {
        if (!values[i] || *values[i]) continue;
        auto seen = queue->recordless.find(keys[i]);
        const std::int64_t since = seen != queue->recordless.end() ? seen->second : now;
        if (now - since >= kOrphanMs) {
          orphans.push_back(keys[i]);
        } else {
          recordless.emplace(keys[i], since);
        }
      }
      queue->recordless = std::move(recordless);
    }
    // A key that leaves with this batch, and that no change of it puts back in, is a session
    // finished or paused: without a record it is no create under way, and holds no place.
    std::set<std::string_view, std::less<>> leaving;
    if (joins) {
      for (const IndexChange* c : batch)
        if (c->kind == Kind::Unindex) leaving.insert(c->key);
      for (const IndexChange* c : batch)
        if (c->kind != Kind::Unindex) leaving.erase(c->key);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::string& k = joins ? keys[i] : check[i];
      const bool live = counts(values[i]) && !std::ranges::binary_search(orphans, k) &&
                        !(values[i] && !*values[i] && leaving.contains(k));
      if (live) ++active;
      if (!values[i]) {
        // Not known to be inactive: it stays, and the request learns why.
        stays[k] = true;
        for (IndexChange* c : batch)
          if (c->kind == Kind::Unindex && c->key == k)
            c->result = std::unexpected(Error{"kv get: " + values[i].error().Error()});
      } else {
        stays[k] = live && *values[i];
      }
    }
    for (std::string_view k : removed) stays.try_emplace(std::string(k), false);
    std::vector<std::string_view> add;
    const auto adds = [&](std::string_view k) {
      if (indexed(k) || std::ranges::find(add, k) != add.end()) return false;
      add.push_back(k);
      return true;
    };
    bool changed = false;
    for (IndexChange* c : batch) {
      if (c->kind == Kind::Join) {
        if (active >= c->limit) {
          c->result = false;
          continue;
        }
        if (adds(c->key)) ++active;
        changed = true;
      } else if (c->kind == Kind::Ensure) {
        // Nothing to tell anyone when the key is there: the write that made its record active
        // indexed it after, which any removal reading an older record ran into.
        if (adds(c->key)) changed = true;
      } else if (c->kind == Kind::Index) {
        adds(c->key);
        // Written even when the key was there: the new generation is what tells a concurrent
        // removal that its reading of the record is out of date.
        changed = true;
      }
    }
    // A key that a change of this batch puts in stays in. The rest leave in one pass, so a
    // batch of many removals (a sweep) costs one walk over the keys.
    std::set<std::string_view, std::less<>> putIn;
    for (IndexChange* c : batch)
      if (c->kind != Kind::Unindex) putIn.insert(c->key);
    std::vector<std::string_view> drop;
    for (IndexChange* c : batch) {
      if (c->kind != Kind::Unindex) continue;
      auto it = stays.find(c->key);
      if (it == stays.end() || it->second || putIn.contains(c->key)) continue;
      drop.push_back(c->key);
    }
    for (std::string_view k : orphans)
      if (!putIn.contains(k)) drop.push_back(k);
    if (!drop.empty()) changed = true;
    const bool refused = std::ranges::any_of(
        batch, [](const IndexChange* c) { return c->kind == Kind::Join && c->result == false; });
    if ((!changed && !was->repaired) || refused) {
      // A decision to write nothing, or to refuse, stands only on the index as stored now.
      if (!fresh) {
        was.reset();
        continue;
      }
      if (!changed && !was->repaired) {
        queue->remember(std::move(was), api->NowMs());
        return;
      }
    }
    auto wrote = std::make_shared<IndexRead>();
    auto done = writeIndex(*was, add, drop, wrote.get());
    if (!done) return all(std::unexpected(std::move(done.error())));
    if (*done) {
      // The run goes on from `was`. One that noted many keys begins again, so the notes stay
      // few: no mark taken before then passes for one of the new run.
      if (was->run == 0 || queue->putAt.size() >= kRunKeys) {
        queue->run = ++queue->runs;
        queue->putAt.clear();
        wrote->step = 0;
      } else {
        if (was->run != queue->run) {
          queue->run = was->run;
          queue->putAt.clear();
        }
        wrote->step = was->step + 1;
      }
      wrote->run = queue->run;
      for (const IndexChange* c : batch)
        if (c->kind != Kind::Unindex) queue->putAt[c->key] = wrote->step;
      queue->remember(std::move(wrote), api->NowMs());
      ++queue->sinceTurn;
      return;
    }
    // Somebody wrote it meanwhile: read what they wrote. One that keeps writing on its own last
    // write lands ahead of every read and write here, so after a few such misses this process
    // asks for its turn.
    if (++conflicts >= kIndexTurnConflicts && !queue->asked)
      queue->asked = !api->KVSetWithExpiry(kIndexTurnKey, queue->id, kIndexTurnSeconds);
    was.reset();
  }
  for (IndexChange* c : batch) {
    c->result = std::unexpected(tooManyConflicts(c->kind == IndexChange::Kind::Join ? "join index"
                                                 : c->kind == IndexChange::Kind::Unindex
                                                     ? "unindex session"
                                                     : "index session"));
  }
}

bool Store::giveTurn(const IndexRead& mine) const {
  auto turn = api->KVGet(kIndexTurnKey);
  if (!turn || !*turn || **turn == queue->id) return false;
  if (!mine.text) return true;
  // Another process waits: this one holds back until the index is no longer its own last write,
  // or for a while, in case the other one gave up or died.
  const auto until = std::chrono::steady_clock::now() + kIndexTurnWait;
  while (std::chrono::steady_clock::now() < until) {
    auto head = api->KVGet(kActiveIndexKey);
    if (!head || !*head || **head != *mine.text) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void Store::withdrawTurn() const {
  if (!queue->asked) return;
  queue->asked = false;
  // Only this process's own ask: another may have asked since this one expired.
  (void)api->KVCompareAndDelete(kIndexTurnKey, queue->id);
}

std::optional<Error> Store::IndexSession(std::string_view sessionKey) const {
  IndexChange c{IndexChange::Kind::Index, encodeKey(sessionKey)};
  auto r = change(c);
  if (!r) return std::move(r.error());
  return std::nullopt;
}

void Store::QueueIndexSession(std::string_view sessionKey) const {
  post(IndexChange{IndexChange::Kind::Index, encodeKey(sessionKey)});
}

std::optional<Error> Store::EnsureIndexed(std::string_view sessionKey) const {
  std::string key = encodeKey(sessionKey);
  const auto holds = [&](const std::shared_ptr<const IndexRead>& r) {
    return r && r->readable && !r->repaired && r->has(key);
  };
  // Every update of an active session asks, and the index changes far less often than it is
  // asked: what this process read or wrote within kIndexFreshMs answers without a host call.
  const std::int64_t now = api->NowMs();
  std::shared_ptr<const IndexRead> seen;
  {
    base::MutexLock lock(queue->seenMu);
    if (now - queue->seenAt < kIndexFreshMs) seen = queue->seen;
  }
  if (holds(seen)) return std::nullopt;
  auto value = api->KVGet(kActiveIndexKey);
  if (!value) return Error{"kv get: " + value.error().Error()};
  if (*value) {
    {
      base::MutexLock lock(queue->seenMu);
      seen = queue->seen;
    }
    // The text read now is only compared with the one seen, and parsed when it differs.
    if (!seen || seen->text != **value) {
      auto r = resolveIndex(std::move(**value), false);
      if (!r) return std::move(r.error());
      seen = std::make_shared<const IndexRead>(std::move(**r));
    }
    {
      base::MutexLock lock(queue->seenMu);
      queue->seen = seen;
      queue->seenAt = now;
    }
    if (holds(seen)) return std::nullopt;
  }
  IndexChange c{IndexChange::Kind::Ensure, std::move(key)};
  auto r = change(c);
  if (!r) return std::move(r.error());
  return std::nullopt;
}

std::optional<Error> Store::UnindexSessions(const std::vector<std::string>& sessionKeys) const {
  if (sessionKeys.empty()) return std::nullopt;
  auto cs = std::make_unique<IndexChange[]>(sessionKeys.size());
  for (std::size_t i = 0; i < sessionKeys.size(); ++i) cs[i].key = encodeKey(sessionKeys[i]);
  changeAll(std::span<IndexChange>(cs.get(), sessionKeys.size()));
  for (std::size_t i = 0; i < sessionKeys.size(); ++i)
    if (!cs[i].result) return std::move(cs[i].result.error());
  return std::nullopt;
}

Store::IndexMark Store::Mark() const {
  base::MutexLock lock(queue->seenMu);
  return IndexMark{queue->seen};
}

std::optional<Error> Store::UnindexSession(std::string_view sessionKey,
                                           const IndexMark& removedUnder) const {
  IndexChange c{IndexChange::Kind::Unindex, encodeKey(sessionKey)};
  c.removedUnder = removedUnder.view;
  auto r = change(c);
  if (!r) return std::move(r.error());
  return std::nullopt;
}

void Store::QueueUnindexSession(std::string_view sessionKey, const IndexMark& removedUnder) const {
  IndexChange c{IndexChange::Kind::Unindex, encodeKey(sessionKey)};
  c.removedUnder = removedUnder.view;
  post(std::move(c));
}

std::expected<bool, Error> Store::JoinActive(std::string_view sessionKey,
                                             std::int64_t limit) const {
  IndexChange c{IndexChange::Kind::Join, encodeKey(sessionKey), limit};
  return change(c);
}

}  // namespace pulseboard
