// Agent tokens and the channels a credential may use: the hash they are stored as, the admin's
// routes that make and revoke them, and the channel rights of tokens and of the shared secret.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin/server/sha256.h"
#include "plugin/server/tokens.h"

namespace {

using host::memory::Op;
using pbtest::HeaderList;
using pbtest::PluginTest;

// A message is padded with one marker byte and an eight-byte length, so 55 bytes fill a 64-byte
// block exactly (55 + 1 + 8 = 64), while 56 spill over into a second block. The million-byte input
// carries the running state through many blocks.
TEST(Sha256, PublishedVectorsAndBlockEdges) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // The longest tail that fits one padding block, the shortest that needs two, a whole block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases) {
    // Prints the size and not the input, since one of the inputs is a million bytes long.
    EXPECT_EQ(pulseboard::HexOf(pulseboard::Sha256(c.input)), c.hex) << c.input.size() << " bytes";
  }
}

// Only the results are checked here, not the timing. Lengths are made to differ on either side, so
// comparing just the shared prefix would fail. The row with the zero byte gives its length to
// std::string: built from the literal alone it would stop at the zero, equal "a" and test nothing.
TEST(SameInConstantTime, WholeValueOnly) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "ab", false},  {"ab", "abc", false},
      {"", "", true},        {"", "a", false},
      {"Abc", "abc", false}, {std::string("a\0", 2), "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulseboard::SameInConstantTime(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(TokenText, PrefixAnd43Base64urlCharacters) {
  auto a = pulseboard::NewTokenText();
  auto b = pulseboard::NewTokenText();
  // An assertion that ends the test, because both optionals are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& t : {*a, *b}) {
    ASSERT_EQ(t.size(), 4u + 43u) << t;
    EXPECT_TRUE(t.starts_with("pbt_")) << t;
    // The search starts at 4, so only the 43 characters after the prefix are judged. Plus, slash
    // and the padding sign are not in the alphabet, which keeps the token fit for a header or a
    // path without escaping.
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
        std::string::npos)
        << t;
  }
}

