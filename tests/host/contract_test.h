// The contract table as GoogleTest cases: one case a row, a row the binding is excused from
// reported as skipped with its reason.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/host/contract.h"

namespace hosttest {

// Shown by ctest beside each case.
inline void PrintTo(const Row* row, std::ostream* os) {
  *os << row->name;
}

inline std::string RowName(const ::testing::TestParamInfo<const Row*>& info) {
  return std::string(info.param->name);
}

inline std::vector<const Row*> RowPointers() {
  std::vector<const Row*> out;
  for (const Row& r : ContractRows()) out.push_back(&r);
  return out;
}

inline void ExpectRow(const Row& row, const Subject& subject) {
  if (auto why = row.MarkFor(subject.name)) GTEST_SKIP() << *why;
  for (const std::string& f : CheckRow(row, subject)) ADD_FAILURE() << f;
}

}  // namespace hosttest
