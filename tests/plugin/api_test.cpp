// The HTTP front: the bearer check, routing, the plain-text answers, reading bodies and writing
// JSON answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "plugin/server/api.h"

namespace {

using host::memory::FailingBody;
using host::memory::GeneratedBody;
using host::memory::Recorder;
using pbtest::PluginTest;

// Looks like JSON but is sent as text/plain, and has a space after the colon that the answers of
// writeJSON lack. The comparison is byte for byte, so the space and the newline both count.
const std::string k401 = "{\"error\": \"unauthorized\"}\n";
const std::string k404 = "404 page not found\n";

// Checks a plain-text answer in full. The count of two headers makes an extra one fail the test,
// not just a missing one.
void expectPlain(const pbtest::Answer& a, int status, const std::string& body) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.headers.All().size(), 2u);
}

// The match is exact: the scheme word is case-sensitive, one space follows it, and nothing is
// trimmed from either end.
TEST(BearerMatches, Table) {
  struct Case {
    std::string header, secret;
    bool want;
  };
  // The lengths given to std::string keep the null bytes in the values. "Bearer s3cret" is 13
  // bytes, so 14 takes in the null after it; "Bearer a", a null and a "b" make 10. A comparison
  // that stopped at the first null would wrongly accept both rows with a null byte that expect
  // false.
  const std::vector<Case> cases = {
      {"Bearer s3cret", "s3cret", true},
      {"bearer s3cret", "s3cret", false},
      {"Bearer  s3cret", "s3cret", false},
      {"Bearer s3cret ", "s3cret", false},
      {" Bearer s3cret", "s3cret", false},
      {"Bearer s3cre", "s3cret", false},
      {"Bearer s3creT", "s3cret", false},
      {"Bearer ", "s3cret", false},
      {"", "s3cret", false},
      {"Basic s3cret", "s3cret", false},
      {std::string("Bearer s3cret\0", 14), "s3cret", false},
      {"Bearer ", "", true},  // the front refuses an empty secret before comparing
      {std::string("Bearer a\0b", 10), std::string("a\0b", 3), true},
      {std::string("Bearer a\0c", 10), std::string("a\0b", 3), false},
      {"Bearer \xC3\xA9", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulseboard::bearerMatches(c.header, c.secret), c.want)
        << "header [" << c.header << "] secret [" << c.secret << "]";
  }
}