// No value means no limit, while a value is a grant to be checked channel by channel. The words
// "all" and "member" count only as the whole setting and in either case: in "all,c1" the first
// piece is an ordinary id. List pieces are trimmed and empty ones dropped, so "c1, c2,,c3 " gives
// three ids.
TEST(SecretChannelChoice, Table) {
  struct Case {
    std::string setting;
    bool any;  // every channel: no grant at all
    bool member;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", true, false, {}},
      {"all", true, false, {}},
      {" ALL ", true, false, {}},
      {"member", false, true, {}},
      {"Member", false, true, {}},
      {"c1", false, false, {"c1"}},
      {"c1, c2,,c3 ", false, false, {"c1", "c2", "c3"}},
      {"all,c1", false, false, {"all", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    auto choice = pulseboard::SecretChannelChoice(c.setting);
    ASSERT_EQ(!choice.has_value(), c.any);
    // With no limit there is no grant to look into; dereferencing the empty optional would be
    // undefined.
    if (!choice) continue;
    EXPECT_EQ(choice->member, c.member);
    EXPECT_EQ(choice->ids, c.ids);
    EXPECT_FALSE(choice->allowDirect);
  }
}

// The header only says who the user is. The right comes from the GrantSystem call in the fixture's
// SetUp, and another user id in the same header is answered with 403.
const HeaderList kAdmin = {{"Mattermost-User-Id", "admin"}};

// Adds to the plugin fixture one system admin and a channel of each type: open, private, direct
// and group. The helpers go through the HTTP routes, so a token used in these tests was made the
// way an admin makes it.
class TokensTest : public PluginTest {
 protected:
  // The override hides the base SetUp, so it has to be called, and first, before the host is given
  // more. The id "nowhere" is left out on purpose: tests use it as a channel the host does not
  // know. Bot membership is added by the tests that need it.
  void SetUp() override {
    PluginTest::SetUp();
    host.GrantSystem("admin", host::Permission::ManageSystem);
    host.AddChannel("c1", "O");
    host.AddChannel("c2", "P");
    host.AddChannel("dm", "D");
    host.AddChannel("group", "G");
  }

  // Makes a token through the admin's route; its whole answer.
  json::Object make(const std::string& body) {
    // The checks in this helper are EXPECTs because gtest's ASSERT macros return without a value
    // and so do not compile in a function that returns one. An answer that is no JSON object
    // therefore comes back as an empty object.
    auto a = sendWith("POST", "/api/v1/admin/tokens", kAdmin, body);
    EXPECT_EQ(a.status, 201) << a.body;
    json::Value v;
    EXPECT_FALSE(json::Unmarshal(a.body, v).has_value()) << a.body;
    return v.is<json::Object>() ? v.get<json::Object>() : json::Object{};
  }
  std::string token(const std::string& body) { return make(body)["token"].get<std::string>(); }

  // The stored keys that belong to tokens.
  std::vector<std::string> tokenKeys() const {
    // The prefix stops before the underscore that record keys carry ("pb_token_" and the hash), so
    // other keys that start with pb_token are caught too. Tests that expect an empty result thus
    // rule out more than a leftover record.
    std::vector<std::string> out;
    for (const auto& [key, value] : host.KV()) {
      if (key.starts_with("pb_token")) out.push_back(key);
    }
    return out;
  }

  // Sends the token in the header that also carries the shared secret, so the plugin has to tell
  // the two apart by value. Leaving the body out sends a request without one.
  pbtest::Answer as(const std::string& tok, std::string method, std::string path,
                    std::optional<std::string> body = std::nullopt) {
    return sendWith(std::move(method), std::move(path), {{"X-Pulseboard-Secret", tok}},
                    std::move(body));
  }
};

TEST_F(TokensTest, AdminRoutesNeedASystemAdmin) {
  host.GrantSystem("helper", host::Permission::ReadChannel);  // not the admin's permission
  // Bodies are compared byte for byte, and the 401 text has a space after its colon where the 403
  // text has none.
  const std::string k401 = "{\"error\": \"unauthorized\"}\n";
  const std::string k403 = "{\"error\":\"system admin only\"}\n";
  struct Case {
    std::string name;
    HeaderList headers;
    // The host call made to fail for this row, if there is one. A permission check that fails must
    // count as a refusal, 403, and not let the user through.
    std::optional<Op> failing;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no user, no credential", {}, {}, 401, k401},
      {"the shared secret alone", {{"X-Pulseboard-Secret", "s3cret"}}, {}, 401, k401},
      {"the bearer secret alone", {{"Authorization", "Bearer s3cret"}}, {}, 401, k401},
      {"a user who is no admin", {{"Mattermost-User-Id", "someone"}}, {}, 403, k403},
      {"a user with another permission", {{"Mattermost-User-Id", "helper"}}, {}, 403, k403},
      {"a user who is no admin, with the secret",
       {{"Mattermost-User-Id", "someone"}, {"X-Pulseboard-Secret", "s3cret"}},
       {},
       403,
       k403},
      {"the check fails", kAdmin, Op::HasPermissionTo, 403, k403},
      {"the admin", kAdmin, {}, 200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failure set with FailAll outlasts its row. Without this the last row, the admin, would
    // still meet the failing permission check of the row before it and get 403.
    host.ClearFailures();
    if (c.failing) host.FailAll(*c.failing);
    for (const std::string path :
         {"/api/v1/admin/tokens", "/api/v1/admin/sessions", "/api/v1/admin/tokens/abc"}) {
      const std::string method = path.ends_with("abc") ? "DELETE" : "GET";
      auto a = sendWith(method, path, c.headers);
      // For the admin the three paths answer differently, as no token "abc" exists to be revoked.
      // So it is only checked that none of them refuses; the listing's body is compared after the
      // loop.
      if (c.status == 200) {
        EXPECT_NE(a.status, 401) << path;
        EXPECT_NE(a.status, 403) << path;
        continue;
      }
      EXPECT_EQ(a.status, c.status) << path;
      EXPECT_EQ(a.body, c.body) << path;
    }
    if (c.status == 200) {
      EXPECT_EQ(sendWith("GET", "/api/v1/admin/tokens", c.headers).body, c.body);
    }
  }
  host.ClearFailures();
  // Nothing was made by the refused requests.
  EXPECT_EQ(sendWith("GET", "/api/v1/admin/tokens", kAdmin).body, "[]\n");
  // The admin passes the permission check, so an unknown path under the admin prefix shows as 404
  // and not as a refusal.
  EXPECT_EQ(sendWith("GET", "/api/v1/admin/nowhere", kAdmin).status, 404);
}

TEST_F(TokensTest, MakeListRevoke) {
  host.SetWallClock(1700000000000);
  json::Object made =
      make(R"({"name":"ci-bot","channel_ids":["c1","c2"],"member_channels":false})");
  // The answer to the creation is the one place the token text is shown. The id is a separate
  // value, 16 hex digits, and it is what the revoking route takes.
  const std::string tok = made["token"].get<std::string>();
  const std::string id = made["id"].get<std::string>();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // What is left without the token must equal the listing's entry, so the object is kept for the
  // comparison below. The expected text has its members in alphabetical order.
  made.erase("token");
  EXPECT_EQ(json::Marshal(made),
            R"({"allow_direct":false,"channel_ids":["c1","c2"],"created_at":1700000000000,)"
            R"("id":")" +
                id + R"(","last_used_at":0,"member_channels":false,"name":"ci-bot"})");

  // Only the hash is stored, under a key made of it; the token is in no key and no value.
  const std::string hash = pulseboard::HexOf(pulseboard::Sha256(tok));
  ASSERT_TRUE(host.Get("pb_token_" + hash).has_value());
  for (const auto& [key, value] : host.KV()) {
    // Searches for the part after "pbt_", so a copy stored without its prefix would be found as
    // well.
    EXPECT_EQ(key.find(tok.substr(4)), std::string::npos) << key;
    EXPECT_EQ(value.find(tok.substr(4)), std::string::npos) << key << " = " << value;
  }

  // The listing shows the same object, never the token nor its hash.
  auto listed = sendWith("GET", "/api/v1/admin/tokens", kAdmin);
  EXPECT_EQ(listed.status, 200);
  // Has to come before the token is first used: a use writes last_used_at, and the entry would no
  // longer equal the object from the creation, where it is 0.
  EXPECT_EQ(listed.body, "[" + json::Marshal(made) + "]\n");
  EXPECT_EQ(listed.body.find(hash), std::string::npos);

  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  auto revoked = sendWith("DELETE", "/api/v1/admin/tokens/" + id, kAdmin);
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"status\":\"revoked\"}\n");
  // The same request passed just before the revocation, so the 401 can only come from it.
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 401);
  EXPECT_EQ(sendWith("GET", "/api/v1/admin/tokens", kAdmin).body, "[]\n");
  auto again = sendWith("DELETE", "/api/v1/admin/tokens/" + id, kAdmin);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"token not found\"}\n");
  EXPECT_EQ(tokenKeys(), std::vector<std::string>{});
}

