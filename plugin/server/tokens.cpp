/*
 * Makes, lists, revokes and looks up agent tokens in the host's key-value store, and decides which
 * channels a credential may use. A token is kept twice: as a record under a key made of its hash,
 * which Find reads directly, and as an entry in one shared list, through which List and Revoke
 * reach the record. Create writes the entry before the record and Revoke deletes the record before
 * the entry, so a stop in between leaves an entry that List skips. Tokens starts with a null api_,
 * so SetAPI must come before any other call.
 */
#include "plugin/server/tokens.h"

#include <algorithm>
#include <random>

#include "plugin/server/sha256.h"
#include "plugin/server/store.h"

namespace pulseboard {

namespace {

Problem failed(std::string text) {
  return {Refusal::Failed, std::move(text)};
}

// Create, List, Revoke and Find all build the key here; a change of its form would leave the
// tokens already stored out of reach.
std::string recordKey(std::string_view hash) {
  std::string key(kTokenKeyPrefix);
  key += hash;
  return key;
}

// `n` bytes from the kernel. std::random_device falls back to a pseudo-random engine on some
// systems when no token is named; naming the source refuses that.
std::expected<std::string, Error> randomBytes(std::size_t n) {
  for (const char* source : {"getrandom", "/dev/urandom"}) {
    try {
      // An unsupported or unopenable source throws here, and a failed read throws from rd(); both
      // lead to the next source, and bytes gathered so far are dropped.
      std::random_device rd(source);
      std::string out;
      out.reserve(n + 3);
      while (out.size() < n) {
        const unsigned word = rd();
        // Takes a word's bytes lowest first and stops at exactly n: for n = 10 the third word
        // gives only two.
        for (int i = 0; i < 4 && out.size() < n; ++i) {
          out += static_cast<char>((word >> (8 * i)) & 0xFFU);
        }
      }
      return out;
    } catch (const std::exception&) {
      // the next source
    }
  }
  return std::unexpected(Error{"no source of random bytes"});
}

// Base64url without padding, so the length alone tells how many bytes went in.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    // Bits already written out stay in acc and fall off its top, which is harmless for an unsigned
    // value: at most 12 low bits are still wanted here.
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3FU];
    }
  }
  // Left-over bits are filled with zeros on the right. For 32 bytes, 256 bits give 42 characters
  // and leave 4 bits, which shifted by 2 make the 43rd.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3FU];
  return out;
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // A plain char may be negative, and shifting it would index before kHex.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xFU];
  }
  return out;
}

