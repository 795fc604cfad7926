// What a session's post says of it: a one-line summary as its message, for search, the mobile
// apps and notifications, and the session's state in its properties, so a reload shows the card
// at once. Posts are written on a status change and otherwise at most once a window, so a chatty
// agent costs the server few post writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/thread_annotations.h"
#include "host/api.h"
#include "plugin/server/store.h"

namespace pulseboard {

// The type of a session's post; the web app draws posts of this type as session cards.
inline constexpr std::string_view kPostType = "custom_pulseboard";

// Between two post writes of one session without a new status: 10 s at first, then a sixth of
// the time the process has known the session, up to a minute. On Mattermost every post write
// also stores the post's old version, so a session that reports each second for an hour leaves
// about 70 such rows instead of 360; and the post's update time, which tells a reader how
// recently the session was heard of, stays within a minute of its last report.
inline constexpr std::int64_t kSnapshotIntervalMs = 10000;
inline constexpr std::int64_t kMaxSnapshotIntervalMs = 60000;
// Levels of children a post carries: as many as a card draws. Deeper ones stay in the record
// and its events; a post nested thousands deep would cost the server's transport dearly.
inline constexpr int kPostChildLevels = 32;
// Characters of the summary before it is cut.
inline constexpr std::size_t kSummaryCharacters = 300;

// "key · agent · status · last line", on one line, cut to kSummaryCharacters characters. The
// agent's text is taken as plain text: markdown in it is escaped and an "@" cannot mention
// anyone, since the server acts on mentions in a message when the post is created.
std::string summaryText(const SessionData& s);

// `text` as plain text on one line, for any message the plugin writes: whitespace runs and line
// breaks one space, markdown punctuation escaped, every "@" unable to mention anyone; at most
// `maxCharacters` characters, the last of them "…" when it was cut.
std::string plainText(std::string_view text, std::size_t maxCharacters);

// Sets the post's message to `text`, and marks it as the plugin's own, so that later snapshots
// know they may replace it.
void setMessage(host::Post& post, std::string text);

// Writes `s` onto `post`: the state as properties, and the message (the summary when `summary`,
// else empty) unless a person has edited it since the plugin wrote it: theirs stays. A finished
// post carries "final_lines" in place of "lines" and "finished" true.
void applySnapshot(host::Post& post, const SessionData& s, bool finished, bool summary);

// Reads the session's post and writes `s` onto it. A post that is gone or cannot be written is
// the error; the caller's answer does not depend on it.
[[nodiscard]] std::optional<Error> writeSnapshot(host::API& api, const SessionData& s,
                                                 bool finished, bool summary);

// When each session's post was last written by this process.
class SnapshotPacer {
 public:
  // Whether a post write of `sessionKey` is due at `now`; when it is, it counts as made.
  bool Take(std::string_view sessionKey, std::int64_t now) EXCLUDES(mu_);
  // A post write made at `now` for another reason (a create, a status change).
  void Mark(std::string_view sessionKey, std::int64_t now) EXCLUDES(mu_);
  void Forget(std::string_view sessionKey) EXCLUDES(mu_);

 private:
  struct Written {
    std::int64_t first = 0;  // when this process first wrote the post
    std::int64_t last = 0;
  };
  void markLocked(std::string_view sessionKey, std::int64_t now) REQUIRES(mu_);

  base::Mutex mu_;
  // Looked up by the request's own view of the key: no copy of it per update.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, Written, KeyHash, std::equal_to<>> last_ GUARDED_BY(mu_);
  std::int64_t prunedAt_ GUARDED_BY(mu_) = 0;
};

}  // namespace pulseboard
