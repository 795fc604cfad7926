// The reader: syntax failure texts, wrong-kind texts with their key paths, null and duplicate
// key rules, key matching, string decoding and nesting.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/json/records.h"

namespace {
using jsontest::CreateRequest;
using jsontest::Mixed;
using jsontest::Session;

// A record with something in every field, to show what a read leaves alone.
Session prefilled() {
  // Each field gets a value other than its default, so a field that a read wrongly clears or
  // overwrites shows up in a comparison. One child has lines and the other has none, which covers
  // both the present and the absent list inside an element. Each call builds a new record, so a
  // test can change one copy and compare it with another.
  Session s;
  s.SessionKey = "k";
  s.PostID = "p";
  s.ChannelID = "c";
  s.RootID = "r";
  s.AgentID = "a";
  s.Status = "s";
  s.Lines = std::vector<std::string>{"x", "y"};
  s.ElapsedMs = 7;
  s.TokenCount = 8;
  Session c1;
  c1.SessionKey = "c1";
  c1.Lines = std::vector<std::string>{"z"};
  c1.ElapsedMs = 1;
  Session c2;
  c2.SessionKey = "c2";
  s.Children = std::vector<Session>{c1, c2};
  s.StartTimeMs = 9;
  return s;
}

// in is a std::string so that tests can build long inputs; text is the whole expected message,
// compared exactly.
struct FailCase {
  std::string in;
  std::string text;
};

// Each input stops the scanner in a different place, and the end of the message names what it was
// reading there. "01" shows that a number ends after a leading zero: the 1 is then reported as
// following the top-level value, not as a bad digit.
TEST(ReadSyntax, EveryScannerState) {
  const FailCase cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\n\"", "invalid character '\\n' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\'")", "invalid character '\\'' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fa1se", "invalid character '1' in literal false (expecting 'l')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    Session s = prefilled();
    auto err = json::Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    // The kind matters besides the text, since callers can tell from it whether the target may
    // have been changed: a syntax failure leaves it alone, a wrong kind does not.
    EXPECT_EQ(err->kind, json::Error::Kind::Syntax) << c.in;
    EXPECT_EQ(err->text, c.text) << c.in;
    // The whole record is compared, so a reader that stored members as it went and met the bad
    // byte later would be caught.
    EXPECT_EQ(s, prefilled()) << "target touched by " << c.in;
  }
}

TEST(ReadSyntax, OffendingByteQuoting) {
  const FailCase cases[] = {
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)"},
      {"\t\v", R"(invalid character '\v' looking for beginning of value)"},
      {"\"", "unexpected end of JSON input"},
      {"[\"a\"\"", R"(invalid character '"' after array element)"},
      {"'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\x80", R"(invalid character '\u0080' looking for beginning of value)"},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"\xad", R"(invalid character '\u00ad' looking for beginning of value)"},
      {"\xc2", "invalid character '\xc3\x82' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      // A valid multi-byte character is still shown one byte at a time.
      {"\xc3\xa9", "invalid character '\xc3\x83' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Session s;
    auto err = json::Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->text, c.text) << c.in;
  }
}

// Where a blank would be allowed, as inside a string, after a key or between elements, the message
// is the one for the end of the input. Where it would not be, the blank itself is blamed: "tru"
// still needs an e, so the text is the one "tru " would give.
TEST(ReadSyntax, EndOfInput) {
  // Where the input stops inside a number, literal or escape, the end reads as a blank.
  const FailCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1,)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"({"status":"\u00)", "invalid character ' ' in \\u hexadecimal character escape"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1E-", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"f", "invalid character ' ' in literal false (expecting 'a')"},
      {"[nu", "invalid character ' ' in literal null (expecting 'l')"},
  };
  for (const auto& c : cases) {
    Session s = prefilled();
    auto err = json::Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->text, c.text) << c.in;
    EXPECT_EQ(s, prefilled()) << c.in;
  }
}

