// Runs generated inputs through this library and through Go's encoding/json (the oracle program
// built from gooracle/main.go) and compares the bytes written and the failure texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/json/records.h"

namespace {
using jsontest::CreateRequest;
using jsontest::Session;

// Filled by main before the tests run. It stays null when no argument was given, and the test then
// fails with the usage text instead of passing without comparing anything.
const char* gOracle = nullptr;

// Must match Prefill in gooracle/main.go.
constexpr std::string_view kPrefill =
    R"({"session_key":"k","post_id":"p","channel_id":"c","root_id":"r","agent_id":"a",)"
    R"("status":"s","lines":["x","y"],"elapsed_ms":7,"token_count":8,)"
    R"("children":[{"session_key":"c1","lines":["z"],"elapsed_ms":1},{"session_key":"c2"}],"start_time_ms":9})";

// Two lower-case digits per byte, high half first, so a newline becomes "0a". Inputs and answers
// travel one per line with spaces between the parts, and hex keeps raw newlines, blanks and zero
// bytes from breaking that framing.
std::string hex(std::string_view s) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps c >> 4 within 0 to 15. A negative char would index in
  // front of the table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Builds the answer line for one read. A wrong-kind failure still stores the rest of the input, so
// its line carries the failure text and then the record as it was left; a syntax failure carries
// the text alone.
template <class T>
std::string readAnswer(std::string_view in, T& target) {
  auto err = json::Unmarshal(in, target);
  // The record is compared through what Marshal writes for it, so a successful case exercises the
  // reader and the writer together.
  if (!err) return "OK " + hex(json::Marshal(target));
  if (err->kind == json::Error::Kind::Syntax) return "SYN " + hex(err->text);
  return "TYP " + hex(err->text) + " " + hex(json::Marshal(target));
}

// Gives this library's answer in the line format that the oracle prints. The test compares whole
// lines, so a change of prefix, spacing or mode letter here has to be made in the oracle too.
std::string answer(char mode, std::string_view in) {
  switch (mode) {
    case 'S': {
      std::string out;
      json::WriteString(out, in);
      return "OK " + hex(out);
    }
    case 'D': {
      Session s;
      return readAnswer(in, s);
    }
    // Starts from a filled record, which brings out what a fresh one would hide: fields a null
    // leaves alone, lists that get shorter, and elements that keep fields the input does not name.
    case 'P': {
      Session s;
      if (json::Unmarshal(kPrefill, s)) return "prefill failed";
      return readAnswer(in, s);
    }
    case 'C': {
      CreateRequest c;
      return readAnswer(in, c);
    }
    // Reached for 'L', the one other letter makeCases hands out.
    default: {
      json::List<Session> l;
      return readAnswer(in, l);
    }
  }
}

// Random inputs: mostly session-shaped texts with every awkward piece the rules cover, some of
// them then damaged so that every scanner state gets its share of errors.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be above zero, since the remainder by zero is undefined; callers that
  // pass a length make sure the text is not empty.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return pick(100) < percent; }

  // Three of the seven entries are empty, so a good share of the gaps have no blank. The 7 has to
  // follow the length of the table.
  std::string ws() {
    static const char* kWs[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return kWs[pick(7)];
  }

  std::string text() {
    static const char* kPieces[] = {"a",
                                    "run-42",
                                    "Hello",
                                    " ",
                                    "<",
                                    ">",
                                    "&",
                                    "'",
                                    "/",
                                    "\\\\",
                                    "\\\"",
                                    "\\n",
                                    "\\t",
                                    "\\b",
                                    "\\f",
                                    "\\r",
                                    "\\/",
                                    "\\u00e9",
                                    "\\u0041",
                                    "\\u003C",
                                    "\\ud83d\\ude00",
                                    "\\ud800",
                                    "\\udc00",
                                    "\\ud800\\u0041",
                                    "\\ud800\\ud800",
                                    "\\uDFFF",
                                    "\\uFFFD",
                                    "\xc3\xa9",
                                    "\xe2\x82\xac",
                                    "\xf0\x9f\x98\x80",
                                    "\xe2\x80\xa8",
                                    "\xe2\x80\xa9",
                                    "\xff",
                                    "\xc0\x80",
                                    "\xed\xa0\x80",
                                    "\xe2\x82",
                                    "\xf4\x90\x80\x80",
                                    "\x7f",
                                    "\xef\xbf\xbd",
                                    "\xc2\xa0"};
    std::string s = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) s += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
    // A control byte makes the whole input a syntax failure, so it is kept to 2 in 100 strings; a
    // higher rate would leave fewer inputs that reach the later rules.
    if (chance(2)) s += static_cast<char>(pick(0x20));  // a raw control byte
    s += '"';
    return s;
  }

