// What a compare-and-set does, as every host must: one table for each binding's own test.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hosttest {

struct CompareAndSetCase {
  std::string name;
  std::optional<std::string> stored;
  std::optional<std::string> old;   // KVCompareAndSet's; for a delete (new absent) the delete's
  std::optional<std::string> next;  // absent: KVCompareAndDelete
  bool changed;
  std::optional<std::string> after;
};

inline const std::vector<CompareAndSetCase>& CompareAndSetCases() {
  static const std::vector<CompareAndSetCase> cases = {
      {"insert when absent", std::nullopt, std::nullopt, "v", true, "v"},
      {"insert refused when present", "a", std::nullopt, "v", false, "a"},
      {"empty old is no old", "a", "", "v", false, "a"},
      {"replace when equal", "a", "a", "b", true, "b"},
      {"replace refused when different", "a", "x", "b", false, "a"},
      {"replace refused when absent", std::nullopt, "a", "b", false, std::nullopt},
      {"empty new removes", "a", "a", "", true, std::nullopt},
      {"delete when equal", "a", "a", std::nullopt, true, std::nullopt},
      {"delete refused when different", "a", "b", std::nullopt, false, "a"},
      {"delete refused when absent", std::nullopt, "a", std::nullopt, false, std::nullopt},
  };
  return cases;
}

}  // namespace hosttest