TEST_F(TokensTest, BadRequestsMakeNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"","channel_ids":["c1"]})", "name required"},
      {R"({"name":"   ","channel_ids":["c1"]})", "name required"},
      {R"({"name":")" + std::string(65, 'n') + R"(","channel_ids":["c1"]})",
       "name longer than 64 characters"},
      {R"({"name":"ci"})", "channel_ids or member_channels required"},
      {R"({"name":"ci","channel_ids":[]})", "channel_ids or member_channels required"},
      {R"({"name":"ci","channel_ids":["c1"],"member_channels":true})",
       "channel_ids and member_channels exclude each other"},
      {R"({"name":"ci","channel_ids":[""]})", "channel_ids holds an empty or bad id"},
      {R"({"name":"ci","channel_ids":["c1,c2"]})", "channel_ids holds an empty or bad id"},
      {R"({"name":"ci","channel_ids":"c1"})",
       "json: cannot unmarshal string into Go struct field TokenRequest.channel_ids of type "
       "[]string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = sendWith("POST", "/api/v1/admin/tokens", kAdmin, c.body);
    EXPECT_EQ(a.status, 400);
    // The whole body is compared, so the error texts are part of what callers may rely on. A name
    // of spaces counts as empty, and a comma inside an id is refused, which stops "c1,c2" from
    // passing as one channel.
    EXPECT_EQ(a.body, "{\"error\":" + json::Marshal(json::Value(c.error)) + "}\n");
  }
  EXPECT_EQ(tokenKeys(), std::vector<std::string>{});
  // 64 characters is the most, counted as characters, not bytes.
  std::string longest;
  // The two bytes are one character in UTF-8, so the name has 64 characters in 128 bytes. A limit
  // counted in bytes would refuse it, and make() expects 201.
  for (int i = 0; i < 64; ++i) longest += "\xC3\xA9";
  make(R"({"name":")" + longest + R"(","member_channels":true})");
}

