/*
 * Keeps a list of processes in the key-value store, where an expiring heartbeat key per process
 * decides which ids stay. Joining and leaving change the heartbeat first, then share one loop that
 * reads the list, prunes it and writes it back by compare-and-set. A writer that loses the race
 * starts again from a fresh read.
 */
#include "plugin/server/nodes.h"

#include <algorithm>
#include <random>
#include <vector>

#include "plugin/server/store.h"

namespace pulseboard {

std::string NewNodeId() {
  std::random_device rd;
  std::string id;
  constexpr std::string_view kHex = "0123456789abcdef";
  // Each 32-bit draw gives eight digits, lowest four bits first, so 0x1A becomes "a1000000"; four
  // draws make 32 characters.
  for (int i = 0; i < 4; ++i) {
    for (std::uint32_t word = rd(), n = 0; n < 8; ++n, word >>= 4) id += kHex[word & 0xF];
  }
  return id;
}

std::optional<host::Error> NodeRegistry::Beat() const {
  if (auto err = api_->KVSetWithExpiry(HeartbeatKey(), "1", kHeartbeatSeconds))
    return host::Error{"kv set: " + err->Error()};
  return std::nullopt;
}

std::optional<host::Error> NodeRegistry::Join() const {
  // Listed before its heartbeat exists, the id could be pruned by another process's update.
  if (auto err = Beat()) return err;
  auto r = update(true);
  if (!r) return std::move(r.error());
  return std::nullopt;
}

std::expected<bool, host::Error> NodeRegistry::Leave() const {
  // The heartbeat goes first: of processes that stop together, the last to look sees that every
  // other one is gone, and sweeps.
  if (auto err = api_->KVDelete(HeartbeatKey()))
    return std::unexpected(host::Error{"kv delete: " + err->Error()});
  return update(false);
}

std::expected<bool, host::Error> NodeRegistry::update(bool in) const {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto text = api_->KVGet(kNodesKey);
    if (!text) return std::unexpected(host::Error{"kv get: " + text.error().Error()});
    NodeList list;
    // A list that cannot be read is written afresh: the heartbeats are what count.
    if (*text && json::Unmarshal(**text, list)) list = {};
    std::vector<std::string> others;
    // Own id and duplicates are skipped: for id "b", a stored c, b, a, a leaves c, a; if c's
    // heartbeat is gone, joining writes a, b.
    for (std::string& id : list.Nodes.value_or(std::vector<std::string>{}))
      if (id != id_ && std::ranges::find(others, id) == others.end()) others.push_back(id);
    std::vector<std::string> keys;
    for (const std::string& id : others) keys.push_back(std::string(kHeartbeatPrefix) + id);
    const auto beats = api_->KVGetMany(keys);
    NodeList next;
    next.Nodes.emplace();
    bool othersAlive = false;
    for (std::size_t i = 0; i < others.size() && i < beats.size(); ++i) {
      // One whose heartbeat cannot be read is not known to be gone.
      if (!beats[i] || *beats[i]) {
        next.Nodes->push_back(others[i]);
        othersAlive = true;
      }
    }
    if (in) next.Nodes->push_back(id_);
    // A fixed order makes equal sets marshal to equal text, so an unchanged list skips the write
    // below.
    std::ranges::sort(*next.Nodes);
    std::optional<std::string_view> old;
    if (*text) old = **text;
    const std::string value = next.Nodes->empty() ? std::string() : json::Marshal(next);
    if (old ? *old == value : value.empty()) return othersAlive;
    // False here means the stored value no longer matches old, so the next attempt rereads both
    // list and heartbeats.
    auto done = api_->KVCompareAndSet(kNodesKey, old, value);
    if (!done) return std::unexpected(host::Error{"kv set: " + done.error().Error()});
    if (*done) return othersAlive;
  }
  return std::unexpected(host::Error{"nodes: gave up after " + std::to_string(kMaxAttempts) +
                                     " tries, each undone by another writer"});
}

}  // namespace pulseboard
