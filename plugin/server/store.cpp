#include "plugin/server/store.h"

#include <array>
#include <utility>

namespace pulseboard {

namespace {

// Bytes a URL path segment may carry as they are.
constexpr std::array<bool, 256> kKeep = [] {
  std::array<bool, 256> keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) keep[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("-._~$&+:=@")) keep[c] = true;
  return keep;
}();

constexpr std::string_view kHex = "0123456789ABCDEF";

}  // namespace

std::string encodeKey(std::string_view sessionKey) {
  std::string key;
  key.reserve(kSessionKeyPrefix.size() + sessionKey.size());
  key += kSessionKeyPrefix;
  for (char ch : sessionKey) {
    const auto b = static_cast<unsigned char>(ch);
    if (kKeep[b]) {
      key += ch;
    } else {
      key += '%';
      key += kHex[b >> 4];
      key += kHex[b & 0xF];
    }
  }
  return key;
}

bool keyFits(std::string_view sessionKey) {
  // The escaped key is ASCII, so its length in bytes is its length in characters.
  std::size_t length = kSessionKeyPrefix.size();
  for (char ch : sessionKey) length += kKeep[static_cast<unsigned char>(ch)] ? 1 : 3;
  return length <= host::kMaxKVKeyLength;
}

std::optional<Error> Store::SaveSession(std::string_view sessionKey, const SessionData& s) const {
  // Writing a record cannot fail, so there is no "marshal session" error to report.
  const std::string text = json::Marshal(s);
  if (auto err = api->KVSet(encodeKey(sessionKey), text)) return Error{"kv set: " + err->Error()};
  return std::nullopt;
}

std::expected<std::optional<SessionData>, Error> Store::GetSession(
    std::string_view sessionKey) const {
  auto value = api->KVGet(encodeKey(sessionKey));
  if (!value) return std::unexpected(Error{"kv get: " + value.error().Error()});
  if (!*value) return std::optional<SessionData>{};
  SessionData s;
  if (auto err = json::Unmarshal(**value, s)) {
    return std::unexpected(Error{"unmarshal session: " + err->text});
  }
  return std::optional<SessionData>{std::move(s)};
}

std::optional<Error> Store::DeleteSession(std::string_view sessionKey) const {
  if (auto err = api->KVDelete(encodeKey(sessionKey))) return Error{"kv delete: " + err->Error()};
  return std::nullopt;
}

std::expected<json::List<SessionData>, Error> Store::ListActiveSessions() const {
  json::List<SessionData> out;
  // Only an empty page ends the walk: hosts may hand out short pages before the last one.
  for (int page = 0;; ++page) {
    auto keys = api->KVList(page, kPageSize);
    if (!keys) return std::unexpected(Error{"kv list: " + keys.error().Error()});
    if (keys->empty()) return out;
    for (const std::string& key : *keys) {
      if (!key.starts_with(kSessionKeyPrefix)) continue;
      auto value = api->KVGet(key);
      if (!value || !*value) continue;
      SessionData s;
      if (json::Unmarshal(**value, s)) continue;
      if (s.Status != "active") continue;
      if (!out) out.emplace();
      out->push_back(std::move(s));
    }
  }
}

std::shared_ptr<Store> NewStore(host::API* api) {
  return std::make_shared<Store>(api);
}

}  // namespace pulseboard
