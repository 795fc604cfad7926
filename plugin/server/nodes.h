// Which plugin processes share the key-value store, so that one process's stop can tell whether
// the sessions it sees are served by another.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "host/api.h"
#include "host/hooks.h"
#include "json/json.h"

namespace pulseboard {

// The ids of the processes that joined and have not left (some may have died since).
inline constexpr std::string_view kNodesKey = "pb_nodes";
// Followed by a process's id: its heartbeat, stored with an expiry and renewed well before it.
inline constexpr std::string_view kHeartbeatPrefix = "pb_node_";
inline constexpr std::int64_t kHeartbeatSeconds = 30;
inline constexpr std::chrono::seconds kHeartbeatEvery{10};

struct NodeList {
  json::List<std::string> Nodes;
};

// One process's entry among the nodes. A process whose heartbeat ran out counts as gone, whether
// it left or died; whoever next writes the list drops it.
class NodeRegistry {
 public:
  NodeRegistry(host::API* api, std::string id) : api_(api), id_(std::move(id)) {}

  const std::string& Id() const { return id_; }
  std::string HeartbeatKey() const { return std::string(kHeartbeatPrefix) + id_; }

  // Writes the heartbeat, then the id into the list.
  [[nodiscard]] std::optional<host::Error> Join() const;
  [[nodiscard]] std::optional<host::Error> Beat() const;
  // Removes the heartbeat and the id, and tells whether another process's heartbeat is fresh.
  [[nodiscard]] std::expected<bool, host::Error> Leave() const;

 private:
  // Rewrites the list with this id in or out and the ids without a heartbeat dropped; whether
  // another id with a heartbeat is on it.
  [[nodiscard]] std::expected<bool, host::Error> update(bool in) const;

  host::API* api_;
  std::string id_;
};

// A fresh random id: two processes never draw the same one.
std::string NewNodeId();

}  // namespace pulseboard

template <>
struct json::Record<pulseboard::NodeList> {
  using T = pulseboard::NodeList;
  static constexpr std::string_view name = "NodeList";
  static constexpr auto fields = std::tuple{json::field("nodes", &T::Nodes)};
};