// The same exactness for the secret sent in its own header, where no scheme word is stripped:
// "Bearer s3cret" is simply a different value.
TEST(SecretMatches, WholeValueOnly) {
  struct Case {
    std::string value, secret;
    bool want;
  };
  const std::vector<Case> cases = {
      {"s3cret", "s3cret", true},
      {"S3cret", "s3cret", false},
      {"s3cret ", "s3cret", false},
      {" s3cret", "s3cret", false},
      {"Bearer s3cret", "s3cret", false},
      {"s3cre", "s3cret", false},
      {"", "s3cret", false},
      {std::string("s3cret\0", 7), "s3cret", false},
      {"\xC3\xA9", "\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulseboard::secretMatches(c.value, c.secret), c.want) << "value [" << c.value << "]";
  }
}

// Agents may send the secret as a bearer value or, because Mattermost logs bearer values it does
// not know, in a header of its own; either one matching lets the request through.
TEST_F(PluginTest, EitherSecretFormIsEnough) {
  struct Case {
    std::string name;
    pbtest::HeaderList headers;
    int status;
  };
  // Header names match in any case, values do not. Where a header is repeated, only its first
  // value is looked at, even if the repeats spell the name differently: "Authorization" with a
  // wrong value followed by a right "authorization" gives 401. The two forms are judged apart, so
  // a wrong one does not spoil a right one.
  const std::vector<Case> cases = {
      {"header alone", {{"X-Pulseboard-Secret", "s3cret"}}, 200},
      {"header name in another case", {{"x-pulseboard-secret", "s3cret"}}, 200},
      {"bearer alone", {{"Authorization", "Bearer s3cret"}}, 200},
      {"bearer header name in another case", {{"AUTHORIZATION", "Bearer s3cret"}}, 200},
      {"header right, bearer wrong",
       {{"Authorization", "Bearer wrong"}, {"X-Pulseboard-Secret", "s3cret"}},
       200},
      {"bearer right, header wrong",
       {{"Authorization", "Bearer s3cret"}, {"X-Pulseboard-Secret", "wrong"}},
       200},
      {"both wrong", {{"Authorization", "Bearer wrong"}, {"X-Pulseboard-Secret", "wrong"}}, 401},
      {"header with the scheme word", {{"X-Pulseboard-Secret", "Bearer s3cret"}}, 401},
      {"header with a space after", {{"X-Pulseboard-Secret", "s3cret "}}, 401},
      {"header in another case", {{"X-Pulseboard-Secret", "S3CRET"}}, 401},
      {"header empty", {{"X-Pulseboard-Secret", ""}}, 401},
      {"only the first header value counts",
       {{"X-Pulseboard-Secret", "wrong"}, {"X-Pulseboard-Secret", "s3cret"}},
       401},
      {"first header value right",
       {{"X-Pulseboard-Secret", "s3cret"}, {"X-Pulseboard-Secret", "wrong"}},
       200},
      {"only the first bearer value counts",
       {{"Authorization", "Bearer wrong"}, {"authorization", "Bearer s3cret"}},
       401},
      {"first bearer value right",
       {{"Authorization", "Bearer s3cret"}, {"authorization", "Bearer wrong"}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = sendWith("GET", "/api/v1/health", c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A refusal must look the same whichever form was wrong, so the answer does not tell which one
    // failed.
    if (c.status == 401) expectPlain(a, 401, k401);
  }
}

// Covers the bearer form alone. A missing header (nullopt) and an empty one ("") are separate rows
// and get the same answer.
TEST_F(PluginTest, Unauthorized) {
  struct Case {
    std::optional<std::string> auth;
    std::string path;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/api/v1/health"},       {"", "/api/v1/health"},
      {"bearer s3cret", "/api/v1/health"},    {"Bearer  s3cret", "/api/v1/health"},
      {"Bearer s3cret ", "/api/v1/sessions"}, {"Bearer wrong", "/nowhere"},  // 401 comes before 404
      {"Token s3cret", "/api/v1/sessions/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth.value_or("<none>") + " " + c.path);
    expectPlain(send("GET", c.path, std::nullopt, c.auth), 401, k401);
  }
  EXPECT_TRUE(host.Calls().empty());  // no handler ran, nothing was read
}

// With an empty secret, bearerMatches accepts "Bearer " (see its table) and an empty header would
// equal the secret. The front therefore has to refuse before it compares anything, and this test
// holds it to that.
TEST_F(PluginTest, EmptySecretRefusesEverything) {
  configure(R"({"SharedSecret":""})");
  // Done after configuring, so that the check on host calls at the end is about the three requests
  // only.
  reset();
  expectPlain(send("GET", "/api/v1/health", std::nullopt, "Bearer "), 401, k401);
  expectPlain(send("GET", "/api/v1/health", std::nullopt, std::nullopt), 401, k401);
  expectPlain(sendWith("GET", "/api/v1/health", {{"X-Pulseboard-Secret", ""}}), 401, k401);
  EXPECT_TRUE(host.Calls().empty());
}

// Each row fixes the status, the exact body and the host calls made. The trace shows which handler
// ran and which key it derived from the path, and an empty trace shows that the request was turned
// down before the host was asked.
TEST_F(PluginTest, RoutingTable) {
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string answer;
    std::vector<std::string> trace;
    std::string query = {};                       // undecoded, after the '?'
    // Set only for the row whose body breaks off; otherwise the body is sent whole, or not at all
    // when body is nullopt.
    std::optional<std::size_t> bodyFailsAt = {};  // the body breaks off after so many bytes
  };
  // Health and the session list each need a single read of the index when no session is stored.
  const std::vector<std::string> list = {"KVGet pb_active_index"};
  const std::string health = R"({"active_sessions":0,"plugin_id":"com.ferncove.pulseboard",)"
                             R"("status":"healthy"})"
                             "\n";
  // A 404 from a handler that looked for a session, sent as JSON. It shares its status with the
  // plain-text 404 for unknown routes, so only the body and headers tell them apart.
  const std::string notFound = "{\"error\":\"session not found\"}\n";
  // Everything after "/api/v1/sessions/" is taken as the session key, slashes included, and is
  // escaped for the store: "a/b" is read as pb_session_a%2Fb and "/x" as pb_session_%2Fx. An empty
  // key is looked up too, as pb_session_. Without the final slash, PUT and DELETE match no route;
  // with it, POST matches none. Methods and paths are case-sensitive, and HEAD is not treated as
  // GET.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", std::nullopt, 200, health, list},
      // The query plays no part in routing.
      {"GET", "/api/v1/health", std::nullopt, 200, health, list, "verbose=1"},
      {"GET", "/api/v1/sessions", std::nullopt, 200, "null\n", list},
      {"POST",
       "/api/v1/sessions",
       "{}",
       400,
       "{\"error\":\"session_key and channel_id required\"}\n",
       {}},
      // A body that breaks off is a bad request, answered before the host is asked anything.
      {"POST",
       "/api/v1/sessions",
       R"({"session_key":"k","channel_id":"c"})",
       400,
       "{\"error\":\"read body: unexpected EOF\"}\n",
       {},
       "",
       5},
      {"PUT", "/api/v1/sessions/k", "{}", 404, notFound, {"KVGet pb_session_k"}},
      {"PUT", "/api/v1/sessions/", "{}", 404, notFound, {"KVGet pb_session_"}},
      {"PUT", "/api/v1/sessions/a/b", "{}", 404, notFound, {"KVGet pb_session_a%2Fb"}},
      // The finish reads no body, so a bad one makes no difference.
      {"DELETE", "/api/v1/sessions/k", "{}", 404, notFound, {"KVGet pb_session_k"}},
      // A finish body is decoded before the session is looked up, as an update's is.
      {"DELETE",
       "/api/v1/sessions/k",
       "not json",
       400,
       R"x({"error":"invalid character 'o' in literal null (expecting 'u')"})x"
       "\n",
       {}},
      {"DELETE", "/api/v1/sessions/a/b", std::nullopt, 404, notFound, {"KVGet pb_session_a%2Fb"}},
      {"DELETE", "/api/v1/sessions//x", std::nullopt, 404, notFound, {"KVGet pb_session_%2Fx"}},
      {"GET", "/api/v1/sessions/k", std::nullopt, 404, notFound, {"KVGet pb_session_k"}},
      {"GET", "/api/v1/sessions/", std::nullopt, 404, notFound, {"KVGet pb_session_"}},
      {"GET", "/api/v1/sessions/a/b", std::nullopt, 404, notFound, {"KVGet pb_session_a%2Fb"}},
      // Everything else is the plain-text 404, never 405.
      {"GET", "/api/v1/health/", std::nullopt, 404, k404, {}},
      {"GET", "/API/V1/HEALTH", std::nullopt, 404, k404, {}},
      {"HEAD", "/api/v1/health", std::nullopt, 404, k404, {}},
      {"HEAD", "/api/v1/sessions/k", std::nullopt, 404, k404, {}},
      {"POST", "/api/v1/health", std::nullopt, 404, k404, {}},
      {"get", "/api/v1/health", std::nullopt, 404, k404, {}},
      {"PUT", "/api/v1/sessions", "{}", 404, k404, {}},
      {"DELETE", "/api/v1/sessions", std::nullopt, 404, k404, {}},
      {"POST", "/api/v1/sessions/", "{}", 404, k404, {}},
      {"PATCH", "/api/v1/sessions/k", "{}", 404, k404, {}},
      {"GET", "//api/v1/health", std::nullopt, 404, k404, {}},
      {"GET", "/", std::nullopt, 404, k404, {}},
      {"GET", "", std::nullopt, 404, k404, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query));
    reset();
    host::Request r;
    r.Method = c.method;
    r.Path = c.path;
    r.RawQuery = c.query;
    r.Headers.Add("Authorization", std::string(pbtest::kAuth));
    // Both holders are declared outside the branches because r.Body is a bare pointer: the body
    // must still exist while the request is served.
    std::optional<host::StringBody> whole;
    std::optional<FailingBody> broken;
    if (c.bodyFailsAt) {
      // Two bytes are handed out at a time, so the five good bytes take several reads and the
      // error strikes in the middle of the body, not at its start.
      r.Body = &broken.emplace(c.body.value_or(""), *c.bodyFailsAt, "unexpected EOF", 2);
    } else if (c.body) {
      r.Body = &whole.emplace(*c.body);
    }
    auto a = pbtest::serve(plugin, r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(host.Trace(), c.trace);
    // Chosen by the body and not by the status, because the session-not-found answers are 404 as
    // well but must be JSON.
    if (c.answer == k404) {
      expectPlain(a, 404, k404);
    } else {
      EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.headers.All().size(), 1u);
      // Headers, status and the whole body have to be ready by then: the answer goes out in a
      // single write.
      EXPECT_EQ(a.writes, 1u);
    }
  }
}

TEST(WriteJSON, ReplacesContentTypeAndWritesOnce) {
  Recorder w;
  w.Headers().Add("Content-Type", "text/html");
  w.Headers().Add("X-Other", "kept");
  pulseboard::writeJSON(w, 418, json::Object{{"z", 1}, {"a", "<&>"}});
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1}\n");
  EXPECT_EQ(w.writes, 1u);
  EXPECT_EQ(w.sentHeaders.Values("Content-Type"),
            (std::vector<std::string_view>{"application/json"}));
  EXPECT_EQ(w.sentHeaders.Get("X-Other"), "kept");
}

// When the client is gone there is nobody left to tell: the status stays as set, and no second one
// is written to report the failure.
TEST(WriteJSON, FailedWriteIsIgnored) {
  Recorder w;
  w.FailWrites("broken pipe");
  pulseboard::writeJSON(w, 200, json::Object{});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.statusWrites, 1u);
}

