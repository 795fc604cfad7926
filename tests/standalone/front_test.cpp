/*
 * Checks the parts in front of the plugin: first path and query decoding, options, ids, log lines
 * and the event text as plain input and output, then a real server on a local port. The plain
 * tests are mostly tables of cases, with the failing input printed in many of them. The server
 * test opens client sockets through two helpers that can leave a connection open in the caller's
 * optional, which is how it fills the connection limit and frees places again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "host/credentials.h"
#include "host/hooks.h"
#include "host/standalone/hub.h"
#include "host/standalone/ids.h"
#include "host/standalone/log.h"
#include "host/standalone/options.h"
#include "host/standalone/server.h"
#include "tests/host/scripted_hooks.h"
#include "tests/standalone/temp_dir.h"

namespace standalone {
namespace {

// Malformed escapes give nullopt for the whole path, not a partly decoded one: "/%4" is cut short
// and "/%4g" has a bad second digit. The "/%00" case needs an explicit length of 2, since a plain
// literal would end at the zero byte.
TEST(DecodePath, EscapesAndMalformedOnes) {
  struct Case {
    const char* raw;
    std::optional<std::string> want;
  } cases[] = {
      {"/plugins/x/a%20b", "/plugins/x/a b"},
      {"/a%2Fb", "/a/b"},
      {"/a%2fb", "/a/b"},
      {"/a+b", "/a+b"},  // '+' is a plus in a path
      {"/%C3%A9", "/\xc3\xa9"},
      {"/%00", std::string("/\0", 2)},
      {"/%", std::nullopt},
      {"/%4", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4g", std::nullopt},
      {"/ok%41", "/okA"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodePath(c.raw), c.want) << c.raw;
}

// Unlike in a path, '+' becomes a space here. A name without '=' is found with an empty value,
// while an absent name gives nullopt. The first match wins, except that one which can't be decoded
// is passed over: "channel_id=%zz&channel_id=ok" gives "ok".
TEST(QueryParam, FindsDecodesAndSkips) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"channel_id=c1", "channel_id", "c1"},   {"a=1&channel_id=c%201", "channel_id", "c 1"},
      {"channel_id=a+b", "channel_id", "a b"}, {"channel_id", "channel_id", ""},
      {"other=1", "channel_id", std::nullopt}, {"", "channel_id", std::nullopt},
      {"page=2&page=3", "page", "2"},          {"channel_id=%zz&channel_id=ok", "channel_id", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryParam(c.query, c.name), c.want) << c.query;
}

TEST(Options, ParsesAndRefuses) {
  // The strings are taken by value because argv needs writable pointers, and args keeps them alive
  // for the length of the call. Slot 0 holds the program name, so the options start at index 1.
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>("pulseboard-standalone")};
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
  };
  auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 8065);
  EXPECT_EQ(d->dataDir, "./pulseboard-data");
  EXPECT_EQ(d->settingsFile, "./pulseboard-data/settings.json");

  // Covers both spellings, "--name value" and "--name=value". The brackets around an IPv6 host are
  // dropped, the settings file follows the data folder when it isn't given, and 0.5 seconds
  // becomes a count of 500.
  auto o = parse({"--listen", "[::1]:0", "--data=/tmp/x", "--header-timeout", "0.5"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->host, "::1");
  EXPECT_EQ(o->port, 0);
  EXPECT_EQ(o->settingsFile, "/tmp/x/settings.json");
  EXPECT_EQ(o->headerTimeout.count(), 500);
  EXPECT_EQ(parse({"--settings", "/s.json"})->settingsFile, "/s.json");
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_EQ(parse({"--allow-origin", "https://a.example", "--allow-origin=*"})->allowedOrigins,
            (std::vector<std::string>{"https://a.example", "*"}));

  // Each list must be refused as a whole: a missing or empty value, a listen address without a
  // host, a port above 65535 or not a number, two origins in one value, an unknown option, a
  // negative or non-numeric timeout, and a stray argument.
  for (std::vector<std::string> bad :
       std::vector<std::vector<std::string>>{{"--listen"},
                                             {"--listen", "8065"},
                                             {"--listen", "h:70000"},
                                             {"--listen", "h:x"},
                                             {"--data", ""},
                                             {"--allow-origin", ""},
                                             {"--allow-origin", "https://a https://b"},
                                             {"--bogus"},
                                             {"--idle-timeout", "-1"},
                                             {"--idle-timeout", "abc"},
                                             {"positional"}})
    EXPECT_FALSE(parse(bad)) << bad[0];
}

TEST(Ids, ShapeAndUniqueness) {
  constexpr std::string_view kLetters = "ybndrfg8ejkmcpqxot1uwisza345h769";
  // Both makers must keep the same shape, 26 characters from a 32-letter alphabet. The set drops
  // duplicates, so a size of 200 after 200 rounds means no id came twice.
  for (auto make : {&NewId, &NewTimeOrderedId}) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      const std::string id = make();
      ASSERT_EQ(id.size(), 26u);
      for (char c : id) ASSERT_NE(kLetters.find(c), std::string_view::npos) << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
  }
  // Two hex digits for each byte, so 32 bytes give 64 characters.
  EXPECT_EQ(RandomHex(32).size(), 64u);
}

TEST(Ids, TimeOrderedIdsSortAfterEarlierOnes) {
  std::string before = NewTimeOrderedId();
  for (int i = 0; i < 3; ++i) {
    // The pause puts the ids at clearly different times. Nothing is checked here about the order
    // of ids made in the same instant.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string later = NewTimeOrderedId();
    EXPECT_LT(before, later);
    before = later;
  }
}

// Inputs of different length are unequal whichever side is longer. The last case has a zero byte
// within its length of 2, so a comparison that stopped at the zero would wrongly call it equal to
// "a".
TEST(ConstantTimeEquals, Table) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {{"", "", true},
               {"abc", "abc", true},
               {"abc", "abd", false},
               {"abc", "ab", false},
               {"ab", "abc", false},
               {"", "a", false},
               {std::string_view("a\0", 2), "a", false}};
  for (const auto& c : cases)
    EXPECT_EQ(host::ConstantTimeEquals(c.a, c.b), c.want) << c.a << "|" << c.b;
}

// A newline in the message becomes a space, while in a value it is escaped inside quotes. Values
// are quoted when empty or when they hold spaces, newlines or quotes; a plain address stays bare.
// A key without a partner gets an empty value, and characters that would break the key=value form
// turn into underscores, as in "bad key=" to "bad_key_".
TEST(LoggerFormat, OneLineWhateverTheInput) {
  struct Case {
    std::string message;
    std::vector<std::string> pairs;
    std::string want;
  } cases[] = {
      {"Listening", {"address", "127.0.0.1:8065"}, "info Listening address=127.0.0.1:8065"},
      {"Failed", {"error", "kv set: disk full"}, "info Failed error=\"kv set: disk full\""},
      {"Two\nlines", {"k", "a\nb\"c"}, "info Two lines k=\"a\\nb\\\"c\""},
      {"Empty", {"k", ""}, "info Empty k=\"\""},
      {"Odd", {"lonely"}, "info Odd lonely=\"\""},
      {"Key", {"bad key=", "v"}, "info Key bad_key_=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logger::Format(Level::Info, c.message, c.pairs), c.want);
  EXPECT_EQ(Logger::Format(Level::Warn, "W", {}), "warn W");
}

TEST(EventPrefix, MattermostShape) {
  host::WebsocketBroadcast b;
  b.ChannelId = "c<1>";
  EXPECT_EQ(
      Hub::EventPrefix("custom_com.ferncove.pulseboard_update", "{\"a\":1}", b) + "7}",
      "{\"event\":\"custom_com.ferncove.pulseboard_update\",\"data\":{\"a\":1},"
      "\"broadcast\":{\"omit_users\":null,\"user_id\":\"\",\"channel_id\":\"c\\u003c1\\u003e\","
      "\"team_id\":\"\"},\"seq\":7}");
  b.OmitUsers = {"u1", "u2"};
  EXPECT_NE(Hub::EventPrefix("e", "{}", b).find("\"omit_users\":{\"u1\":true,\"u2\":true}"),
            std::string::npos);
}

}  // namespace
}  // namespace standalone

namespace standalone {
namespace {

// Sends one request on a fresh connection; the answer's first line, or empty when the server
// closed the connection without one.
std::string firstLine(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& ep,
                      std::optional<boost::asio::ip::tcp::socket>* keep = nullptr) {
  boost::asio::ip::tcp::socket s(io);
  s.connect(ep);
  // Hands over the connected socket with no request sent, so it takes up a place for as long as
  // the caller holds it. The empty result says nothing about the server in this case.
  if (keep) {
    keep->emplace(std::move(s));
    return {};
  }
  const std::string req =
      "GET /plugins/com.ferncove.pulseboard/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  // Errors land in ec instead of throwing, because a server at its limit may close the connection
  // before or during the write. The read loop ends on the first error, end of stream included,
  // which is why the request asks for "Connection: close".
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(req), ec);
  std::string got;
  char buf[256];
  for (;;) {
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf, n);
    if (ec) break;
  }
  return got.substr(0, got.find("\r\n"));
}

// Opens a WebSocket that never sends the challenge; the answer's first line.
std::string upgrade(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& ep,
                    std::optional<boost::asio::ip::tcp::socket>* keep) {
  keep->emplace(io);
  (*keep)->connect(ep);
  const std::string req =
      "GET /api/v4/websocket HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  boost::system::error_code ec;
  boost::asio::write(**keep, boost::asio::buffer(req), ec);
  std::string got;
  char c;
  // Reads byte by byte so that nothing after the blank line ending the headers is taken from the
  // socket. A closed connection makes the read return 0 and ends the loop too.
  while (got.find("\r\n\r\n") == std::string::npos &&
         (*keep)->read_some(boost::asio::buffer(&c, 1), ec) == 1)
    got += c;
  return got.substr(0, got.find("\r\n"));
}

TEST(Server, ConnectionsPastTheLimitAreClosed) {
  TempDir dir("pb-front");
  auto store = Store::Open((dir / "db").string());
  ASSERT_TRUE(store) << store.error().message;
  Logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Settings settings((dir / "settings.json").string(), log);
  ASSERT_TRUE(settings.Load(true));
  Hub hub(
      {}, [] { return std::string(); }, log);
  hosttest::ScriptedHooks hooks;
  hooks.serve = [](const host::Context&, host::ResponseWriter& w, host::Request&) {
    w.WriteHeader(200);
    (void)w.Write("ok");
  };
  ServerOptions so;
  // Port 0 lets the system choose a free port; the endpoint that Listen returns carries the real
  // one for the clients.
  so.port = 0;
  so.maxConnections = 2;
  // Declared after the store, settings, hub, hooks and log it is given, so it is destroyed before
  // them.
  Server server(so, hooks, **store, settings, hub, log);
  auto ep = server.Listen();
  ASSERT_TRUE(ep) << ep.error();
  server.Start();

  // This context is never run: the client side uses only blocking calls.
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::socket> first, second;
  firstLine(io, *ep, &first);
  firstLine(io, *ep, &second);
  EXPECT_EQ(firstLine(io, *ep), "") << "a third connection is closed unanswered";
  first.reset();
  // Once a connection went, a new one is served (its close is noticed in a moment).
  std::string line;
  // Tries up to 500 times with 10 ms between, so about five seconds of pauses before the check
  // below fails.
  for (int i = 0; i < 500 && line.empty(); ++i) {
    line = firstLine(io, *ep);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  second.reset();

  // Upgraded connections count too, even before they sent the challenge.
  for (int i = 0; i < 500 && !(first && second); ++i) {
    // Earlier sockets may still be counted for a moment, so an upgrade can be refused at first.
    // Resetting the optional marks that place as not yet taken, and the next round tries again.
    // The second is tried only once the first holds.
    if (!first && upgrade(io, *ep, &first) != "HTTP/1.1 101 Switching Protocols") first.reset();
    if (first && !second && upgrade(io, *ep, &second) != "HTTP/1.1 101 Switching Protocols")
      second.reset();
    if (!(first && second)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(first && second);
  EXPECT_EQ(firstLine(io, *ep), "") << "a third connection is closed unanswered";
  second.reset();
  line.clear();
  for (int i = 0; i < 500 && line.empty(); ++i) {
    line = firstLine(io, *ep);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(line, "HTTP/1.1 200 OK");
  first.reset();
  hub.DropAll();
  server.Drain(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  server.Stop();
  hub.Release();
}

}  // namespace
}  // namespace standalone
