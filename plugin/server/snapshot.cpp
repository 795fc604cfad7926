#include "plugin/server/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace pulseboard {

namespace {

constexpr std::string_view kMiddleDot = "\u00B7";
constexpr std::string_view kEllipsis = "\u2026";
// After an "@" it keeps the server from reading a mention; the reader sees nothing.
constexpr std::string_view kZeroWidthSpace = "\u200B";
// ASCII punctuation that markdown, the server's hashtags or channel links would act on; a
// backslash before any of them makes it plain in every renderer the apps use.
constexpr std::string_view kMarkdown = "\\`*_[]<>~|#&";

// Length of the UTF-8 sequence that starts with `lead` (the reader made every text valid).
std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Characters that would break the line or turn text around: controls, line and paragraph
// separators, and the bidirectional overrides.
bool breaksLine(std::string_view ch) {
  if (ch.size() == 1) {
    const auto b = static_cast<unsigned char>(ch[0]);
    return b < 0x20 || b == 0x7F;
  }
  if (ch == "\u0085" || ch == "\u2028" || ch == "\u2029") return true;
  if (ch.size() == 3 && ch.starts_with("\xE2\x80")) {
    const auto b = static_cast<unsigned char>(ch[2]);
    return b >= 0xAA && b <= 0xAE;  // U+202A..U+202E
  }
  if (ch.size() == 3 && ch.starts_with("\xE2\x81")) {
    const auto b = static_cast<unsigned char>(ch[2]);
    return b >= 0xA6 && b <= 0xA9;  // U+2066..U+2069
  }
  return false;
}

// The text as its characters, each whitespace run and line break one space, trimmed.
std::vector<std::string_view> plainCharacters(std::string_view text) {
  std::vector<std::string_view> out;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n =
        std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, n);
    i += n;
    if (ch == " " || breaksLine(ch)) {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(" ");
    space = false;
    out.push_back(ch);
  }
  return out;
}

void escapeInto(std::string& out, const std::vector<std::string_view>& chars) {
  // A line that begins like a list item, a heading underline or a numbered item would render as
  // one; only the first character can start such a block.
  std::size_t digits = 0;
  while (digits < chars.size() && chars[digits].size() == 1 && chars[digits][0] >= '0' &&
         chars[digits][0] <= '9') {
    ++digits;
  }
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string_view ch = chars[i];
    const bool blockStart = (i == 0 && (ch == "-" || ch == "+" || ch == "=")) ||
                            (digits > 0 && i == digits && (ch == "." || ch == ")"));
    if (blockStart || (ch.size() == 1 && kMarkdown.find(ch[0]) != std::string_view::npos)) {
      out += '\\';
    }
    out += ch;
    if (ch == "@") out += kZeroWidthSpace;
  }
}

// At most `limit` characters, the last of them "…" when cut, escaped.
std::string cutAndEscape(std::vector<std::string_view>& chars, std::size_t limit) {
  bool cut = false;
  if (chars.size() > limit) {
    chars.resize(limit > 0 ? limit - 1 : 0);
    while (!chars.empty() && chars.back() == " ") chars.pop_back();
    cut = true;
  }
  std::string out;
  escapeInto(out, chars);
  if (cut) out += kEllipsis;
  return out;
}

// Names, in the post's properties, the message the plugin wrote last; a message that no longer
// matches it was edited by a person. A hash, so the text is not carried twice.
constexpr std::string_view kMessageHashProp = "message_hash";

// FNV-1a: the same on every node and in every build, unlike std::hash.
std::string messageHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4)
    out[static_cast<std::size_t>(i)] = "0123456789abcdef"[h & 15];
  return out;
}

bool messageIsOurs(const host::Post& post) {
  if (post.Message.empty()) return true;
  const json::Value* hash = post.GetProp(kMessageHashProp);
  return hash != nullptr && hash->is<std::string>() &&
         hash->get<std::string>() == messageHash(post.Message);
}

// `children` down to `levels` levels; below that, none.
json::List<SessionData> trimmed(const json::List<SessionData>& children, int levels) {
  if (!children) return std::nullopt;
  std::vector<SessionData> out;
  out.reserve(children->size());
  for (const SessionData& c : *children) {
    out.push_back(c);
    out.back().Children.reset();
  }
  if (levels > 1) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].Children = trimmed((*children)[i].Children, levels - 1);
    }
  }
  return out;
}

}  // namespace