  // The long values sit on both sides of the int64 limits: 9223372036854775807 fits and
  // 9223372036854775808 does not. Fractions and exponents are valid JSON that an integer field
  // must still refuse.
  std::string number() {
    static const char* kNums[] = {"0",
                                  "-0",
                                  "7",
                                  "-3",
                                  "1500",
                                  "9223372036854775807",
                                  "-9223372036854775808",
                                  "9223372036854775808",
                                  "-9223372036854775809",
                                  "18446744073709551616",
                                  "1.5",
                                  "1e3",
                                  "1E+2",
                                  "-2.5e-3",
                                  "0.0",
                                  "12345678901234567890123"};
    return kNums[pick(sizeof kNums / sizeof *kNums)];
  }

  std::string any(int depth) {
    // Beyond depth 3 only cases 0 to 4 can be drawn. These hold no further values, and that is
    // what ends the recursion.
    switch (depth > 3 ? pick(5) : pick(7)) {
      case 0:
        return text();
      case 1:
        return number();
      case 2:
        return chance(50) ? "true" : "false";
      case 3:
        return "null";
      // A second share for strings: two draws in seven, or two in five once arrays and objects are
      // off.
      case 4:
        return text();
      case 5: {
        std::string s = "[" + ws();
        const int n = pick(3);
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + ws() + any(depth + 1) + ws();
        return s + "]";
      }
      default: {
        std::string s = "{" + ws();
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
          s += (i ? "," : "") + ws() + text() + ws() + ":" + ws() + any(depth + 1) + ws();
        }
        return s + "}";
      }
    }
  }

  // A key spelt the way a client might: exact, in other cases, with the two non-ASCII letters
  // that fold onto ASCII ones, or with an escape.
  std::string key(std::string_view name) {
    std::string k(name);
    // Draws 5 to 9 fall through to the default, so half of the keys keep their exact spelling.
    switch (pick(10)) {
      case 0:
        for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      case 1:
        for (auto& c : k) {
          if (chance(50)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        break;
      case 2: {
        std::string o;
        for (char c : k) {
          // U+212A and U+017F fold to k and s. They take three and two bytes in UTF-8, so a
          // matcher that compares lengths or single bytes would miss them.
          if ((c == 'k' || c == 'K') && chance(70)) {
            o += "\xe2\x84\xaa";
          } else if ((c == 's' || c == 'S') && chance(70)) {
            o += "\xc5\xbf";
          } else {
            o += c;
          }
        }
        k = o;
        break;
      }
      case 3: {
        const auto at = static_cast<std::size_t>(pick(static_cast<int>(k.size())));
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(k[at]));
        k = k.substr(0, at) + buf + k.substr(at + 1);
        break;
      }
      case 4:
        // Both spellings name no field, so the reader has to skip the value that follows, however
        // deeply it is nested.
        k = chance(50) ? "foo" : k + "x";
        break;
      default:
        break;
    }
    return "\"" + k + "\"";
  }

  std::string lines(int depth) {
    if (chance(10)) return "null";
    if (chance(8)) return any(depth + 1);
    std::string s = "[" + ws();
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      s += (i ? "," : "") + ws();
      s += chance(85) ? text() : chance(50) ? "null" : any(depth + 1);
    }
    return s + ws() + "]";
  }

  std::string children(int depth) {
    // Beyond depth 3 the answer holds no record, which ends the mutual recursion with session.
    // Both null and an empty array are used because an absent list and an empty one are different
    // results.
    if (chance(10) || depth > 3) return chance(50) ? "null" : "[]";
    if (chance(8)) return any(depth + 1);
    std::string s = "[";
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      s += (i ? "," : "") + ws();
      // Nested records never repeat a list key. If the outer children key is itself given twice,
      // an inner list is then read at most twice, once per pass.
      s += chance(85) ? session(depth + 1, false) : chance(50) ? "null" : any(depth + 1);
    }
    return s + "]";
  }

  // Writes up to seven members in random order. allowDup lets each list key appear twice, which
  // suits a target that starts empty; in a prefilled target the existing list already counts as
  // the first read, so mode 'P' passes false.
  std::string session(int depth, bool allowDup) {
    static const char* kText[] = {"session_key", "post_id",  "channel_id",
                                  "root_id",     "agent_id", "status"};
    static const char* kInt[] = {"elapsed_ms", "token_count", "start_time_ms"};
    std::string s = "{" + ws();
    const int n = pick(8);
    // Counted per field and not per spelling, because keys in different cases reach the same list.
    int listSeen[2] = {0, 0};
    const int listLimit = allowDup ? 2 : 1;
    for (int i = 0; i < n; ++i) {
      std::string member;
      switch (pick(5)) {
        case 0:
        case 1:
          member = key(kText[pick(6)]) + ":" + ws() + (chance(88) ? text() : any(depth + 1));
          break;
        case 2:
          member = key(kInt[pick(3)]) + ":" + ws() + (chance(85) ? number() : any(depth + 1));
          break;
        case 3:
          // A list read twice is cut and never regrown: regrowing is where Go brings back
          // elements that an earlier read had cut off.
          if (listSeen[0] == listLimit) continue;
          ++listSeen[0];
          member = key("lines") + ":" + ws() + lines(depth);
          break;
        default:
          if (listSeen[1] == listLimit) continue;
          ++listSeen[1];
          member = key("children") + ":" + ws() + children(depth);
          break;
      }
      // The comma is written in front of a member that is really added, so one dropped by the
      // limits above leaves no stray comma.
      s += (i && s.back() != '{' ? "," : "") + ws() + member + ws();
    }
    return s + "}";
  }

  std::string damage(std::string s) {
    // pick(0) would divide by zero. The result of the damage may still be valid JSON, for instance
    // when a blank is removed; that does no harm, as the two answers are compared whatever the
    // outcome.
    if (s.empty()) return s;
    const auto at = static_cast<std::size_t>(pick(static_cast<int>(s.size())));
    switch (pick(5)) {
      case 0:
        return s.substr(0, at);
      case 1:
        return s.erase(at, 1);
      case 2: {
        static const char kBytes[] = "{}[]:,\"\\ 0-1.eE+tfnu\x01\x7f\x80\xff'x";
        // The - 1 leaves the terminating zero byte out of the draw.
        s[at] = kBytes[pick(sizeof kBytes - 1)];
        return s;
      }
      case 3:
        return s.insert(at, 1, static_cast<char>(pick(256)));
      default:
        return s + (chance(50) ? " x" : ",");
    }
  }

 private:
  // Each method draws from this one stream, so an added or removed draw changes the cases that
  // come after it.
  std::mt19937_64 rng_;
};