// A token opens, changes and reads sessions only in its own channels, and is refused before
// anything is posted or written.
TEST_F(TokensTest, ChannelRightsOnEveryOperation) {
  // Three kinds of grant: a list, the same list with direct messages allowed, and the channels the
  // bot is in. The first two differ only in allow_direct, so their different answers for "dm" come
  // from that flag.
  const std::string listed = token(R"({"name":"listed","channel_ids":["c1","dm"]})");
  const std::string direct =
      token(R"({"name":"direct","channel_ids":["c1","dm"],"allow_direct":true})");
  const std::string member = token(R"({"name":"member","member_channels":true})");
  // The bot is put into the group message too, so the refusal there rests on the channel's type
  // and not on missing membership.
  host.AddBotMember("c2");
  host.AddBotMember("group");
  const std::string forbidden = "{\"error\":\"this credential may not use this channel\"}\n";

  struct Case {
    std::string name;
    // A reference, so the token strings above must outlive the table, as they do here.
    const std::string& tok;
    std::string channel;
    bool may;
  };
  const std::vector<Case> cases = {
      {"listed channel", listed, "c1", true},
      {"channel not listed", listed, "c2", false},
      {"listed direct message, not allowed", listed, "dm", false},
      {"listed direct message, allowed", direct, "dm", true},
      {"channel the host does not know", direct, "nowhere", false},
      {"a channel the bot is in", member, "c2", true},
      {"a channel the bot is not in", member, "c1", false},
      {"a group message the bot is in", member, "group", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new key for each row, so a session left by a refused row cannot meet the next one.
    const std::string key = "run-" + std::to_string(++n);
    const std::string item = "/api/v1/sessions/" + key;

    // Create.
    const std::size_t posts = host.PostCount();
    // For a refused row the post count and the store are both checked: the right must be decided
    // before the post is made, or a refused request would leave a post behind.
    auto created = as(c.tok, "POST", "/api/v1/sessions",
                      R"({"session_key":")" + key + R"(","channel_id":")" + c.channel + R"("})");
    if (c.may) {
      EXPECT_EQ(created.status, 201) << created.body;
      EXPECT_EQ(host.PostCount(), posts + 1);
    } else {
      EXPECT_EQ(created.status, 403);
      EXPECT_EQ(created.body, forbidden);
      EXPECT_EQ(host.PostCount(), posts);
      EXPECT_FALSE(stored(key).has_value());
    }

    // Update, read and finish of a session of that channel, opened with the secret.
    if (!c.may) store(pbtest::opened(key, c.channel));
    // Taken after the session is stored, so the comparison below covers just the three refused
    // requests.
    const auto before = host.KV();
    auto updated = as(c.tok, "PUT", item, R"({"status":"active","lines":["x"]})");
    auto read = as(c.tok, "GET", item);
    // Finishing comes last because it removes the record, and the update and the read need it.
    auto finished = as(c.tok, "DELETE", item);
    if (c.may) {
      EXPECT_EQ(updated.status, 200) << updated.body;
      EXPECT_EQ(read.status, 200) << read.body;
      EXPECT_EQ(finished.status, 200) << finished.body;
      EXPECT_FALSE(stored(key).has_value());
    } else {
      for (const auto* a : {&updated, &read, &finished}) {
        EXPECT_EQ(a->status, 403);
        EXPECT_EQ(a->body, forbidden);
      }
      EXPECT_EQ(host.KV(), before);
      // Asking for one forbidden channel is refused outright, unlike the listing of all sessions,
      // which leaves out what the token may not see.
      auto channelList = as(c.tok, "GET", "/api/v1/channels/" + c.channel + "/sessions");
      EXPECT_EQ(channelList.status, 403);
    }
  }
}

// A session this process opened in one channel and another writer then stored anew in another:
// the refusal is decided on the record as stored, not on this process's copy of the old one.
TEST_F(TokensTest, ARefusalRestsOnTheStoredRecordNotOnAnOldCopy) {
  const std::string tok = token(R"({"name":"ci","channel_ids":["c2"]})");
  ASSERT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"moved","channel_id":"c1"})").status,
            201);
  store(pbtest::opened("moved", "c2"));
  // The token holds c2 alone. Judged by the copy from the creation, which says c1, this update
  // would get 403.
  auto a = as(tok, "PUT", "/api/v1/sessions/moved", R"({"status":"active","lines":["x"]})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(stored("moved")->Lines, std::vector<std::string>{"x"});
}

