// The session lifecycle: open, update, finish, read and interrupt-all, with the session locks, the
// index protocol and the update event in one place. The HTTP front decodes requests and encodes
// what comes back; everything a session's way through a request decides is decided here.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "base/fiber.h"
#include "base/thread_annotations.h"
#include "host/api.h"
#include "plugin/server/configuration.h"
#include "plugin/server/grant.h"
#include "plugin/server/snapshot.h"
#include "plugin/server/store.h"

namespace pulseboard {

// A lock without an owner. It is held across host calls, and a host may resume a request on
// another thread than the one that took it (the Mattermost binding runs each request on a stack of
// its own), which a std::mutex does not allow. A host may also run several requests on one thread,
// each on a fiber: a request that waits for the lock then gives way to the others, one of which
// may hold it.
class SessionLock {
 public:
  void lock() {
    while (!free_.try_acquire())
      if (!base::GiveWay()) return free_.acquire();
  }
  void unlock() { free_.release(); }

 private:
  std::binary_semaphore free_{1};
};

// Striped locks keyed by session key: requests that change one session run one at a time, while
// different sessions mostly land on different stripes. A create holds its stripe for several
// writes, so stripes are many: with 64 of them and 64 agents, one update in ten waited for the
// create of another session.
class SessionLocks {
 public:
  SessionLock& For(std::string_view sessionKey);

 private:
  static constexpr std::size_t kStripes = 4096;
  std::array<SessionLock, kStripes> stripes_;
};

// Why an operation has no result. The front answers each with its own status.
enum class Refusal {
  Invalid,    // the request cannot be carried out as asked
  Forbidden,  // the credential may not use the session's channel
  NotFound,   // no such session (or none the caller may know of)
  Full,       // the limit of active sessions is reached
  Failed,     // the store or the host failed
};

struct Problem {
  Refusal why;
  std::string text;
};

template <class T>
using Outcome = std::expected<T, Problem>;

// The fields of an update that a finish body gave; only those change the final record.
struct FinishRequest {
  UpdateSessionRequest req;
  bool lines = false;
  bool elapsed = false;
  bool tokens = false;
  bool children = false;
  bool links = false;
};

// Who asks: a caller with a credential (what its grant allows; null allows every channel), or a
// user the host signed in, who may read what they may read in the channel.
struct Reader {
  const Grant* grant = nullptr;
  std::optional<std::string_view> userId;
};

class Sessions {
 public:
  // The host's handle, set before any other call.
  void SetAPI(host::API* api) { api_ = api; }
  // Starts over on a new store (an activation); requests under way keep the one they began with.
  void Activate();
  bool Active() const EXCLUDES(storeLock_);

  // Opens a session: counted against the limit and indexed, then its post and its record. The
  // record as stored, with its post's id.
  [[nodiscard]] Outcome<SessionData> Open(const CreateSessionRequest& req,
                                          const Configuration& config, const Grant* grant);
  // Replaces what the agent reports of a session.
  [[nodiscard]] Outcome<void> Update(std::string_view sessionKey, const UpdateSessionRequest& req,
                                     const Configuration& config, const Grant* grant);
  // Ends a session, with the body's last update when there is one; its final status.
  [[nodiscard]] Outcome<std::string> Finish(std::string_view sessionKey,
                                            const std::optional<FinishRequest>& body,
                                            const Configuration& config, const Grant* grant);
  // The stored record. A user is told "not found" for a record they may not read, so they learn
  // nothing of it.
  [[nodiscard]] Outcome<SessionData> Read(std::string_view sessionKey, const Reader& who);
  // Every active session; absent when none.
  [[nodiscard]] Outcome<json::List<SessionData>> ListActive();
  // The active sessions of one channel; absent when none. A user who may not read the channel
  // learns nothing of it, not even whether it exists.
  [[nodiscard]] Outcome<json::List<SessionData>> ChannelActive(std::string_view channelId,
                                                               const Reader& who);
  // Marks every active session "interrupted" and announces it: the sweep of the last process to
  // stop. Records changed by another process meanwhile are left as they are.
  void InterruptAll();
  // The index merged with a full walk of the store, for what wrote the store before.
  [[nodiscard]] std::optional<Error> MergeIndex();

  // Exposed for the tests that drive the locks directly.
  SessionLocks& Locks() { return locks_; }

 private:
  std::shared_ptr<Store> currentStore() const EXCLUDES(storeLock_) {
    base::MutexLock lock(storeLock_);
    return store_;
  }
  // Publishes the "update" event for `s` to its channel.
  void announce(const SessionData& s);
  // Runs `change` on the stored record of `sessionKey` under the session's lock; see sessions.cpp.
  template <class T, class Change>
  Outcome<T> withStored(const Store& st, std::string_view sessionKey, Change&& change);

  host::API* api_ = nullptr;
  // Guards only the swap and the copy of the reference, so a second activation may run beside
  // requests that still use the store they started with.
  mutable base::Mutex storeLock_;
  std::shared_ptr<Store> store_ GUARDED_BY(storeLock_);
  // Keep this process's own requests from contending for the same record; other processes on
  // the same store are kept apart by the store's compare-and-set writes. The creates' count and
  // join are serialised in this process by the store's index queue (Store::JoinActive).
  SessionLocks locks_;
  // When this process last wrote each session's post.
  SnapshotPacer snapshots_;
};

}  // namespace pulseboard
