// The client's pure parts: the newest-lines tail, key escaping and making, exit lines and where
// each setting comes from.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/api.h"
#include "client/config.h"
#include "client/http.h"
#include "client/run.h"
#include "client/tail.h"

namespace pbclient {
namespace {

using Lines = std::vector<std::string>;

// Feeds the same 500 lines to a new tail for each chunk size, so nothing left from one run can
// help the next. A chunk of 7 or 64 bytes cuts lines at shifting places, and the result may not
// depend on where.
TEST(LineTail, KeepsTheNewestLinesWhateverTheChunks) {
  std::string text;
  Lines all;
  for (int i = 1; i <= 500; ++i) {
    all.push_back("line " + std::to_string(i));
    text += all.back() + "\n";
  }
  const Lines want(all.end() - 30, all.end());
  // One chunk, chunks cut inside lines, and byte by byte.
  for (const std::size_t chunk : {text.size(), std::size_t{7}, std::size_t{64}, std::size_t{1}}) {
    LineTail tail(30);
    for (std::size_t i = 0; i < text.size(); i += chunk) tail.feed(text.substr(i, chunk));
    EXPECT_EQ(tail.newest(), want) << "chunk " << chunk;
  }
  // More lines in one chunk than the tail's copy-free walk keeps on its stack.
  LineTail big(200);
  big.feed(text);
  EXPECT_EQ(big.newest(), Lines(all.end() - 200, all.end()));
}

// With a limit of 3, the finished lines "a" and "b" and the two half lines make four, so "a" is
// dropped: a line counts before its newline arrives.
TEST(LineTail, UnfinishedLinesCountPerStream) {
  LineTail tail(3);
  tail.feed("a\nb\nhalf");
  tail.feed("err half", 1);
  EXPECT_EQ(tail.newest(), (Lines{"b", "half", "err half"}));
  // The other stream's line does not join this one's half line.
  tail.feed(" done\n", 1);
  tail.feed(" line\n");
  // Stream 1 ends its line first, so "err half done" now stands before "half line", although the
  // other stream's half came first while both were open.
  EXPECT_EQ(tail.newest(), (Lines{"b", "err half done", "half line"}));
  // The argument narrows the answer below the tail's own limit, and zero gives an empty list.
  EXPECT_EQ(tail.newest(1), (Lines{"half line"}));
  EXPECT_EQ(tail.newest(0), Lines{});
}

TEST(LineTail, LinesAreWhatATerminalShows) {
  // Only the text after the last carriage return stays, yet the one that ends a CRLF line must not
  // blank it. Colour and title sequences vanish whole, a tab becomes a space and other control
  // bytes go.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"plain", "plain"},
      {"crlf\r", "crlf"},
      {"10%\r50%\r100%", "100%"},
      {"\x1b[1;32mPASS\x1b[0m tests", "PASS tests"},
      {"\x1b]0;title\aafter", "after"},
      {"tab\there\x01", "tab here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanLine(c.raw, 100), c.want) << c.raw;
  }
  // Cut to the limit, never inside a character.
  EXPECT_EQ(CleanLine("ab\xc3\xa9", 3), "ab");
  // The limit counts bytes: the last character takes two, so a limit of 3 would split it and drops
  // it whole, while 4 holds all of it.
  EXPECT_EQ(CleanLine("ab\xc3\xa9", 4), "ab\xc3\xa9");
  EXPECT_EQ(CleanLine(std::string(5000, 'x'), 1000).size(), 1000u);

  // A progress bar redrawn without ever ending its line stays bounded and current.
  LineTail tail(2, 20);
  // No newline is ever fed, so all 10001 redraws belong to one open line. The last one, ten
  // characters long, fits the limit of 20.
  for (int i = 0; i <= 10000; ++i) tail.feed("\rstep " + std::to_string(i));
  EXPECT_EQ(tail.newest(), Lines{"step 10000"});
}

// The slash is escaped too, which keeps a key within one path segment. Escapes use upper-case hex
// and go byte by byte, so a two-byte character gives two of them, and a literal percent sign
// becomes %25.
TEST(EscapeKey, EveryByteButUnreservedIsEscaped) {
  EXPECT_EQ(EscapeKey("run-42_a~b"), "run-42_a~b");
  EXPECT_EQ(EscapeKey("a/b c"), "a%2Fb%20c");
  // Dot segments would be rewritten by the server before the plugin sees them.
  EXPECT_EQ(EscapeKey(".."), "%2E%2E");
  EXPECT_EQ(EscapeKey("ci@host:1"), "ci%40host%3A1");
  EXPECT_EQ(EscapeKey("\xc3\xa9%"), "%C3%A9%25");
}

// The rule looks at whole segments between slashes: "a/.." fails because one segment is exactly
// two dots, while "a..b", "..." and ".a" merely contain dots.
TEST(KeyProblem, DotSegmentsAndEmptyKeysCannotBeSent) {
  for (const char* bad : {"", ".", "..", "a/..", "./a", "a/./b"}) {
    EXPECT_TRUE(KeyProblem(bad).has_value()) << bad;
  }
  for (const char* good : {"a", "a..b", "...", "a/b", ".a", "a.", "a/.b/c"}) {
    EXPECT_EQ(KeyProblem(good), std::nullopt) << good;
  }
}

TEST(MakeKey, NamesTimeAndRandomPartWithinTheLimit) {
  const auto t = std::chrono::system_clock::from_time_t(1766377200);  // 2025-12-22 04:20:00 UTC
  EXPECT_EQ(MakeKey("ci@runner-1", t, 0xbeef), "ci@runner-1-20251222-042000-beef");
  // Four dashes follow "my-job": one for the slash, two for the two bytes of the Greek letter and
  // one as the separator before the date. The random part is padded to four hex digits.
  EXPECT_EQ(MakeKey("my job/π", t, 1), "my-job----20251222-042000-0001");
  EXPECT_EQ(MakeKey("", t, 2), "run-20251222-042000-0002");
  // The date, time and random part with their dashes take 21 characters, so at most 79 of the
  // name's 500 can stay. Cutting the end of the key instead would lose what makes it unique.
  EXPECT_LE(MakeKey(std::string(500, 'a'), t, 3).size(), 100u);
  EXPECT_NE(MakeKey("a", t, 1), MakeKey("a", t, 2));
}

// The argument is a raw wait status: an exit code sits in the second byte, hence the shift by 8,
// and a signal number in the low bits.
TEST(ExitLine, SaysTheCodeOrTheSignal) {
  EXPECT_EQ(ExitLine(3 << 8), "exited with code 3");
  EXPECT_EQ(ExitLine(SIGKILL), "killed by signal 9 (KILL)");
}

// An at sign counts as the end of credentials only before the first slash of the path; the one in
// "/a@b" stays, as do the port and the query.
TEST(RedactUrl, DropsCredentialsOnly) {
  EXPECT_EQ(RedactUrl("https://u:pw@mm.example.com/x?y=1"), "https://mm.example.com/x?y=1");
  EXPECT_EQ(RedactUrl("http://mm.example.com:8065/a@b"), "http://mm.example.com:8065/a@b");
}

// The order of the arguments matters: going from http to https on one host is accepted, going back
// is not, since the secret would then travel unencrypted. Another port counts as another server.
TEST(SameServer, ARedirectKeepsTheSecretOnItsServer) {
  EXPECT_TRUE(SameServer("http://mm.example.com/a", "http://mm.example.com/b"));
  EXPECT_TRUE(SameServer("http://mm.example.com/a", "https://mm.example.com/a"));
  EXPECT_FALSE(SameServer("https://mm.example.com/a", "http://mm.example.com/a"));
  EXPECT_FALSE(SameServer("http://mm.example.com/a", "http://evil.example.com/a"));
  EXPECT_FALSE(SameServer("http://mm.example.com:8065/a", "http://mm.example.com:9000/a"));
}

// A JSON body gives its "error" text; a body of another kind gives its first line without the
// newline.
TEST(ErrorText, TheServersReasonInOneLine) {
  EXPECT_EQ(ErrorText("{\"error\":\"session not found\"}\n"), "session not found");
  EXPECT_EQ(ErrorText("{\"error\": \"unauthorized\"}\n"), "unauthorized");
  EXPECT_EQ(ErrorText("404 page not found\n"), "404 page not found");
  EXPECT_EQ(ErrorText("<html>\n<body>"), "<html>");
}

// Gives each test an empty home directory and a made-up environment, so the developer's own
// variables and config file play no part. Tests change env_ and call load, which hands LoadConfig
// the lookup function in place of the real environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("pbclient-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / ".config" / "pulseboard");
    env_ = {{"HOME", dir_.string()}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Returns the full path for use in flags. The parent directory must exist already, as opening a
  // stream creates none.
  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  std::optional<std::string> load(const Flags& flags, Config& out, bool need_channel = true) {
    // lookup is static and has no fixture to ask, so the map must be set here before LoadConfig
    // runs.
    current_ = &env_;
    return LoadConfig(flags, &ConfigTest::lookup, need_channel, out);
  }

  // Answers as getenv does, with null for an unset name. The pointer leads into the map and holds
  // only until that entry changes.
  static const char* lookup(const char* name) {
    const auto it = current_->find(name);
    return it == current_->end() ? nullptr : it->second.c_str();
  }

  static inline std::map<std::string, std::string>* current_ = nullptr;
  std::map<std::string, std::string> env_;
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, FlagsWinOverTheEnvironmentAndTheEnvironmentOverTheFile) {
  write(".config/pulseboard/config.json",
        R"({"url":"http://file","secret":"file-secret","channel":"file-ch","agent_id":"file-agent",
            "root_id":"file-root"})");
  Config c;
  ASSERT_EQ(load({}, c), std::nullopt);
  EXPECT_EQ(c.url, "http://file");
  EXPECT_EQ(c.secret, "file-secret");
  EXPECT_EQ(c.channel, "file-ch");
  EXPECT_EQ(c.agent, "file-agent");
  EXPECT_EQ(c.root_id, "file-root");