TEST_F(TokensTest, ListingShowsOnlyTheTokensChannels) {
  store(pbtest::opened("mine", "c1", "p1"));
  store(pbtest::opened("theirs", "c2", "p2"));
  store(pbtest::opened("also-mine", "c1", "p3"));
  const std::string tok = token(R"({"name":"ci","channel_ids":["c1"]})");
  // Clears the recorded calls, so the channel lookups counted below belong to this one request.
  reset();
  auto a = as(tok, "GET", "/api/v1/sessions");
  EXPECT_EQ(a.status, 200);
  // The quotes are part of the search: without them "also-mine" would satisfy it even if "mine"
  // were missing.
  EXPECT_NE(a.body.find("\"mine\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"also-mine\""), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("\"theirs\""), std::string::npos) << a.body;
  // One look at each channel, however many sessions it has.
  const auto trace = host.Trace();
  EXPECT_EQ(std::ranges::count(trace, std::string("GetChannel c1")), 1)
      << ::testing::PrintToString(trace);
  // c2 is not in the token's list, which settles the matter without asking the host.
  EXPECT_EQ(std::ranges::count(trace, std::string("GetChannel c2")), 0);
  // The admin sees every active session.
  auto all = sendWith("GET", "/api/v1/admin/sessions", kAdmin);
  // The shared secret is not limited to some channels here, so its listing is the full one to
  // compare with.
  EXPECT_EQ(all.body, send("GET", "/api/v1/sessions").body);
}

