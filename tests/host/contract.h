// The host::API contract as one table of rows, and the one checker every binding's test calls
// (as Go's fstest.TestFS is for file systems). The checker needs no test framework: the
// Mattermost binding runs it inside a plugin process and sends its report back as text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/api.h"

namespace hosttest {

// What a host with users and channels is set up to know: a user who may read kChannel, one who
// may read nothing, a system admin, the open channel kChannel with the plugin's bot in it, the
// direct message kDirect without it, and a channel no host knows. 26-character ids, as Mattermost
// takes them.
inline constexpr std::string_view kReader = "contractreader000000000001";
inline constexpr std::string_view kStranger = "contractstranger0000000001";
inline constexpr std::string_view kAdmin = "contractadmin0000000000001";
inline constexpr std::string_view kChannel = "contractchannel00000000001";
inline constexpr std::string_view kDirect = "contractdirect000000000001";
inline constexpr std::string_view kUnknownChannel = "contractnowhere00000000001";

// The settings a host serves when its test cannot change them: fields of the right kind and of
// the wrong kind, and one no record has.
inline constexpr std::string_view kStartSettings = R"({"Name":"n","Count":"many","Other":true})";

// What the checker needs of a binding beyond host::API.
struct Subject {
  std::string name;  // looked up in each row's marks
  // A host with no key stored, for one row; the reference holds until the next call.
  std::function<host::API&()> fresh;
  // Serves `text` as the plugin's settings from now on; empty when the host serves
  // kStartSettings and cannot be told otherwise.
  std::function<bool(std::string_view text)> setSettings;
  bool users = false;     // kReader may read kChannel; otherwise the host has no users
  std::string admin;      // the user who holds ManageSystem; empty: nobody does
  bool commands = false;  // the host has slash commands
};

// What a row may use: the subject, the host it made fresh, and the failures seen so far.
struct Check {
  const Subject& subject;
  host::API& api;
  // Records `what` as a failure unless `ok`; returns `ok`.
  bool Expect(bool ok, std::string what);
  std::vector<std::string> failures;
};

// A binding excused from a row by its design, and why.
struct Mark {
  std::string_view binding;
  std::string_view reason;
};

struct Row {
  std::string_view name;  // letters only: it names a test case
  std::function<void(Check&)> run;
  std::vector<Mark> marks;
  // The reason `binding` is excused from this row, if it is.
  std::optional<std::string_view> MarkFor(std::string_view binding) const;
};

const std::vector<Row>& ContractRows();

// The failures of one row on `subject` (none for a row it is excused from).
std::vector<std::string> CheckRow(const Row& row, const Subject& subject);

// Every row on `subject`, one line each: "PASS name", "FAIL name: what" (one per failure) or
// "MARK name: reason".
std::string CheckContract(const Subject& subject);

// What a compare-and-set does, case by case: the stored value before and after, the call's
// arguments and its answer. Also run by the stand-alone store's own test.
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
      {"empty old inserts when absent", std::nullopt, "", "v", true, "v"},
      {"replace when equal", "a", "a", "b", true, "b"},
      {"replace refused when different", "a", "x", "b", false, "a"},
      {"replace refused when absent", std::nullopt, "a", "b", false, std::nullopt},
      {"empty new removes", "a", "a", "", true, std::nullopt},
      {"empty new over nothing holds when absent", std::nullopt, std::nullopt, "", true,
       std::nullopt},
      {"delete when equal", "a", "a", std::nullopt, true, std::nullopt},
      {"delete refused when different", "a", "b", std::nullopt, false, "a"},
      {"delete refused when absent", std::nullopt, "a", std::nullopt, false, std::nullopt},
      {"delete with empty old never matches", "a", "", std::nullopt, false, "a"},
  };
  return cases;
}

}  // namespace hosttest