// input holds raw bytes, zero bytes and newlines among them, and becomes hex only when written to
// the file.
struct Case {
  char mode;
  std::string input;
};

// Gives 4000 random cases, then four for each of the 256 byte values, then three deeply nested
// ones. The fixed seed lets a failing case number be found again on the next run.
std::vector<Case> makeCases() {
  Gen g(20261222);
  std::vector<Case> cases;
  for (int i = 0; i < 4000; ++i) {
    Case c;
    const int m = g.pick(10);
    // Out of ten draws, four go to 'D', two to 'P', one each to 'C' and 'L', and two to 'S'.
    c.mode = m < 4 ? 'D' : m < 6 ? 'P' : m < 7 ? 'C' : m < 8 ? 'L' : 'S';
    // For 'S' the input is the text to be written and not JSON, so arbitrary bytes will do and
    // damage would add nothing. The fixed tail makes sure that U+2028, the HTML characters, the
    // quote and the backslash come up often.
    if (c.mode == 'S') {
      const int n = g.pick(12);
      for (int j = 0; j < n; ++j) c.input += static_cast<char>(g.pick(256));
      if (g.chance(50)) c.input += "\xe2\x80\xa8<&>\"\\";
    } else if (c.mode == 'L') {
      c.input = "[" + g.session(1, false) + (g.chance(50) ? "," + g.session(1, false) : "") + "]";
      if (g.chance(15)) c.input = g.any(0);
    } else {
      c.input = g.chance(92) ? g.session(0, c.mode != 'P') : g.any(0);
    }
    if (c.mode != 'S' && g.chance(30)) c.input = g.damage(c.input);
    cases.push_back(std::move(c));
  }
  // Every byte where a value starts, inside a string and after an array element, so that each
  // way of quoting the offending byte is compared.
  for (int b = 0; b < 256; ++b) {
    // Built with a count so that byte 0 gives a string of length one and not an empty one.
    const std::string one(1, static_cast<char>(b));
    cases.push_back({'D', one});
    cases.push_back({'D', "{\"status\":\"" + one + "\"}"});
    // A digit continues the number instead of following it: byte '5' gives "[15", which tests the
    // end of the input.
    cases.push_back({'D', "[1" + one});
    cases.push_back({'S', one});
  }
  // Nesting right at and past the depth limit.
  cases.push_back({'D', std::string(10000, '[') + std::string(10000, ']')});
  cases.push_back({'D', std::string(10001, '[') + std::string(10001, ']')});
  cases.push_back({'D', "[" + std::string(10000, '{')});
  return cases;
}