TEST_F(TokensTest, TheBearerFormWorksTooAndWrongTokensAreRefused) {
  const std::string tok = token(R"({"name":"ci","channel_ids":["c1"]})");
  struct Case {
    std::string name;
    HeaderList headers;
    int status;
  };
  // The credential in either header is enough, so a wrong one in the first does not spoil a right
  // one in the second. The "!" is outside the token alphabet and so differs from whatever
  // character it replaces. The hash fails because it is hashed again before the lookup, so knowing
  // a stored key does not give a usable token.
  const std::vector<Case> cases = {
      {"header", {{"X-Pulseboard-Secret", tok}}, 200},
      {"bearer", {{"Authorization", "Bearer " + tok}}, 200},
      {"wrong header, right bearer",
       {{"X-Pulseboard-Secret", "pbt_wrong"}, {"Authorization", "Bearer " + tok}},
       200},
      {"one character off", {{"X-Pulseboard-Secret", tok.substr(0, tok.size() - 1) + "!"}}, 401},
      {"cut short", {{"X-Pulseboard-Secret", tok.substr(0, tok.size() - 1)}}, 401},
      {"without its prefix", {{"X-Pulseboard-Secret", tok.substr(4)}}, 401},
      {"its hash", {{"X-Pulseboard-Secret", pulseboard::HexOf(pulseboard::Sha256(tok))}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sendWith("GET", "/api/v1/health", c.headers).status, c.status);
  }
  // Tokens need no shared secret: without one, they alone are taken.
  configure("{}");
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  // An unset shared secret must not be matched by an empty credential, in either header.
  EXPECT_EQ(sendWith("GET", "/api/v1/health", {{"X-Pulseboard-Secret", ""}}).status, 401);
  EXPECT_EQ(sendWith("GET", "/api/v1/health", {{"Authorization", "Bearer "}}).status, 401);
  // A token that cannot be looked up is no pass.
  host.FailAll(Op::KVGet);
  auto failed = as(tok, "GET", "/api/v1/health");
  // A store that fails gives 500 and not 401, so callers can tell an outage from a revoked token.
  // The answer must not repeat the token either.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body.find(tok), std::string::npos);
}

TEST_F(TokensTest, LastUseIsWrittenAtMostOnceAMinute) {
  host.SetWallClock(1700000000000);
  const std::string tok = token(R"({"name":"ci","channel_ids":["c1"]})");
  const std::string key = "pb_token_" + pulseboard::HexOf(pulseboard::Sha256(tok));
  // Reads the record straight from the host, not through the plugin, so it shows what was really
  // stored.
  const auto lastUsed = [&] {
    pulseboard::TokenRecord t;
    EXPECT_FALSE(json::Unmarshal(host.Get(key).value_or("{}"), t).has_value());
    return t.LastUsedAt;
  };
  // Counts only compare-and-set calls on this token's key; writes to other keys do not disturb the
  // number.
  const auto writes = [&] {
    return std::ranges::count_if(host.Calls(), [&](const host::memory::Call& c) {
      return c.op == Op::KVCompareAndSet && c.arg == key;
    });
  };
  reset();
  host.SetWallClock(1700000001000);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(lastUsed(), 1700000001000);
  // 59,999 ms after the last written use, one short of a minute: the request passes and the stored
  // time stays.
  host.SetWallClock(1700000060999);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(lastUsed(), 1700000001000);
  EXPECT_EQ(writes(), 1);
  // Exactly 60,000 ms after the written use, so the limit itself is already enough for a new
  // write.
  host.SetWallClock(1700000061000);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(lastUsed(), 1700000061000);
  // A clock set back writes once, then waits its minute again.
  host.SetWallClock(1600000000000);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  EXPECT_EQ(lastUsed(), 1600000000000);
  // One write for the first use, one after the full minute and one for the clock set back. The
  // second request at the set-back time adds none.
  EXPECT_EQ(writes(), 3);
  // A failed write of the use does not fail the request.
  host.SetWallClock(1600000090000);
  // The clock now stands 90 seconds past the last written use, so a write is due and the failing
  // store is really tried.
  host.FailAll(Op::KVCompareAndSet);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
}

// The store decides: a token revoked through one node is refused by the next request on every
// node that shares the store.
TEST_F(TokensTest, RevokedIsRefusedAtOnceOnEveryNode) {
  // A second plugin on the same host stands for another node: it has its own memory and shares
  // only the store.
  pulseboard::Plugin second;
  second.SetAPI(&host);
  ASSERT_FALSE(second.OnConfigurationChange().has_value());
  ASSERT_FALSE(second.OnActivate().has_value());
  json::Object made = make(R"({"name":"ci","channel_ids":["c1"]})");
  const std::string tok = made["token"].get<std::string>();
  const HeaderList with = {{"X-Pulseboard-Secret", tok}};
  // Both nodes take the token once before it is revoked, so either would have had the chance to
  // remember it.
  EXPECT_EQ(pbtest::serveWith(second, "GET", "/api/v1/health", with).status, 200);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 200);
  // Revoked through the node that did not make it: the id is found by way of the shared store.
  EXPECT_EQ(pbtest::serveWith(second, "DELETE",
                              "/api/v1/admin/tokens/" + made["id"].get<std::string>(), kAdmin)
                .status,
            200);
  EXPECT_EQ(as(tok, "GET", "/api/v1/health").status, 401);
  // A node that kept its own answer from the earlier request would still say 200 here.
  EXPECT_EQ(pbtest::serveWith(second, "GET", "/api/v1/health", with).status, 401);
  (void)second.OnDeactivate();
}