// The message is passed without a newline, yet the body equals k404, which ends in one:
// writePlainError adds it. Both of its headers replace older values, so an answer begun as JSON
// does not keep its type.
TEST(PlainError, ReplacesBothHeadersAndKeepsOthers) {
  Recorder w;
  w.Headers().Add("Content-Type", "application/json");
  w.Headers().Add("X-Content-Type-Options", "old");
  w.Headers().Add("X-Other", "kept");
  pulseboard::writePlainError(w, 404, "404 page not found");
  EXPECT_EQ(w.body, k404);
  EXPECT_EQ(w.sentHeaders.Values("Content-Type"),
            (std::vector<std::string_view>{"text/plain; charset=utf-8"}));
  EXPECT_EQ(w.sentHeaders.Values("X-Content-Type-Options"),
            (std::vector<std::string_view>{"nosniff"}));
  EXPECT_EQ(w.sentHeaders.Get("X-Other"), "kept");
}

// A record with one field, enough to see whether readJSON decoded anything.
struct Probe {
  std::string SessionKey;
};

}  // namespace

template <>
struct json::Record<Probe> {
  // This name turns up in decoding errors, as "main.Probe" in BodiesTable. The specialization
  // stands outside the unnamed namespace, which is closed and reopened around it, because C++ does
  // not allow a template of another namespace to be specialized in there.
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields = std::tuple{json::field("session_key", &Probe::SessionKey)};
};