// Counts UTF-8 code points by passing over continuation bytes (10xxxxxx), so a two-byte "é" counts
// once.
std::size_t characters(std::string_view utf8) {
  return static_cast<std::size_t>(std::ranges::count_if(
      utf8, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Without this, an all-blank string would hand npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Folds ASCII letters only, whatever the locale; strings of different lengths are never equal.
bool sameFolded(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<ChannelChoice> SecretChannelChoice(std::string_view setting) {
  const std::string_view s = trimmed(setting);
  if (s.empty() || sameFolded(s, "all")) return std::nullopt;
  ChannelChoice c;
  if (sameFolded(s, "member")) {
    c.member = true;
    return c;
  }
  // Blank items are dropped: "a, b,," gives a and b. A setting of commas alone gives an empty
  // choice, which MayUse refuses for every channel, not std::nullopt.
  for (std::string_view rest = s; !rest.empty();) {
    const auto comma = rest.find(',');
    const std::string_view id = trimmed(rest.substr(0, comma));
    if (!id.empty()) c.ids.emplace_back(id);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return c;
}

std::expected<bool, host::Error> ChannelGrant::MayUse(std::string_view channelId) const {
  // A channel off the list is refused without asking the host; with member set, the ids are not
  // looked at.
  if (!choice_.member && std::ranges::find(choice_.ids, channelId) == choice_.ids.end()) {
    return false;
  }
  if (!choice_.allowDirect) {
    auto channel = api_.GetChannel(channelId);
    if (!channel) {
      // Only an unknown channel is a plain no; other host failures go back as errors, so the
      // caller can tell a refusal from an outage.
      if (channel.error().StatusCode == 404) return false;
      return std::unexpected(Error{"get channel: " + channel.error().Error()});
    }
    if (channel->Type == "D" || channel->Type == "G") return false;
  }
  if (choice_.member) {
    auto member = api_.BotIsChannelMember(channelId);
    if (!member) return std::unexpected(Error{"channel member: " + member.error().Error()});
    return *member;
  }
  return true;
}

json::Object TokenView(const TokenRecord& t) {
  return json::Object{{"id", json::Value(t.Id)},
                      {"name", json::Value(t.Name)},
                      {"channel_ids", json::Value(t.ChannelIDs)},
                      {"member_channels", json::Value(t.MemberChannels)},
                      {"allow_direct", json::Value(t.AllowDirect)},
                      {"created_at", json::Value(t.CreatedAt)},
                      {"last_used_at", json::Value(t.LastUsedAt)}};
}

std::expected<std::string, Error> NewTokenText() {
  auto bytes = randomBytes(32);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(kTokenTextPrefix) + base64url(*bytes);
}

std::expected<std::vector<TokenEntry>, Error> Tokens::readList() {
  auto text = api_->KVGet(kTokenListKey);
  if (!text) return std::unexpected(Error{"kv get: " + text.error().Error()});
  TokenList list;
  if (*text) {
    if (auto err = json::Unmarshal(**text, list)) {
      return std::unexpected(Error{"the token list cannot be read: " + err->text});
    }
  }
  return std::move(list.Tokens);
}

// `edit` may run up to kMaxAttempts times, each time on a freshly read list, so it must not count
// on running once.
std::optional<Error> Tokens::editList(const std::function<void(std::vector<TokenEntry>&)>& edit) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto text = api_->KVGet(kTokenListKey);
    if (!text) return Error{"kv get: " + text.error().Error()};
    TokenList list;
    if (*text) {
      // Stops before any write, so an unreadable list is not overwritten with a fresh one.
      if (auto err = json::Unmarshal(**text, list)) {
        return Error{"the token list cannot be read: " + err->text};
      }
    }
    edit(list.Tokens);
    // Stays empty when the key was absent, so that the compare also covers the very first entry.
    std::optional<std::string_view> old;
    if (*text) old = **text;
    // An empty list is no key at all.
    const std::string next = list.Tokens.empty() ? std::string() : json::Marshal(list);
    auto done = api_->KVCompareAndSet(kTokenListKey, old, next);
    if (!done) return Error{"kv set: " + done.error().Error()};
    if (*done) return std::nullopt;
  }
  return Error{"the token list changed under each of " + std::to_string(kMaxAttempts) + " tries"};
}

Outcome<std::pair<TokenRecord, std::string>> Tokens::Create(const TokenRequest& req) {
  // Trimming serves this test only: the name is counted and stored as given, outer blanks
  // included.
  if (trimmed(req.Name).empty()) return std::unexpected(Problem{Refusal::Invalid, "name required"});
  if (characters(req.Name) > kMaxTokenNameLength) {
    return std::unexpected(
        Problem{Refusal::Invalid,
                "name longer than " + std::to_string(kMaxTokenNameLength) + " characters"});
  }
  // An empty list counts as none, so [] together with member_channels is accepted.
  const bool listed = req.ChannelIDs && !req.ChannelIDs->empty();
  if (!listed && !req.MemberChannels) {
    return std::unexpected(Problem{Refusal::Invalid, "channel_ids or member_channels required"});
  }
  if (listed && req.MemberChannels) {
    return std::unexpected(
        Problem{Refusal::Invalid, "channel_ids and member_channels exclude each other"});
  }
  if (listed) {
    for (const std::string& id : *req.ChannelIDs) {
      if (trimmed(id).empty() || id.find(',') != std::string::npos) {
        return std::unexpected(Problem{Refusal::Invalid, "channel_ids holds an empty or bad id"});
      }
    }
  }
  auto text = NewTokenText();
  if (!text) return std::unexpected(failed(std::move(text.error().text)));
  auto idBytes = randomBytes(8);
  if (!idBytes) return std::unexpected(failed(std::move(idBytes.error().text)));

  TokenRecord t;
  t.Id = hexOf(*idBytes);
  t.Name = req.Name;
  // The hash covers the whole text, prefix included, as Find hashes whatever is presented.
  t.Hash = HexOf(Sha256(*text));
  if (listed) t.ChannelIDs = req.ChannelIDs;
  t.MemberChannels = req.MemberChannels;
  t.AllowDirect = req.AllowDirect;
  t.CreatedAt = api_->WallClockMs();

  // Listed before the record exists: a record nobody lists could be used and never revoked, while
  // an entry without a record is only skipped.
  if (auto err = editList([&](std::vector<TokenEntry>& l) { l.push_back({t.Id, t.Hash}); })) {
    return std::unexpected(failed(std::move(err->text)));
  }
  // Taking the entry back is best effort: the caller gets the write's error either way.
  if (auto err = api_->KVSet(recordKey(t.Hash), json::Marshal(t))) {
    (void)editList([&](std::vector<TokenEntry>& l) { std::erase(l, TokenEntry{t.Id, t.Hash}); });
    return std::unexpected(failed("kv set: " + err->Error()));
  }
  return std::pair{std::move(t), std::move(*text)};
}

Outcome<std::vector<TokenRecord>> Tokens::List() {
  auto entries = readList();
  if (!entries) return std::unexpected(failed(std::move(entries.error().text)));
  std::vector<std::string> keys;
  keys.reserve(entries->size());
  for (const TokenEntry& e : *entries) keys.push_back(recordKey(e.Hash));
  // Results are not matched to entries again, so the order of making rests on values coming back
  // in the order of the keys.
  auto values = api_->KVGetMany(keys);
  std::vector<TokenRecord> out;
  for (auto& v : values) {
    if (!v) return std::unexpected(failed("kv get: " + v.error().Error()));
    // An entry whose record is not there yet, or was never written, is no token.
    if (!*v) continue;
    TokenRecord t;
    if (auto err = json::Unmarshal(**v, t)) {
      return std::unexpected(failed("a token record cannot be read: " + err->text));
    }
    out.push_back(std::move(t));
  }
  return out;
}

Outcome<void> Tokens::Revoke(std::string_view id) {
  auto entries = readList();
  if (!entries) return std::unexpected(failed(std::move(entries.error().text)));
  auto it = std::ranges::find(*entries, id, &TokenEntry::Id);
  if (it == entries->end()) return std::unexpected(Problem{Refusal::NotFound, "token not found"});
  // The record first: from here on the token is refused, whatever happens to the listing.
  if (auto err = api_->KVDelete(recordKey(it->Hash))) {
    return std::unexpected(failed("kv delete: " + err->Error()));
  }
  // Erased by value, because editList reads the list anew and it may have changed since. If that
  // fails, the entry remains and a second Revoke still finds the id.
  const TokenEntry gone = *it;
  if (auto err = editList([&](std::vector<TokenEntry>& l) { std::erase(l, gone); })) {
    return std::unexpected(failed(std::move(err->text)));
  }
  return {};
}

std::expected<std::optional<TokenRecord>, Error> Tokens::Find(std::string_view presented) {
  const std::string hash = HexOf(Sha256(presented));
  const std::string key = recordKey(hash);
  auto text = api_->KVGet(key);
  if (!text) return std::unexpected(Error{"kv get: " + text.error().Error()});
  if (!*text) return std::nullopt;
  TokenRecord t;
  // An unreadable record counts as no token, while a failed read above is an error.
  if (json::Unmarshal(**text, t)) return std::nullopt;
  // The key was found by the hash; the record must say the same, compared without a shortcut.
  if (!SameInConstantTime(t.Hash, hash)) return std::nullopt;
  const std::int64_t now = api_->WallClockMs();
  // With a last use at 100000, a use at 159999 writes nothing and one at 160000 does. The first
  // test covers a clock set back, which would otherwise hold up the stamp until time caught up.
  if (now < t.LastUsedAt || now - t.LastUsedAt >= kTokenUseEveryMs) {
    TokenRecord used = t;
    used.LastUsedAt = now;
    // Only over the record as read: a revoke in between must not be undone by this write.
    auto done = api_->KVCompareAndSet(key, **text, json::Marshal(used));
    // A failed or lost write does not refuse the token; the record is then returned with its
    // earlier LastUsedAt.
    if (!done) {
      api_->LogWarn("Failed to note a token's use", {"error", done.error().Error()});
    } else if (*done) {
      t = std::move(used);
    }
  }
  return t;
}

}  // namespace pulseboard
