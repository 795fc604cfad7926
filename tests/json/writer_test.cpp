// The writer's exact bytes: string escapes, records by their field tables, dynamic values.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/json/records.h"

namespace {
using jsontest::Mixed;
using jsontest::Session;

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(WriteString, EscapesExactly) {
  const StringCase cases[] = {
      {"plain", "run-42", R"("run-42")"},
      {"empty", "", R"("")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"html", "a<b&c>d", R"("a\u003cb\u0026c\u003ed")"},
      {"copied as is", "\x7f/'", "\"\x7f/'\""},
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"encoded U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation", "\x80", R"("\ufffd")"},
      {"overlong form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"cut sequence then ASCII", "\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"cut sequence at end", "\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // The prefix shows that WriteString appends and leaves what the string already holds alone.
    std::string out = "prefix:";
    json::WriteString(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.out) << c.name;
  }
}

TEST(WriteString, FromItsOwnOutput) {
  std::string out = "a<b and a long enough tail to need more room";
  // The input is a view into the string being appended to. Growing that string can move its
  // buffer, so the writer must still read a<b correctly after a reallocation; the long tail keeps
  // the text out of the small in-object buffer.
  json::WriteString(out, std::string_view(out).substr(0, 3));
  EXPECT_EQ(out, R"(a<b and a long enough tail to need more room"a\u003cb")");
}

// A session with no work done yet: Lines present but empty, counters at zero, root, children and
// links unset. The cases below start from it and change what they test.
Session opened() {
  Session s;
  s.SessionKey = "run-42";
  s.PostID = "p1";
  s.ChannelID = "c1";
  s.AgentID = "agent-7";
  s.Status = "active";
  s.Lines.emplace();
  return s;
}

TEST(WriteRecord, SessionTexts) {
  Session updated = opened();
  updated.Status = "running";
  updated.Lines = std::vector<std::string>{"a<b"};
  updated.ElapsedMs = 1500;
  updated.TokenCount = 20;

  Session rooted = opened();
  rooted.RootID = "r1";
  rooted.Status = "running";
  // Absent rather than empty, so the text has null where opened() alone gives [].
  rooted.Lines.reset();
  // Apart from its key the child keeps the defaults, so its text shows omission at a nested level:
  // no root_id, children or links, but lines as null.
  Session child;
  child.SessionKey = "sub";
  rooted.Children = std::vector<Session>{child};

  Session emptyChildren = opened();
  // Present without elements: omitempty drops it just as it drops an absent list.
  emptyChildren.Children.emplace();

  Session extremes = opened();
  // The lowest int64 has no positive counterpart, so a writer that negated it in the same type
  // would overflow.
  extremes.ElapsedMs = std::numeric_limits<std::int64_t>::min();
  extremes.TokenCount = std::numeric_limits<std::int64_t>::max();
  extremes.StartTimeMs = -3;

  const struct {
    const char* name;
    Session s;
    std::string text;
  } cases[] = {
      {"just opened", opened(),
       R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7","status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0})"},
      {"after an update", updated,
       R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7","status":"running","lines":["a\u003cb"],"elapsed_ms":1500,"token_count":20,"start_time_ms":0})"},
      {"root, absent lines, one child", rooted,
       R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","root_id":"r1","agent_id":"agent-7","status":"running","lines":null,"elapsed_ms":0,"token_count":0,"children":[{"session_key":"sub","post_id":"","channel_id":"","agent_id":"","status":"","lines":null,"elapsed_ms":0,"token_count":0,"start_time_ms":0}],"start_time_ms":0})"},
      {"present but empty children left out", emptyChildren,
       R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7","status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0})"},
      {"integer extremes", extremes,
       R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7","status":"active","lines":[],"elapsed_ms":-9223372036854775808,"token_count":9223372036854775807,"start_time_ms":-3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.s), c.text) << c.name;
}

TEST(WriteRecord, OtherMemberKinds) {
  Mixed empty;
  Mixed full;
  full.Flag = true;
  full.Tags = {"x", "<"};
  // Added b first yet written a first, because an object's keys are sorted.
  full.Extra = json::Object{{"b", 1}, {"a", nullptr}};
  // Raw text goes into the output as it is, with no second round of quoting or escaping.
  full.Blob = json::Raw{R"({"pre":"encoded"})"};
  full.Count = -1;
  // Empty vector is [], empty Raw is null; bool, Value and integer marked omitempty go.
  EXPECT_EQ(json::Marshal(empty), R"({"tags":[],"blob":null})");
  EXPECT_EQ(
      json::Marshal(full),
      R"({"flag":true,"tags":["x","\u003c"],"extra":{"a":null,"b":1},"blob":{"pre":"encoded"},"count":-1})");
}

TEST(WriteList, AbsentEmptyAndFull) {
  json::List<std::string> absent;
  // The inner vector makes the list present; the default-constructed one above is absent.
  json::List<std::string> empty{std::vector<std::string>{}};
  json::List<std::string> two{std::vector<std::string>{"a", ""}};
  EXPECT_EQ(json::Marshal(absent), "null");
  EXPECT_EQ(json::Marshal(empty), "[]");
  EXPECT_EQ(json::Marshal(two), R"(["a",""])");
  json::List<Session> sessions{std::vector<Session>{Session{}}};
  EXPECT_EQ(
      json::Marshal(sessions),
      R"([{"session_key":"","post_id":"","channel_id":"","agent_id":"","status":"","lines":null,"elapsed_ms":0,"token_count":0,"start_time_ms":0}])");
}

// Object keys sort by unsigned byte: the empty key, then B (0x42), b (0x62) and the key starting
// with 0xc3. Compared as signed chars, 0xc3 would be negative and move ahead of B. Raw keeps its
// digits, so 1.50 is not shortened to 1.5.
TEST(WriteValue, DynamicValues) {
  const struct {
    const char* name;
    json::Value v;
    std::string text;
  } cases[] = {
      {"keys sorted whatever the order added",
       json::Object{
           {"status", "ok"}, {"active_sessions", 3}, {"plugin_id", "com.ferncove.pulseboard"}},
       R"({"active_sessions":3,"plugin_id":"com.ferncove.pulseboard","status":"ok"})"},
      {"byte order: upper case, then lower, then non-ASCII",
       json::Object{{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}, {"", 4}},
       "{\"\":4,\"B\":3,\"b\":2,\"\xc3\xa9\":1}"},
      {"keys escaped like values", json::Object{{"<k>", true}}, R"({"\u003ck\u003e":true})"},
      {"nested", json::Object{{"a", json::Array{1, "x", false, nullptr, json::Object{}}}},
       R"({"a":[1,"x",false,null,{}]})"},
      {"empty array", json::Array{}, "[]"},
      {"raw verbatim", json::Raw{"1.50"}, "1.50"},
      {"absent text list", json::Value(json::List<std::string>{}), "null"},
      {"text list", json::Value(json::List<std::string>{std::vector<std::string>{"a"}}),
       R"(["a"])"},
      {"null", json::Value(), "null"},
      {"negative", json::Value(-12), "-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(c.v), c.text) << c.name;
}

TEST(Write, AppendsToExistingText) {
  std::string out = "[";
  // Write appends one value and no separator; commas and brackets are the caller's.
  json::Write(out, std::int64_t{5});
  out += ',';
  json::Write(out, true);
  out += ',';
  json::Write(out, std::string("s"));
  out += ']';
  EXPECT_EQ(out, R"([5,true,"s"])");
}

}  // namespace
