// The key-value entries in key order, with the entry at any position found in O(log N), so a page
// of a listing costs O(page + log N) however far into the keys it starts.
#pragma once

#include <cstddef>
#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace standalone {

class KVIndex {
  // A red-black tree whose nodes also count their subtree (libstdc++'s policy-based containers).
  using Tree =
      __gnu_pbds::tree<std::string, std::string, std::less<std::string>, __gnu_pbds::rb_tree_tag,
                       __gnu_pbds::tree_order_statistics_node_update>;

 public:
  using iterator = Tree::iterator;

  iterator begin() { return tree_.begin(); }
  iterator end() { return tree_.end(); }
  std::size_t size() const { return tree_.size(); }
  void clear() { tree_.clear(); }

  iterator find(std::string_view key) { return tree_.find(std::string(key)); }
  void emplace(std::string key, std::string value) {
    tree_.insert(std::make_pair(std::move(key), std::move(value)));
  }
  void insert_or_assign(const std::string& key, std::string value) {
    auto it = tree_.find(key);
    if (it != tree_.end()) {
      it->second = std::move(value);
      return;
    }
    tree_.insert(std::make_pair(key, std::move(value)));
  }
  void erase(iterator it) { tree_.erase(it); }
  std::size_t erase(std::string_view key) { return tree_.erase(std::string(key)) ? 1 : 0; }

  // The entry at position `n` in key order; end() past the last.
  iterator nth(std::size_t n) { return tree_.find_by_order(n); }

 private:
  Tree tree_;
};

}  // namespace standalone
