// Agent tokens: named credentials an admin makes, each with the channels it may use. A token is
// shown once when it is made; the store keeps only its SHA-256, under a key made of that hash, so
// a presented token is found with one read and a stored record reveals no token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/api.h"
#include "json/json.h"
#include "plugin/server/grant.h"
#include "plugin/server/sessions.h"

namespace pulseboard {

// Every token begins so; the rest is 43 base64url characters of 32 random bytes.
inline constexpr std::string_view kTokenTextPrefix = "pbt_";
// "pb_token_" and the token's hash in hex: its record.
inline constexpr std::string_view kTokenKeyPrefix = "pb_token_";
// The ids and hashes of every token, in the order they were made, for the admin's listing.
inline constexpr std::string_view kTokenListKey = "pb_tokens";
inline constexpr std::size_t kMaxTokenNameLength = 64;
// A token's last use is written at most this often, so its use costs no write on most requests.
inline constexpr std::int64_t kTokenUseEveryMs = 60000;

// Which channels a credential may use: a list of them, or every one the bot is a member of; a
// direct or group message channel only when `allowDirect` is set.
struct ChannelChoice {
  std::vector<std::string> ids;
  bool member = false;
  bool allowDirect = false;
};

// The choice of the setting "Channels for the shared secret": empty or "all" (any letter case)
// is every channel, which needs no grant (std::nullopt); "member" the bot's channels; anything
// else a comma-separated list of channel ids.
[[nodiscard]] std::optional<ChannelChoice> SecretChannelChoice(std::string_view setting);

// A ChannelChoice asked of the host: the channel's type unless direct messages are allowed, the
// bot's membership when the choice is the bot's channels. A channel the host does not know is
// one the credential may not use.
class ChannelGrant final : public Grant {
 public:
  ChannelGrant(host::API& api, const ChannelChoice& choice) : api_(api), choice_(choice) {}
  [[nodiscard]] std::expected<bool, host::Error> MayUse(std::string_view channelId) const override;

 private:
  host::API& api_;
  const ChannelChoice& choice_;
};

struct TokenRecord {
  std::string Id;    // 16 hex characters; names the token in the admin routes
  std::string Name;  // the admin's name for it, e.g. the agent's
  std::string Hash;  // SHA-256 of the token text, in hex
  json::List<std::string> ChannelIDs;
  bool MemberChannels = false;
  bool AllowDirect = false;
  std::int64_t CreatedAt = 0;   // wall clock, ms
  std::int64_t LastUsedAt = 0;  // wall clock, ms; 0 until first used

  ChannelChoice Choice() const {
    return {ChannelIDs.value_or(std::vector<std::string>{}), MemberChannels, AllowDirect};
  }
  bool operator==(const TokenRecord&) const = default;
};

// What the admin asks for when making a token.
struct TokenRequest {
  std::string Name;
  json::List<std::string> ChannelIDs;
  bool MemberChannels = false;
  bool AllowDirect = false;
};

struct TokenEntry {
  std::string Id;
  std::string Hash;
  bool operator==(const TokenEntry&) const = default;
};

// The value of kTokenListKey.
struct TokenList {
  std::vector<TokenEntry> Tokens;
};

// A token as the admin routes show it: everything but its hash.
[[nodiscard]] json::Object TokenView(const TokenRecord& t);

// The text of a new token; an error when the system has no randomness to give.
[[nodiscard]] std::expected<std::string, Error> NewTokenText();

class Tokens {
 public:
  void SetAPI(host::API* api) { api_ = api; }
  host::API& API() const { return *api_; }

  // Makes a token: its record and its text, which is shown this once and stored nowhere.
  [[nodiscard]] Outcome<std::pair<TokenRecord, std::string>> Create(const TokenRequest& req);
  // Every token, in the order they were made.
  [[nodiscard]] Outcome<std::vector<TokenRecord>> List();
  // Removes the token `id`: refused from the next request on, on every process.
  [[nodiscard]] Outcome<void> Revoke(std::string_view id);
  // The record of the token `presented`, std::nullopt when it is none; notes its use.
  [[nodiscard]] std::expected<std::optional<TokenRecord>, Error> Find(std::string_view presented);

 private:
  // Changes the listing by `edit` until a compare-and-set of it holds.
  [[nodiscard]] std::optional<Error> editList(
      const std::function<void(std::vector<TokenEntry>&)>& edit);
  [[nodiscard]] std::expected<std::vector<TokenEntry>, Error> readList();

  host::API* api_ = nullptr;
};

}  // namespace pulseboard

template <>
struct json::Record<pulseboard::TokenRecord> {
  using T = pulseboard::TokenRecord;
  static constexpr std::string_view name = "TokenRecord";
  static constexpr auto fields = std::tuple{json::field("id", &T::Id),
                                            json::field("name", &T::Name),
                                            json::field("hash", &T::Hash),
                                            json::field("channel_ids", &T::ChannelIDs),
                                            json::field("member_channels", &T::MemberChannels),
                                            json::field("allow_direct", &T::AllowDirect),
                                            json::field("created_at", &T::CreatedAt),
                                            json::field("last_used_at", &T::LastUsedAt)};
};

template <>
struct json::Record<pulseboard::TokenRequest> {
  using T = pulseboard::TokenRequest;
  static constexpr std::string_view name = "TokenRequest";
  static constexpr auto fields =
      std::tuple{json::field("name", &T::Name), json::field("channel_ids", &T::ChannelIDs),
                 json::field("member_channels", &T::MemberChannels),
                 json::field("allow_direct", &T::AllowDirect)};
};

template <>
struct json::Record<pulseboard::TokenEntry> {
  using T = pulseboard::TokenEntry;
  static constexpr std::string_view name = "TokenEntry";
  static constexpr auto fields =
      std::tuple{json::field("id", &T::Id), json::field("hash", &T::Hash)};
};

template <>
struct json::Record<pulseboard::TokenList> {
  using T = pulseboard::TokenList;
  static constexpr std::string_view name = "TokenList";
  static constexpr auto fields = std::tuple{json::field("tokens", &T::Tokens)};
};