void setMessage(host::Post& post, std::string text) {
  post.Message = std::move(text);
  if (post.Message.empty()) {
    if (post.Props) post.Props->erase(std::string(kMessageHashProp));
  } else {
    post.AddProp(kMessageHashProp, messageHash(post.Message));
  }
}

std::string summaryText(const SessionData& s) {
  std::vector<std::string_view> parts{s.SessionKey, s.AgentID,
                                      s.Status.empty() ? std::string_view("no status") : s.Status};
  if (s.Lines) {
    // The newest line that says something.
    for (auto it = s.Lines->rbegin(); it != s.Lines->rend(); ++it) {
      if (!plainCharacters(*it).empty()) {
        parts.push_back(*it);
        break;
      }
    }
  }
  std::vector<std::string_view> chars;
  for (std::string_view part : parts) {
    const auto plain = plainCharacters(part);
    if (plain.empty()) continue;
    if (!chars.empty()) chars.insert(chars.end(), {" ", kMiddleDot, " "});
    chars.insert(chars.end(), plain.begin(), plain.end());
  }
  return cutAndEscape(chars, kSummaryCharacters);
}

std::string plainText(std::string_view text, std::size_t maxCharacters) {
  auto chars = plainCharacters(text);
  return cutAndEscape(chars, maxCharacters);
}

void applySnapshot(host::Post& post, const SessionData& s, bool finished, bool summary) {
  post.AddProp("status", s.Status);
  if (finished) {
    post.AddProp("final_lines", json::Value(s.Lines));
    post.Props->erase("lines");
  } else {
    post.AddProp("lines", json::Value(s.Lines));
  }
  post.AddProp("elapsed_ms", s.ElapsedMs);
  post.AddProp("token_count", s.TokenCount);
  post.AddProp("start_time_ms", s.StartTimeMs);
  // Children in their stored form, as the listing and the event give them.
  const json::List<SessionData> children = trimmed(s.Children, kPostChildLevels);
  post.AddProp("children",
               children ? json::Value(json::Raw{json::Marshal(*children)}) : json::Value());
  if (s.Links && !s.Links->empty()) {
    post.AddProp("links", json::Raw{json::Marshal(*s.Links)});
  } else {
    post.Props->erase("links");
  }
  post.AddProp("finished", finished);
  if (messageIsOurs(post)) setMessage(post, summary ? summaryText(s) : std::string());
}

std::optional<Error> writeSnapshot(host::API& api, const SessionData& s, bool finished,
                                   bool summary) {
  auto post = api.GetPost(s.PostID);
  if (!post) return Error{"get post: " + post.error().Error()};
  applySnapshot(*post, s, finished, summary);
  if (auto written = api.UpdatePost(*post); !written) {
    return Error{"update post: " + written.error().Error()};
  }
  return std::nullopt;
}

bool SnapshotPacer::Take(std::string_view sessionKey, std::int64_t now) {
  base::MutexLock lock(mu_);
  auto it = last_.find(sessionKey);
  if (it != last_.end()) {
    const std::int64_t interval =
        std::clamp((now - it->second.first) / 6, kSnapshotIntervalMs, kMaxSnapshotIntervalMs);
    if (now - it->second.last < interval) return false;
  }
  markLocked(sessionKey, now);
  return true;
}

void SnapshotPacer::Mark(std::string_view sessionKey, std::int64_t now) {
  base::MutexLock lock(mu_);
  markLocked(sessionKey, now);
}

void SnapshotPacer::Forget(std::string_view sessionKey) {
  base::MutexLock lock(mu_);
  last_.erase(std::string(sessionKey));
}

void SnapshotPacer::markLocked(std::string_view sessionKey, std::int64_t now) {
  auto [it, added] = last_.try_emplace(std::string(sessionKey), Written{now, now});
  if (!added) it->second.last = now;
  // An entry past the longest interval says no more than a missing one, so only the sessions
  // written within the last minute are kept.
  if (last_.size() > 1024 && now - prunedAt_ >= kMaxSnapshotIntervalMs) {
    std::erase_if(last_,
                  [&](const auto& e) { return now - e.second.last >= kMaxSnapshotIntervalMs; });
    prunedAt_ = now;
  }
}

}  // namespace pulseboard