// The limit is 10000 open arrays and objects together. The deepest accepted text has 9999 arrays
// and one object; putting {} inside that object makes 10001, so the inner brace is the one
// reported.
TEST(ReadSyntax, DepthLimit) {
  // As deep as the limit allows: read, written back and freed without deep recursion.
  const std::string deepest = std::string(9999, '[') + R"({"a":1})" + std::string(9999, ']');
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(deepest, v));
  // The input has no blanks, so the compact output must equal it byte for byte.
  EXPECT_EQ(json::Marshal(v), deepest);
  const FailCase cases[] = {
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
      {std::string(9999, '[') + R"({"a":{})" + std::string(9999, ']'),
       "invalid character '{' exceeded max depth"},
      // The limit is met before the end of the input is noticed.
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
      {std::string(10000, '['), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Session s = prefilled();
    auto err = json::Unmarshal(c.in, s);
    ASSERT_TRUE(err);
    // Prints the length and not the input, which is 10000 bytes or more.
    EXPECT_EQ(err->text, c.text) << c.in.size();
    EXPECT_EQ(s, prefilled());
  }
}

// Pairs an input with the full text expected from a failure of kind Type.
struct TypeCase {
  std::string in;
  std::string text;
};

// The path starts with the record's type name and adds the keys from the outside in, without array
// positions: SessionData.children.children.elapsed_ms. A bad element reports the element type,
// string, where a bad list reports []string. The literal is quoted only when a number meets an
// integer field it does not fit, so 1.5 is shown for elapsed_ms but the 5 given to status is not.
// With no field around it, the text says "Go value" instead.
TEST(ReadWrongKind, TextsAndKeyPaths) {
  const TypeCase cases[] = {
      {R"({"elapsed_ms":"5"})",
       "json: cannot unmarshal string into Go struct field SessionData.elapsed_ms of type int64"},
      {R"({"elapsed_ms":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field SessionData.elapsed_ms of type "
       "int64"},
      {R"({"token_count":1e3})",
       "json: cannot unmarshal number 1e3 into Go struct field SessionData.token_count of type "
       "int64"},
      {R"({"start_time_ms":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "SessionData.start_time_ms of type int64"},
      {R"({"elapsed_ms":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into Go struct field "
       "SessionData.elapsed_ms of type int64"},
      {R"({"elapsed_ms":true})",
       "json: cannot unmarshal bool into Go struct field SessionData.elapsed_ms of type int64"},
      {R"({"status":5})",
       "json: cannot unmarshal number into Go struct field SessionData.status of type string"},
      {R"({"status":{}})",
       "json: cannot unmarshal object into Go struct field SessionData.status of type string"},
      {R"({"status":[]})",
       "json: cannot unmarshal array into Go struct field SessionData.status of type string"},
      {R"({"lines":"x"})",
       "json: cannot unmarshal string into Go struct field SessionData.lines of type []string"},
      {R"({"lines":["a",2]})",
       "json: cannot unmarshal number into Go struct field SessionData.lines of type string"},
      {R"({"children":{}})",
       "json: cannot unmarshal object into Go struct field SessionData.children of type "
       "[]main.SessionData"},
      {R"({"children":["x"]})",
       "json: cannot unmarshal string into Go struct field SessionData.children of type "
       "main.SessionData"},
      {R"({"children":[{"children":[{"elapsed_ms":"1"}]}]})",
       "json: cannot unmarshal string into Go struct field "
       "SessionData.children.children.elapsed_ms of type int64"},
      // The path names the field's own key, whatever case the input used.
      {R"({"CHILDREN":[{"Lines":[false]}]})",
       "json: cannot unmarshal bool into Go struct field SessionData.children.lines of type "
       "string"},
      {"[]", "json: cannot unmarshal array into Go value of type main.SessionData"},
      {R"("x")", "json: cannot unmarshal string into Go value of type main.SessionData"},
      {"12", "json: cannot unmarshal number into Go value of type main.SessionData"},
      // First failure wins.
      {R"({"status":1,"elapsed_ms":"x"})",
       "json: cannot unmarshal number into Go struct field SessionData.status of type string"},
  };
  for (const auto& c : cases) {
    // A fresh record will do here, since only the failure is looked at; RestIsStillRead covers
    // what the target holds afterwards.
    Session s;
    auto err = json::Unmarshal(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err->kind, json::Error::Kind::Type) << c.in;
    EXPECT_EQ(err->text, c.text) << c.in;
  }
}

// Covers targets other than a single Session: a request record, a list as the top-level value and
// a record with other field types.
TEST(ReadWrongKind, OtherTargets) {
  CreateRequest req;
  auto err = json::Unmarshal(R"([{"session_key":"a"}])", req);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "json: cannot unmarshal array into Go value of type main.CreateSessionRequest");

  json::List<Session> list;
  // Both elements are wrong, the first in its lines and the second by being a number. The text is
  // that of the first failure, and the list still gets two elements, because a bad element keeps
  // its place.
  err = json::Unmarshal(R"([{"lines":"x"},7])", list);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->text,
      "json: cannot unmarshal string into Go struct field SessionData.lines of type []string");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);

  // The list is still filled from the read above; the failure concerns the top-level value, so the
  // text names the list type and no field.
  err = json::Unmarshal(R"({"a":1})", list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "json: cannot unmarshal object into Go value of type []main.SessionData");

  Mixed m;
  // Both members are of the wrong kind. flag comes first in the input, so it supplies the text.
  err = json::Unmarshal(R"({"flag":"yes","tags":"t"})", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "json: cannot unmarshal string into Go struct field Mixed.flag of type bool");
}