TEST_F(TokensTest, StoreFailuresWhileMakingOrRevoking) {
  // The listing cannot be written: no record either, so no token that nobody could revoke.
  host.FailNth(Op::KVCompareAndSet, 0);
  // The failing call is the first compare-and-set, the write of the listing, which comes before
  // the record. In the other order a failure between the two would leave a working token whose id
  // no listing shows.
  EXPECT_EQ(
      sendWith("POST", "/api/v1/admin/tokens", kAdmin, R"({"name":"a","member_channels":true})")
          .status,
      500);
  EXPECT_EQ(tokenKeys(), std::vector<std::string>{});
  // The record cannot be written: its entry leaves the listing again.
  host.FailNth(Op::KVSet, 0);
  EXPECT_EQ(
      sendWith("POST", "/api/v1/admin/tokens", kAdmin, R"({"name":"b","member_channels":true})")
          .status,
      500);
  EXPECT_EQ(tokenKeys(), std::vector<std::string>{});
  // A failed removal leaves the token working and listed; the admin tries again.
  json::Object made = make(R"({"name":"c","member_channels":true})");
  const std::string path = "/api/v1/admin/tokens/" + made["id"].get<std::string>();
  // Only the next delete fails, so the second attempt below goes through. The entry must stay
  // listed after the failure, since the admin needs its id to try again.
  host.FailNth(Op::KVDelete, 0);
  EXPECT_EQ(sendWith("DELETE", path, kAdmin).status, 500);
  EXPECT_NE(sendWith("GET", "/api/v1/admin/tokens", kAdmin).body, "[]\n");
  EXPECT_EQ(sendWith("DELETE", path, kAdmin).status, 200);
  EXPECT_EQ(tokenKeys(), std::vector<std::string>{});
}

// "Channels for the shared secret": every channel by default, at no host call; or the bot's
// channels, or a list; direct and group messages refused unless it is every channel.
TEST_F(TokensTest, SecretChannelsSetting) {
  // The bot is in "dm" as well, so the refusal under "member" comes from the channel's type and
  // not from membership.
  host.AddBotMember("c2");
  host.AddBotMember("dm");
  struct Case {
    std::string setting;
    std::string channel;
    int status;
  };
  const std::vector<Case> cases = {
      {"", "c1", 201},       {"", "dm", 201},         {"all", "nowhere", 201},
      {"member", "c2", 201}, {"member", "c1", 403},   {"member", "dm", 403},
      {"c1, c2", "c2", 201}, {"c1,c2", "group", 403}, {"c1,dm", "dm", 403},
      {"c1", "c2", 403},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " -> " + c.channel);
    // Each row changes the setting on the running plugin. The recorded calls are cleared after
    // that, so the trace holds the request alone.
    configure(R"({"SharedSecret":"s3cret","SecretChannels":")" + c.setting + R"("})");
    reset();
    const std::string key = "s-" + std::to_string(++n);
    const std::size_t posts = host.PostCount();
    auto a = send("POST", "/api/v1/sessions",
                  R"({"session_key":")" + key + R"(","channel_id":")" + c.channel + R"("})");
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto trace = host.Trace();
    const bool asked = std::ranges::any_of(trace, [](const std::string& t) {
      return t.starts_with("GetChannel") || t.starts_with("BotIsChannelMember");
    });
    // With every channel open, the host is not asked about the channel at all, which is also why
    // "nowhere" passes under "all".
    if (c.setting.empty() || c.setting == "all") {
      EXPECT_FALSE(asked);
    }
    if (c.status == 403) {
      EXPECT_EQ(host.PostCount(), posts);
      EXPECT_FALSE(stored(key).has_value());
      // Stored by another way in, the session is still out of the secret's reach.
      store(pbtest::opened(key, c.channel));
      // The right is checked again on the stored session's channel, not just when a session is
      // opened.
      EXPECT_EQ(send("PUT", "/api/v1/sessions/" + key, R"({"status":"active"})").status, 403);
      EXPECT_EQ(send("GET", "/api/v1/sessions/" + key).status, 403);
      EXPECT_EQ(send("DELETE", "/api/v1/sessions/" + key).status, 403);
    }
  }
  // A failed look at the channel refuses with the host's error, and makes nothing.
  configure(R"({"SharedSecret":"s3cret","SecretChannels":"member"})");
  // The bot is in c2, so this request would pass if the lookup worked. The answer is 500 and not
  // 403, as nothing was decided about the channel.
  host.FailAll(Op::BotIsChannelMember);
  const std::size_t posts = host.PostCount();
  auto a = send("POST", "/api/v1/sessions", R"({"session_key":"f","channel_id":"c2"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(host.PostCount(), posts);
}

}  // namespace
