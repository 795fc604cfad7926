#include "plugin/server/store.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"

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

namespace {

// Characters, not bytes: the reader has made every text valid UTF-8.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An absolute http or https URL with a host, and nothing in it a browser would read otherwise.
bool webURL(std::string_view url) {
  if (url.size() > kMaxLinkURL) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  std::string scheme;
  for (char c : url.substr(0, url.find(':'))) scheme += lower(c);
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(scheme.size());
  if (!rest.starts_with("://")) return false;
  const std::string_view host = rest.substr(3, rest.find_first_of("/?#", 3) - 3);
  if (host.empty()) return false;
  return std::ranges::none_of(url, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || c == '\\' || c == '"' || c == '<' || c == '>';
  });
}

}  // namespace

std::optional<Error> validateLinks(const json::List<Link>& links) {
  if (!links) return std::nullopt;
  if (links->size() > kMaxLinks) {
    return Error{"links: at most " + std::to_string(kMaxLinks) + " links"};
  }
  for (const Link& l : *links) {
    if (!webURL(l.URL)) return Error{"links: url must be an http or https URL"};
    if (characters(l.Label) > kMaxLinkLabel) {
      return Error{"links: label longer than " + std::to_string(kMaxLinkLabel) + " characters"};
    }
  }
  return std::nullopt;
}

bool hasDotSegment(std::string_view sessionKey) {
  for (std::size_t start = 0;;) {
    const std::size_t end = sessionKey.find('/', start);
    const std::string_view part = sessionKey.substr(start, end - start);
    if (part == "." || part == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// This process's copies of the active records it wrote, for ReadSessionToChange.
class Store::Copies {
 public:
  // The copy kept under `key`; none when there is none, or another writer changed the record
  // under one.
  std::optional<std::string> get(const std::string& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end() || it->second.shared) return std::nullopt;
    return it->second.text;
  }
  // After this process wrote `text` under `key`: kept when the record is active.
  void wrote(const std::string& key, const std::string& text, bool active) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (!active) {
      byKey_.erase(key);
      return;
    }
    Copy& c = slot(key);
    if (!c.shared) c.text = text;
  }
  // After a read: a copy already kept is brought up to date; reads alone do not fill it.
  void read(const std::string& key, const std::string& text, bool active) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end() || it->second.shared) return;
    if (active) {
      it->second.text = text;
    } else {
      byKey_.erase(it);
    }
  }
  // The record is gone or unknown; `conflicted`: another writer changed it under a copy, and it
  // is read afresh from then on.
  void drop(const std::string& key, bool conflicted) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (conflicted) {
      slot(key) = Copy{{}, true};
    } else {
      byKey_.erase(key);
    }
  }

 private:
  struct Copy {
    std::string text;
    bool shared = false;
  };
  Copy& slot(const std::string& key) REQUIRES(mu_) {
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return it->second;
    // Sessions this process stopped seeing (finished elsewhere) would fill it otherwise.
    if (byKey_.size() >= kKeptRecords) byKey_.erase(byKey_.begin());
    return byKey_[key];
  }

  base::Mutex mu_;
  std::unordered_map<std::string, Copy> byKey_ GUARDED_BY(mu_);
};

std::shared_ptr<Store::Copies> Store::newCopies() {
  return std::make_shared<Copies>();
}

std::optional<Error> Store::SaveSession(std::string_view sessionKey, const SessionData& s) const {
  // Writing a record cannot fail, so there is no "marshal session" error to report.
  const std::string text = json::Marshal(s);
  std::string key = encodeKey(sessionKey);
  if (auto err = api->KVSet(key, text)) {
    copies->drop(key, false);
    return Error{"kv set: " + err->Error()};
  }
  copies->wrote(key, text, s.Status == "active");
  return std::nullopt;
}

std::expected<std::optional<StoredSession>, Error> Store::ReadSession(
    std::string_view sessionKey) const {
  return readStored(encodeKey(sessionKey));
}

std::expected<std::optional<StoredSession>, Error> Store::readStored(std::string key) const {
  auto value = api->KVGet(key);
  if (!value) return std::unexpected(Error{"kv get: " + value.error().Error()});
  if (!*value) {
    copies->drop(key, false);
    return std::optional<StoredSession>{};
  }
  StoredSession s{std::move(key), std::move(**value), {}};
  if (auto err = json::Unmarshal(s.text, s.data)) {
    copies->drop(s.key, false);
    return std::unexpected(Error{"unmarshal session: " + err->text});
  }
  copies->read(s.key, s.text, s.data.Status == "active");
  return std::optional<StoredSession>{std::move(s)};
}