// A wrong kind costs just the value concerned. elapsed_ms stays 7, the number in lines leaves "x"
// in place while "b" replaces "y", and token_count is read although two failures came before it.
TEST(ReadWrongKind, RestIsStillRead) {
  Session s = prefilled();
  auto err = json::Unmarshal(
      R"({"elapsed_ms":"5","status":"running","lines":[1,"b"],"token_count":3})", s);
  ASSERT_TRUE(err);
  Session want = prefilled();
  want.Status = "running";
  want.Lines = std::vector<std::string>{"x", "b"};  // the bad element keeps what it had
  want.TokenCount = 3;
  EXPECT_EQ(s, want);
}

// Null leaves a text, a number or an array element as it was, but makes an optional list absent.
// Each change function turns a prefilled record into the expected one, so a case states just the
// difference and the remaining fields are checked for free.
TEST(ReadNull, Rules) {
  const struct {
    const char* name;
    std::string in;
    std::function<void(Session&)> change;
  } cases[] = {
      {"top-level null", "null", [](Session&) {}},
      {"texts and integers stay",
       R"({"session_key":null,"status":null,"elapsed_ms":null,"start_time_ms":null})",
       [](Session&) {}},
      {"a list becomes absent", R"({"lines":null,"children":null})",
       [](Session& s) {
         s.Lines.reset();
         s.Children.reset();
       }},
      {"null elements keep what the element had", R"({"lines":[null,null,null]})",
       [](Session& s) {
         // The first two elements existed and keep "x" and "y"; the third is new and starts empty.
         s.Lines = std::vector<std::string>{"x", "y", ""};
       }},
      {"null record element", R"({"children":[null]})", [](Session& s) { s.Children->resize(1); }},
      {"empty array is present and empty", R"({"lines":[]})",
       [](Session& s) { s.Lines.emplace(); }},
  };
  for (const auto& c : cases) {
    Session s = prefilled();
    auto err = json::Unmarshal(c.in, s);
    // The streamed part is evaluated only when the expectation fails, which is when err holds
    // something to read.
    EXPECT_FALSE(err) << c.name << ": " << err->text;
    Session want = prefilled();
    c.change(want);
    EXPECT_EQ(s, want) << c.name;
  }
  // With no earlier contents to keep, null elements come out as default values: an empty text and
  // an empty record.
  Session fresh;
  ASSERT_FALSE(json::Unmarshal(R"({"lines":["a",null],"children":[null]})", fresh));
  EXPECT_EQ(fresh.Lines, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(fresh.Children, std::vector<Session>{Session{}});
}

// An expected key of "" means that the input matched no field, which is not an error. Folding
// covers case and the two special letters but not accents, blanks or a missing underscore, and a
// session_key inside another object does not count. The split literals are needed because a hex
// escape takes in each hex digit after it: without the break, the e of "ey" would become part of
// \xaa.
TEST(ReadKeys, ExactThenFolded) {
  const struct {
    std::string in;
    std::string key;
  } cases[] = {
      {R"({"session_key":"x"})", "x"},
      {R"({"SESSION_KEY":"x"})", "x"},
      {R"({"Session_Key":"x"})", "x"},
      {"{\"session_\xe2\x84\xaa"
       "ey\":\"x\"}",
       "x"},  // KELVIN SIGN for k
      {"{\"\xc5\xbf"
       "ession_key\":\"x\"}",
       "x"},  // LONG S for s
      {"{\"\xc5\xbf"
       "e\xc5\xbf\xc5\xbf"
       "ion_\xe2\x84\xaa"
       "EY\":\"x\"}",
       "x"},
      {R"({"session\u005fkey":"x"})", "x"},  // keys are unescaped before matching
      {R"({"session_kéy":"x"})", ""},
      {R"({"session_key ":"x"})", ""},
      {R"({"sessionkey":"x"})", ""},
      {R"({"foo":1,"bar":{"session_key":"no"},"baz":[1,{"a":"b"}]})", ""},
  };
  for (const auto& c : cases) {
    Session s;
    auto err = json::Unmarshal(c.in, s);
    EXPECT_FALSE(err) << c.in;
    EXPECT_EQ(s.SessionKey, c.key) << c.in;
  }
}

// The two keys of this record differ only in case, which makes the choice between an exact and a
// folded match visible.
struct TwoCase {
  std::string lower;
  std::string upper;
};
}  // namespace

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template. It also has to come before the first read into a TwoCase, which
// would otherwise use the general template.
template <>
struct json::Record<TwoCase> {
  static constexpr std::string_view name = "TwoCase";
  // The order is part of the test: "Name" comes first, so a key that matches both fields only by
  // folding goes to upper.
  static constexpr auto fields =
      std::tuple{json::field("Name", &TwoCase::upper), json::field("name", &TwoCase::lower)};
};