TEST(GoDifferential, SameBytesAndTexts) {
  ASSERT_NE(gOracle, nullptr) << "usage: test_json_diff <oracle binary>";
  const auto cases = makeCases();
  const std::string inPath = ::testing::TempDir() + "json_diff_cases.txt";
  {
    std::ofstream f(inPath, std::ios::binary);
    // An empty input leaves a line with the mode letter and a blank.
    for (const auto& c : cases) f << c.mode << ' ' << hex(c.input) << '\n';
  }
  const std::string cmd = std::string(gOracle) + " < " + inPath;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  char buf[1 << 16];
  // Reads until the oracle closes its end; stopping earlier could break its output off in the
  // middle.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) all.append(buf, n);
  // Zero means a normal exit with status 0. A crash, another status or a failed pclose stops the
  // test before a partial answer is compared.
  ASSERT_EQ(pclose(pipe), 0) << "oracle failed";
  std::istringstream lines(all);
  std::string want;
  int mismatches = 0;
  std::size_t i = 0;
  // i is declared outside the loop because it afterwards tells how many answers arrived.
  for (; i < cases.size() && std::getline(lines, want); ++i) {
    const std::string got = answer(cases[i].mode, cases[i].input);
    // The count goes up for each mismatch but only the first ten are printed, so a broad failure
    // stays readable and the last check still gives the total.
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << "case " << i << " mode " << cases[i].mode
                    << "\ninput: " << hex(cases[i].input) << "\n  our: " << got
                    << "\n   go: " << want;
    }
  }
  EXPECT_EQ(i, cases.size()) << "oracle answered fewer cases";
  EXPECT_EQ(mismatches, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so the first argument left is the
  // oracle's path.
  if (argc > 1) gOracle = argv[1];
  return RUN_ALL_TESTS();
}
