// The key-value entries in key order, with the entry at any position found in O(log N), so a page
// of a listing costs O(page + log N) however far into the keys it starts. Every key is here; a
// value only while it is cached (see Store), so the memory a store of long history costs is
// that of its keys.
#pragma once

#include <atomic>
#include <cstddef>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace standalone {

struct KVEntry {
  std::string value;
  bool cached = false;
  // Set when the value was used since the last eviction sweep passed; set under a shared lock.
  mutable std::atomic<bool> recent{false};

  KVEntry() = default;
  // The tree copies entries in; the flag is no reason to forbid it.
  KVEntry(const KVEntry& o) : value(o.value), cached(o.cached), recent(o.recent.load()) {}
  KVEntry& operator=(const KVEntry& o) {
    value = o.value;
    cached = o.cached;
    recent = o.recent.load();
    return *this;
  }
};

class KVIndex {
  // A red-black tree whose nodes also count their subtree (libstdc++'s policy-based containers).
  using Tree =
      __gnu_pbds::tree<std::string, KVEntry, std::less<std::string>, __gnu_pbds::rb_tree_tag,
                       __gnu_pbds::tree_order_statistics_node_update>;

 public:
  using iterator = Tree::iterator;

  iterator begin() { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  std::size_t size() const { return tree_.size(); }
  void clear() { tree_.clear(); }

  iterator find(std::string_view key) { return tree_.find(std::string(key)); }
  iterator lower_bound(const std::string& key) { return tree_.lower_bound(key); }
  // Inserts `key` when missing; the entry either way.
  iterator get(const std::string& key) {
    auto it = tree_.find(key);
    if (it != tree_.end()) return it;
    return tree_.insert(std::make_pair(key, KVEntry())).first;
  }
  void erase(iterator it) { tree_.erase(it); }

  // The entry at position `n` in key order; end() past the last.
  iterator nth(std::size_t n) { return tree_.find_by_order(n); }

 private:
  Tree tree_;
};

}  // namespace standalone