namespace {
// For "name" the first field in the table would already match by folding, yet the value must land
// in lower. A matcher that took the first hit in a single pass would fail here.
TEST(ReadKeys, ExactMatchBeatsEarlierFoldedField) {
  const struct {
    const char* in;
    const char* upper;
    const char* lower;
  } cases[] = {
      {R"({"name":"a"})", "", "a"},
      {R"({"Name":"a"})", "a", ""},
      {R"({"NAME":"a"})", "a", ""},  // folded: the first field in the table
  };
  for (const auto& c : cases) {
    TwoCase t;
    ASSERT_FALSE(json::Unmarshal(c.in, t));
    EXPECT_EQ(t.upper, c.upper) << c.in;
    EXPECT_EQ(t.lower, c.lower) << c.in;
  }
}

TEST(ReadStrings, EscapesAndRepairs) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escape", R"("\u00e9\u20AC\u0000")", std::string("\xc3\xa9\xe2\x82\xac\0", 6)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone high", R"("a\ud800b")",
       "a\xef\xbf\xbd"
       "b"},
      {"lone low", R"("\udc00")", "\xef\xbf\xbd"},
      {"high then other escape", R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"two highs", R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"low then high", R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid UTF-8 kept", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid byte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"html kept", R"("\u003ca\u0026b\u003e")", "<a&b>"},
  };
  for (const auto& c : cases) {
    // Starts with other text, so a reader that appended to the target or left it unwritten would
    // be noticed.
    std::string s = "old";
    auto err = json::Unmarshal(c.in, s);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(s, c.out) << c.name;
  }
}