namespace {

// Input past the cap is ignored, not refused: what lies within the cap is decoded as if the body
// ended there.
TEST(ReadJSON, CapCutsTheBody) {
  const std::size_t cap = pulseboard::kMaxBodyBytes;
  // Pins the cap at 1 MiB, so that a change to the constant is noticed here.
  ASSERT_EQ(cap, 1048576u);
  const std::string obj = R"({"session_key":"x"})";
  struct Case {
    std::string name;
    std::size_t size;  // whole body, spaces after the object
    std::string tail;  // bytes after the spaces
    bool ok;
    std::string err;
  };
  // With size equal to the cap, the tail starts one byte too late to be read, so "garbage" goes
  // unnoticed. With cap - 1, or 1048575 bytes, the first "x" is byte 1048576, the last one read,
  // and it alone is enough for the error.
  const std::vector<Case> cases = {
      {"exactly at the cap", cap, "", true, ""},
      {"garbage right after the cap", cap, "garbage", true, ""},
      {"garbage inside the cap", cap - 1, "xx", false,
       "invalid character 'x' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A generated body: the object, then spaces up to `size`, then `tail`.
    std::string prefix = obj;
    GeneratedBody spaces(prefix, c.size, ' ');
    // Joins two bodies into one. A read of 0 bytes means that the head is used up, and from then
    // on the tail answers; an error from the head is passed on as it is. The head is asked first
    // on every call.
    struct Chain final : host::BodyReader {
      GeneratedBody& head;
      host::StringBody tail;
      Chain(GeneratedBody& h, std::string t) : head(h), tail(std::move(t)) {}
      std::expected<std::size_t, std::string> Read(std::span<char> buf) override {
        auto n = head.Read(buf);
        if (!n || *n > 0) return n;
        return tail.Read(buf);
      }
    } body(spaces, c.tail);
    host::Request r;
    r.Body = &body;
    Probe p;
    auto err = pulseboard::readJSON(r, p);
    EXPECT_EQ(!err.has_value(), c.ok) << (err ? err->text : "");
    if (err) {
      EXPECT_EQ(err->text, c.err);
    }
    if (c.ok) {
      EXPECT_EQ(p.SessionKey, "x");
    }
  }

  // An object that the cap cuts in the middle reads like any input that ends early.
  GeneratedBody huge(R"({"session_key":")", cap + 10, 'a');
  // The body is 10 bytes longer than the cap and its string is never closed, so the decoder runs
  // out of input inside the value.
  host::Request r;
  r.Body = &huge;
  Probe p;
  auto err = pulseboard::readJSON(r, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "unexpected end of JSON input");
  EXPECT_EQ(huge.consumed(), cap);  // bytes beyond the cap are never read
  // The body is closed even though decoding failed.
  EXPECT_TRUE(huge.closed());
}

TEST(ReadJSON, BodiesTable) {
  struct Case {
    std::optional<std::string> body;
    std::string err;  // empty: success
    std::string key;
  };
  // No body and an empty one give the same error. A bare null succeeds and leaves the record as it
  // was. White space around the value is accepted, a second value is not.
  const std::vector<Case> cases = {
      {std::nullopt, "unexpected end of JSON input", ""},
      {"", "unexpected end of JSON input", ""},
      {"null", "", ""},
      {" {\"session_key\":\"k\"}\n", "", "k"},
      {"{\"session_key\":\"k\"} {}", "invalid character '{' after top-level value", ""},
      {"[1]", "json: cannot unmarshal array into Go value of type main.Probe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("<no body>"));
    host::Request r;
    std::optional<host::StringBody> b;
    // With nullopt the request keeps its default Body, which stands for a request that has none.
    if (c.body) r.Body = &b.emplace(*c.body);
    Probe p;
    auto err = pulseboard::readJSON(r, p);
    EXPECT_EQ(err ? err->text : "", c.err);
    // Checked for the failing rows as well: in the row with "{}" after a good object the key stays
    // empty, so the whole input is examined before a field is set.
    EXPECT_EQ(p.SessionKey, c.key);
  }
}

// The failure comes on the first read, after three reads of one byte, and off a chunk boundary (10
// bytes in chunks of 4). Each time the reader's own text is kept behind "read body: ", and the
// part already received is dropped.
TEST(ReadJSON, ReadFailure) {
  struct Case {
    std::size_t failAt;
    std::size_t chunk;
  };
  for (const Case& c : std::vector<Case>{{0, 4}, {3, 1}, {10, 4}}) {
    FailingBody body(R"({"session_key":"k"})", c.failAt, "connection reset", c.chunk);
    host::Request r;
    r.Body = &body;
    Probe p;
    auto err = pulseboard::readJSON(r, p);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "read body: connection reset");
    EXPECT_EQ(p.SessionKey, "");  // nothing decoded
  }
}

}  // namespace