  // Only three settings move to the environment, and the same Config is filled again, so the new
  // values must replace those from the file.
  env_["PULSEBOARD_URL"] = "http://env";
  env_["PULSEBOARD_SECRET"] = "env-secret";
  env_["PULSEBOARD_CHANNEL"] = "env-ch";
  ASSERT_EQ(load({}, c), std::nullopt);
  EXPECT_EQ(c.url, "http://env");
  EXPECT_EQ(c.secret, "env-secret");
  EXPECT_EQ(c.channel, "env-ch");

  // Only the first line counts, without its carriage return. The secret in the environment is
  // still set, so this also shows the flag's file winning over it.
  const std::string secret_file = write("secret", "flag-secret\r\nsecond line\n");
  ASSERT_EQ(load({{"url", "http://flag"}, {"channel", "flag-ch"}, {"secret-file", secret_file}}, c),
            std::nullopt);
  EXPECT_EQ(c.url, "http://flag");
  EXPECT_EQ(c.channel, "flag-ch");
  EXPECT_EQ(c.secret, "flag-secret");
}

TEST_F(ConfigTest, WhatIsMissingOrBrokenIsNamed) {
  struct Case {
    std::map<std::string, std::string> env;
    Flags flags;
    std::string error;  // a part of the message
  } cases[] = {
      {{{"PULSEBOARD_SECRET", "s"}, {"PULSEBOARD_CHANNEL", "c"}}, {}, "no server"},
      {{{"PULSEBOARD_URL", "mm.example.com"}, {"PULSEBOARD_SECRET", "s"}}, {}, "http://"},
      {{{"PULSEBOARD_URL", "http://h"}, {"PULSEBOARD_CHANNEL", "c"}}, {}, "no secret"},
      {{{"PULSEBOARD_URL", "http://h"}, {"PULSEBOARD_SECRET", "s"}}, {}, "no channel"},
      {{{"PULSEBOARD_URL", "http://h"}, {"PULSEBOARD_CHANNEL", "c"}},
       {{"secret-file", "/nonexistent/secret"}},
       "secret file /nonexistent/secret"},
      {{{"PULSEBOARD_CONFIG", "/nonexistent/config.json"}}, {}, "/nonexistent/config.json"},
  };
  for (auto& c : cases) {
    // This home holds no config.json, as the test writes none there, so a setting absent from the
    // case is absent everywhere.
    c.env["HOME"] = dir_.string();
    env_ = c.env;
    Config out;
    const auto err = load(c.flags, out);
    ASSERT_TRUE(err.has_value()) << c.error;
    EXPECT_NE(err->find(c.error), std::string::npos) << *err;
  }

  // A file that is not JSON stops, naming the file; an empty secret file too.
  env_ = {{"HOME", dir_.string()}};
  const std::string bad = write("bad.json", "{url:");
  Config out;
  auto err = load({{"config", bad}}, out);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find(bad), std::string::npos) << *err;
  // A lone newline makes the first line empty, which must be reported rather than taken as an
  // empty secret.
  const std::string empty = write("empty", "\n");
  err = load({{"url", "http://h"}, {"channel", "c"}, {"secret-file", empty}}, out);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("empty"), std::string::npos) << *err;

  // Reading needs no channel; the agent defaults to user@host.
  env_ = {{"HOME", dir_.string()}, {"PULSEBOARD_URL", "http://h"}, {"PULSEBOARD_SECRET", "s"}};
  ASSERT_EQ(load({}, out, false), std::nullopt);
  EXPECT_EQ(out.agent, DefaultAgent());
  EXPECT_NE(out.agent.find('@'), std::string::npos);
}

}  // namespace
}  // namespace pbclient