// Covers both ends of int64, the negative zero, which reads as 0, and blanks around the number.
TEST(ReadIntegers, Accepted) {
  const struct {
    const char* in;
    std::int64_t v;
  } cases[] = {{"0", 0},
               {"-0", 0},
               {"-3", -3},
               {" 1500 ", 1500},
               {"9223372036854775807", INT64_MAX},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    // Not zero, so the cases that expect 0 prove that the value was stored.
    std::int64_t v = 42;
    EXPECT_FALSE(json::Unmarshal(c.in, v)) << c.in;
    EXPECT_EQ(v, c.v) << c.in;
  }
}

// A repeated key is read into what the earlier one left, and another spelling of the key counts as
// the same field. Texts and numbers are replaced; lists are reused element by element and then cut
// or grown to the new length.
TEST(ReadDuplicates, ReadAgainIntoTheSameField) {
  const struct {
    const char* name;
    std::string in;
    std::function<void(Session&)> change;
  } cases[] = {
      {"later text wins", R"({"status":"a","STATUS":"b"})", [](Session& s) { s.Status = "b"; }},
      {"later number wins", R"({"elapsed_ms":1,"elapsed_ms":2})",
       [](Session& s) { s.ElapsedMs = 2; }},
      {"list read over and cut", R"({"lines":["a","b","c"],"lines":["d"]})",
       [](Session& s) { s.Lines = std::vector<std::string>{"d"}; }},
      {"record elements keep unnamed fields", R"({"children":[{"status":"x"}]})",
       [](Session& s) {
         // The list shrinks from two children to one. That one is still c1 with its key, lines and
         // elapsed time, and it gains just the status.
         s.Children->resize(1);
         (*s.Children)[0].Status = "x";
       }},
      {"later null makes the list absent", R"({"lines":["a"],"lines":null})",
       [](Session& s) { s.Lines.reset(); }},
      {"grown elements start empty", R"({"lines":["a"],"lines":[null,null,"q"]})",
       [](Session& s) {
         // Prefilled "x" and "y" are first cut to "a" and then grown to three. The second element
         // is empty: the "y" that was cut off must not come back.
         s.Lines = std::vector<std::string>{"a", "", "q"};
       }},
  };
  for (const auto& c : cases) {
    Session s = prefilled();
    EXPECT_FALSE(json::Unmarshal(c.in, s)) << c.name;
    Session want = prefilled();
    c.change(want);
    EXPECT_EQ(s, want) << c.name;
  }
}

TEST(ReadDynamic, Values) {
  const struct {
    const char* in;
    json::Value v;
  } cases[] = {
      {"null", json::Value()},
      {"true", json::Value(true)},
      {"-5", json::Value(-5)},
      {"1.50", json::Value(json::Raw{"1.50"})},
      {"1e2", json::Value(json::Raw{"1e2"})},
      {"9223372036854775808", json::Value(json::Raw{"9223372036854775808"})},
      {R"("a\u003c")", json::Value("a<")},
      {R"([1,[],{}])", json::Value(json::Array{1, json::Array{}, json::Object{}})},
      {R"({"b":1,"a":{"c":[null]},"b":2})",
       json::Value(json::Object{{"a", json::Object{{"c", json::Array{nullptr}}}}, {"b", 2}})},
  };
  for (const auto& c : cases) {
    // A dynamic value is replaced whatever the input holds; even null, which leaves a plain text
    // field alone, removes the "old" here.
    json::Value v = "old";
    EXPECT_FALSE(json::Unmarshal(c.in, v)) << c.in;
    EXPECT_EQ(v, c.v) << c.in;
  }
}