std::expected<std::optional<StoredSession>, Error> Store::ReadSessionToChange(
    std::string_view sessionKey) const {
  std::string key = encodeKey(sessionKey);
  if (auto text = copies->get(key)) {
    StoredSession s{std::move(key), std::move(*text), {}, true};
    if (!json::Unmarshal(s.text, s.data)) return std::optional<StoredSession>{std::move(s)};
    // A copy that does not decode (none should) is read afresh instead.
    key = std::move(s.key);
  }
  return readStored(std::move(key));
}

std::expected<std::optional<SessionData>, Error> Store::GetSession(
    std::string_view sessionKey) const {
  auto found = ReadSession(sessionKey);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<SessionData>{};
  return std::optional<SessionData>{std::move((*found)->data)};
}

std::optional<Error> Store::DeleteSession(std::string_view sessionKey) const {
  const std::string key = encodeKey(sessionKey);
  copies->drop(key, false);
  if (auto err = api->KVDelete(key)) return Error{"kv delete: " + err->Error()};
  return std::nullopt;
}

std::expected<bool, Error> Store::ReplaceSession(const StoredSession& was,
                                                 const SessionData& s) const {
  const std::string text = json::Marshal(s);
  auto done = api->KVCompareAndSet(was.key, was.text, text);
  if (!done) {
    copies->drop(was.key, false);
    return std::unexpected(Error{"kv set: " + done.error().Error()});
  }
  if (*done) {
    copies->wrote(was.key, text, s.Status == "active");
  } else {
    copies->drop(was.key, was.kept);
  }
  return *done;
}

std::expected<bool, Error> Store::RemoveSession(const StoredSession& was) const {
  auto done = api->KVCompareAndDelete(was.key, was.text);
  copies->drop(was.key, done && !*done && was.kept);
  if (!done) return std::unexpected(Error{"kv delete: " + done.error().Error()});
  return *done;
}

std::optional<StoredSession> Store::readListed(std::string key) const {
  auto value = api->KVGet(key);
  if (!value || !*value) return std::nullopt;
  StoredSession s{std::move(key), std::move(**value), {}};
  if (json::Unmarshal(s.text, s.data)) return std::nullopt;
  return s;
}

std::expected<std::vector<StoredSession>, Error> Store::walk() const {
  // Hosts page by offset, so a key removed or added before the walk's position while it runs
  // shifts the later pages: keys are skipped or seen twice. The walk lists again until two
  // listings agree; each key is read once, the first time it is listed.
  std::vector<StoredSession> out;
  std::set<std::string, std::less<>> read;
  std::vector<std::string> previous;
  for (int pass = 0; pass < kMaxWalks; ++pass) {
    std::vector<std::string> listed;
    // Only an empty page ends a listing: hosts may hand out short pages before the last one.
    for (int page = 0;; ++page) {
      auto keys = api->KVList(page, kPageSize);
      if (!keys) return std::unexpected(Error{"kv list: " + keys.error().Error()});
      if (keys->empty()) break;
      for (std::string& key : *keys) {
        if (!key.starts_with(kSessionKeyPrefix)) continue;
        listed.push_back(key);
        if (!read.insert(key).second) continue;
        auto s = readListed(std::move(key));
        if (s && s->data.Status == "active") out.push_back(std::move(*s));
      }
    }
    std::ranges::sort(listed);
    listed.erase(std::ranges::unique(listed).begin(), listed.end());
    if (pass > 0 && listed == previous) break;
    previous = std::move(listed);
  }
  // Listings that never agreed (the store kept changing) still leave every key any of them saw.
  return out;
}

namespace {

json::List<SessionData> onlyData(std::vector<StoredSession> records) {
  json::List<SessionData> out;
  if (records.empty()) return out;
  out.emplace();
  out->reserve(records.size());
  for (StoredSession& s : records) out->push_back(std::move(s.data));
  return out;
}

}  // namespace

std::expected<json::List<SessionData>, Error> Store::WalkActiveSessions() const {
  auto records = walk();
  if (!records) return std::unexpected(std::move(records.error()));
  return onlyData(std::move(*records));
}

std::expected<json::List<SessionData>, Error> Store::ListActiveSessions() const {
  auto records = ActiveRecords();
  if (!records) return std::unexpected(std::move(records.error()));
  return onlyData(std::move(*records));
}

std::shared_ptr<Store> NewStore(host::API* api) {
  return std::make_shared<Store>(api);
}

}  // namespace pulseboard