// Covers the field types Session lacks. tags is cut from three elements to one, and blob keeps the
// exact source text of its value, inner blanks included.
TEST(ReadOtherKinds, MixedRecord) {
  Mixed m;
  m.Tags = {"old1", "old2", "old3"};
  ASSERT_FALSE(json::Unmarshal(
      R"({"flag":true,"tags":["a"],"extra":{"k":[1,"2"]},"blob":{ "raw" : [1, 2] },"count":4})",
      m));
  EXPECT_TRUE(m.Flag);
  EXPECT_EQ(m.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(m.Extra, json::Value(json::Object{{"k", json::Array{1, "2"}}}));
  EXPECT_EQ(m.Blob.text, R"({ "raw" : [1, 2] })");
  EXPECT_EQ(m.Count, 4);
  // Reads into the same record again, so null meets filled fields: tags becomes empty, blob takes
  // the word null as its text, and flag keeps the true from the first read.
  ASSERT_FALSE(json::Unmarshal(R"({"tags":null,"blob":null,"flag":null})", m));
  EXPECT_TRUE(m.Tags.empty());
  EXPECT_EQ(m.Blob.text, "null");
  EXPECT_TRUE(m.Flag);
}

// 4999 levels of children make 9998 levels of nesting, and the innermost {} is the 9999th, within
// the limit of 10000. With 5000 levels the innermost {} would be the 10001st, so its brace is
// refused.
TEST(ReadNesting, ChildrenToTheDepthLimit) {
  // Each level of children is two levels of nesting: the array and the object.
  auto nested = [](int levels) {
    std::string s;
    // The "<" and the empty text give the writer something to escape and something empty at each
    // level, so the round trip checks more than brackets.
    for (int i = 0; i < levels; ++i) s += R"({"session_key":"n","lines":["a<b",""],"children":[)";
    s += "{}";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  Session s;
  ASSERT_FALSE(json::Unmarshal(nested(4999), s));
  int depth = 0;
  // Follows the first child down in a loop. The innermost record has no children key, so its list
  // is absent and the walk ends there.
  for (const Session* p = &s; p->Children && !p->Children->empty(); p = &p->Children->front()) {
    ++depth;
  }
  EXPECT_EQ(depth, 4999);
  // The text may differ from the input in form, so it is checked by reading it back and comparing
  // the records.
  const std::string text = json::Marshal(s);
  Session back;
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(back, s);
  // Deep levels are written by another path than shallow ones; a subtree written on its own
  // must come out the same as inside the whole.
  const Session* mid = &s;
  // 200 levels down, the subtree is deep inside the whole record but near the top when written by
  // itself, so the same data is written from two different depths.
  for (int i = 0; i < 200; ++i) mid = &mid->Children->front();
  EXPECT_NE(text.find(json::Marshal(*mid)), std::string::npos);
  auto err = json::Unmarshal(nested(5000), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "invalid character '{' exceeded max depth");
}

// Calls Unmarshal through the base reference, with the record type hidden behind it. The result
// must show up in req itself, so the target has to work on the caller's object; the two fields the
// input does not name stay empty and absent. A syntax failure comes back through the same call.
TEST(ReadTarget, TypeErased) {
  CreateRequest req;
  json::TargetFor<CreateRequest> target(req);
  json::Target& t = target;
  ASSERT_FALSE(t.Unmarshal(R"({"session_key":"a","channel_id":"c","root_id":"r"})"));
  EXPECT_EQ(req, (CreateRequest{"a", "c", "r", "", std::nullopt}));
  auto err = t.Unmarshal("{");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "unexpected end of JSON input");
}

TEST(ReadConcurrency, OverlappingCallsShareNothing) {
  const std::string text = json::Marshal(prefilled());
  std::vector<std::thread> threads;
  // One counter per thread. Distinct ints in a vector can be written at the same time without a
  // lock, and the vector keeps its size while the threads run.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread may still be starting;
    // by reference, threads could count into the wrong slot.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Session s;
        // Counts a failed read or a text that differs from the one made before the threads
        // started. The counting leaves the test assertions to the main thread.
        if (json::Unmarshal(text, s) || json::Marshal(s) != text) ++bad[t];
        // The failure path runs concurrently too: a read that wrongly succeeds is counted as bad.
        if (!json::Unmarshal(R"({"elapsed_ms":"x"})", s)) ++bad[t];
      }
    });
  }
  // The counters may be read only after the joins, which also order the threads' writes before the
  // comparison.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}

}  // namespace
