// The six endpoints: status, exact bytes, headers and the host calls they make, in order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::Op;
using pbtest::PluginTest;
using pulseboard::SessionData;

// The JSON body most creation tests send. The tests spell out what follows from it, such as the
// store key pb_session_run-42, channel c1 and the message "run-42 · agent-7 · active", so a change
// here must be carried into those strings. It has no root_id, so the post it makes has an empty
// RootId.
const std::string kCreateBody =
    R"({"session_key":"run-42","channel_id":"c1","agent_id":"agent-7"})";

// Builds the exact error answer, newline included. The text is pasted in unescaped, so it must
// hold no double quote or backslash. The unauthorized answer has a space after the colon and is
// therefore written out by hand in the tests that need it.
std::string err(const std::string& text) {
  return "{\"error\":\"" + text + "\"}\n";
}

// ---- health and listing ----

TEST_F(PluginTest, HealthCountsActiveSessions) {
  // Three active records and one interrupted record are stored, and the count in the answer must
  // be 3, so the status decides and not the number of records.
  for (const char* k : {"a", "b", "c"}) store(pbtest::opened(k));
  SessionData off = pbtest::opened("d");
  off.Status = "interrupted";
  store(off);
  auto a = send("GET", "/api/v1/health");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "{\"active_sessions\":3,\"plugin_id\":\"com.ferncove.pulseboard\",\"status\":\"healthy\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
}

TEST_F(PluginTest, HealthWhenListingFailsIsUnhealthy) {
  store(pbtest::opened("a"));
  host.Erase(pulseboard::kActiveIndexKey);  // no index: the health check walks the store
  // The host error carries status 500, yet the health answer is a 503: the status comes from the
  // endpoint, and only the text of the host error is passed on.
  host.FailNth(Op::KVList, 0, host::AppError::Make("KVList", "db down", "", 500));
  auto a = send("GET", "/api/v1/health");
  EXPECT_EQ(a.status, 503);
  // The error text is built in layers: "kv list: " from the store, then the place "KVList" and the
  // message "db down" from the host error. The empty detail adds nothing. The count falls back to
  // 0 instead of being left out.
  EXPECT_EQ(a.body,
            "{\"active_sessions\":0,\"error\":\"kv list: KVList: db down\","
            "\"plugin_id\":\"com.ferncove.pulseboard\",\"status\":\"unhealthy\"}\n");
  // The failure is reported in the answer alone, so a monitor polling a broken store does not fill
  // the log.
  EXPECT_TRUE(host.Logs().empty());
}

TEST_F(PluginTest, ListingReturnsActiveRecordsInStoreOrder) {
  SessionData b = pbtest::opened("b");
  // Lines is optional, so it needs a value before push_back can be called on it.
  b.Lines.emplace();
  for (int i = 0; i < 40; ++i) b.Lines->push_back("l" + std::to_string(i));  // over MaxStatusLines
  SessionData a = pbtest::opened("a");
  SessionData off = pbtest::opened("c");
  off.Status = "done";
  // Stored in the order b, a, c but listed as a, b: the order follows the keys and not the time of
  // storing. The record c is left out because its status is "done".
  for (const auto& s : {b, a, off}) store(s);
  auto r = send("GET", "/api/v1/sessions");
  EXPECT_EQ(r.status, 200);
  // Comparing with the marshalled records also shows that all 40 lines of b come back uncut.
  EXPECT_EQ(r.body, "[" + json::Marshal(a) + "," + json::Marshal(b) + "]\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
}

TEST_F(PluginTest, ListingFailureIs500) {
  // With the index present the listing would not need KVList, and the failure set on the next line
  // would not be met.
  host.Erase(pulseboard::kActiveIndexKey);
  host.FailAll(Op::KVList, host::AppError::Make("KVList", "db down", "", 500));
  auto r = send("GET", "/api/v1/sessions");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, err("kv list: KVList: db down"));
}

// ---- creation ----

TEST_F(PluginTest, CreateSession) {
  auto a = send("POST", "/api/v1/sessions", kCreateBody);
  EXPECT_EQ(a.status, 201);
  const auto posts = host.Posts();
  ASSERT_EQ(posts.size(), 1u);
  host::Post post = posts[0];
  EXPECT_EQ(a.body, "{\"post_id\":\"" + post.Id + "\",\"session_key\":\"run-42\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");

  // The order matters. The index is read and a place in it taken before the post is made, so a
  // refused session leaves no post behind. The record follows the post because it stores the
  // post's id, and the event comes last, when there is a stored session to announce.
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{
                              "KVGet pb_active_index", "KVCompareAndSet pb_active_index",
                              "CreatePost c1", "KVSet pb_session_run-42",
                              "KVCompareAndSet pb_active_index", "PublishWebSocketEvent c1"}));
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_run-42"}));
  EXPECT_EQ(post.ChannelId, "c1");
  EXPECT_EQ(post.RootId, "");
  EXPECT_EQ(post.Type, "custom_pulseboard");
  EXPECT_EQ(post.Message, "run-42 \u00B7 agent-7 \u00B7 active");
  EXPECT_EQ(post.UserId, "");
  // The summary in the message is marked as the plugin's own, so a person's edit can be told.
  ASSERT_TRUE(post.Props && post.Props->erase("message_hash"));
  // The message_hash prop was erased just above, after a check that it exists, so the remaining
  // props can be compared as a whole and an unexpected extra prop fails the test.
  EXPECT_EQ(
      post.Props,
      (json::Object{{"agent_id", "agent-7"}, {"session_key", "run-42"}, {"status", "active"}}));

  // Absent optional parts leave no key in the record: there is neither root_id nor children. The
  // lines are an empty list and not null, because a creation starts the session with a list that
  // has nothing in it.
  EXPECT_EQ(host.Get("pb_session_run-42"),
            "{\"session_key\":\"run-42\",\"post_id\":\"" + post.Id +
                "\",\"channel_id\":\"c1\",\"agent_id\":\"agent-7\",\"status\":\"active\","
                "\"lines\":[],\"elapsed_ms\":0,\"token_count\":0,\"start_time_ms\":0}");

  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].broadcast.ChannelId, "c1");
  // Unlike the stored record, the event names children even when there are none, with the value
  // null, so a client finds the same keys in each of the events checked here.
  EXPECT_EQ(events[0].payload, (json::Object{{"post_id", json::Value(post.Id)},
                                             {"session_key", "run-42"},
                                             {"agent_id", "agent-7"},
                                             {"status", "active"},
                                             {"lines", json::Array{}},
                                             {"elapsed_ms", 0},
                                             {"token_count", 0},
                                             {"children", nullptr},
                                             {"start_time_ms", 0}}));
  EXPECT_TRUE(host.Logs().empty());
}

TEST_F(PluginTest, CreateWithRootAndNoAgent) {
  // With agent_id left out the session is still created. The record holds an empty agent, and the
  // post keeps the agent_id prop with an empty string instead of dropping it.
  auto a =
      send("POST", "/api/v1/sessions", R"({"session_key":"k","channel_id":"c","root_id":"r"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(host.Posts()[0].RootId, "r");
  auto s = stored("k");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RootID, "r");
  EXPECT_EQ(s->AgentID, "");
  EXPECT_EQ(host.Posts()[0].GetProp("agent_id")->get<std::string>(), "");
}

TEST_F(PluginTest, CreateRejectsBadBodies) {
  // A body of nullopt is a request without a body, which differs from the text "null": the first
  // fails to parse, the second parses as a request with no fields set.
  struct Case {
    std::optional<std::string> body;
    std::string answer;
  };
  const std::string required = err("session_key and channel_id required");
  // The cases go through the checks in turn: syntax, type, required fields, then the form of the
  // key. In "not json" the n could start null, so the parser complains about the o that follows
  // it. "null" and "{}" both parse and fail only at the required fields.
  const std::vector<Case> cases = {
      {std::nullopt, err("unexpected end of JSON input")},
      {"not json", err("invalid character 'o' in literal null (expecting 'u')")},
      {"[]", err("json: cannot unmarshal array into Go value of type main.CreateSessionRequest")},
      {R"({"session_key":"k"} x)", err("invalid character 'x' after top-level value")},
      {"null", required},
      {"{}", required},
      {R"({"session_key":"k"})", required},
      {R"({"session_key":"","channel_id":"c"})", required},
      {R"({"session_key":"k","channel_id":""})", required},
      {R"({"channel_id":"c"})", required},
      // Keys no URL can reach: browsers and Mattermost's router resolve the dot segments.
      {R"({"session_key":".","channel_id":"c"})", err("session_key has a . or .. segment")},
      {R"({"session_key":"..","channel_id":"c"})", err("session_key has a . or .. segment")},
      {R"({"session_key":"run/../x","channel_id":"c"})", err("session_key has a . or .. segment")},
      {R"({"session_key":"./x","channel_id":"c"})", err("session_key has a . or .. segment")},
      {R"({"session_key":"x/.","channel_id":"c"})", err("session_key has a . or .. segment")},
      {R"({"session_key":5,"channel_id":"c"})",
       err("json: cannot unmarshal number into Go struct field CreateSessionRequest.session_key "
           "of type string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.value_or("<none>"));
    // Forgets the calls recorded so far, so the check at the end of the loop sees this request
    // alone.
    reset();
    auto a = send("POST", "/api/v1/sessions", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_TRUE(host.Calls().empty());  // the store is not even listed
  }
}

TEST_F(PluginTest, KeysWithDotsThatAreNoSegmentsAreFine) {
  // The six sessions made below stay active together, so the limit is set far above six. A refusal
  // could then come only from the key.
  configure(R"({"SharedSecret":"s3cret","MaxActiveSessions":100})");
  for (const char* key : {"...", ".x", "x.", "a..b", "v1.2/..3", "run.42/.lint"}) {
    SCOPED_TRACE(key);
    const std::string body = R"({"channel_id":"c1","session_key":")" + std::string(key) + R"("})";
    EXPECT_EQ(send("POST", "/api/v1/sessions", body).status, 201);
  }
}

TEST_F(PluginTest, CreateLimit) {
  // The limit is 2. The stored session a takes one place and the creation of b the second, so c is
  // refused until a place is free.
  configure(R"({"SharedSecret":"s3cret","MaxActiveSessions":2})");
  store(pbtest::opened("a"));
  EXPECT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"b","channel_id":"c"})").status,
            201);
  // Clears the recorded calls but keeps records and posts. That is why the post made for b is
  // still counted below, while a, which was stored directly, has none.
  reset();
  auto a = send("POST", "/api/v1/sessions", R"({"session_key":"c","channel_id":"c"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, err("max active sessions reached"));
  EXPECT_EQ(host.PostCount(), 1u);
  // A refusal only reads. It takes no place in the index and makes no post, so nothing has to be
  // undone.
  for (const auto& c : host.Calls()) EXPECT_EQ(c.op, Op::KVGet);

  // Sessions that are not active do not count.
  SessionData a2 = *stored("a");
  // With a paused, b is the one active session left, and c fits under the limit of 2 again.
  a2.Status = "paused";
  store(a2);
  EXPECT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"c","channel_id":"c"})").status,
            201);
}

TEST_F(PluginTest, CreateIsNotLimitedWhenListingFails) {
  // With a limit of 1 and a already active, a working listing would lead to a 429. Here the index
  // is gone and the walk fails, so the count is unknown, and the creation goes ahead instead of
  // being blocked by a broken store.
  configure(R"({"SharedSecret":"s3cret","MaxActiveSessions":1})");
  store(pbtest::opened("a"));
  host.Erase(pulseboard::kActiveIndexKey);
  host.FailAll(Op::KVList);
  EXPECT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"b","channel_id":"c"})").status,
            201);
  // With no index every listing walks the store, so the new session is not missed once the
  // store can be walked again.
  host.ClearFailures();
  // The first 21 characters are {"active_sessions":2, with the comma, so the count is compared
  // whole and 2 cannot match 20. The length holds for counts of one digit.
  EXPECT_EQ(send("GET", "/api/v1/health").body.substr(0, 21), "{\"active_sessions\":2,");
}

TEST_F(PluginTest, CreatePostFailure) {
  // The host calls this a 400, but the endpoint answers 500. The detail, when there is one, is
  // appended to the message after a comma.
  host.FailNth(Op::CreatePost, 0,
               host::AppError::Make("CreatePost", "Invalid channel id", "channel_id=c1", 400));
  auto a = send("POST", "/api/v1/sessions", kCreateBody);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("CreatePost: Invalid channel id, channel_id=c1"));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(indexed(), std::vector<std::string>{});  // the place it took is given back
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(PluginTest, CreateSaveFailureIsReportedNotAnnounced) {
  host.FailNth(Op::KVSet, 0, host::AppError::Make("KVSet", "disk full", "", 500));
  auto a = send("POST", "/api/v1/sessions", kCreateBody);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("kv set: KVSet: disk full"));
  // The save fails when the post already exists, so the creation has to be taken back. It logs a
  // warning, reads the key, takes it out of the index and rewrites the post last. No
  // PublishWebSocketEvent appears, since there is no stored session to announce.
  EXPECT_EQ(
      host.Trace(),
      (std::vector<std::string>{
          "KVGet pb_active_index", "KVCompareAndSet pb_active_index", "CreatePost c1",
          "KVSet pb_session_run-42", "LogWarn Failed to save session", "KVGet pb_session_run-42",
          "KVCompareAndSet pb_active_index", "UpdatePost " + host.Posts()[0].Id}));
  // The post that was made no longer says the session is active.
  const host::Post post = host.Posts()[0];
  // Status and finished are both set, so the post reads as closed and does not wait for updates
  // that cannot come.
  EXPECT_EQ(post.GetProp("status")->get<std::string>(), "failed");
  EXPECT_EQ(post.GetProp("finished")->get<bool>(), true);
  EXPECT_EQ(post.Message,
            "run-42 \u00B7 agent-7 \u00B7 failed \u00B7 This session could not be "
            "stored, so nothing more of it will show here.");
  auto logs = host.Logs();
  ASSERT_EQ(logs.size(), 1u);
  // The warning carries the same text as the answer, so a log entry can be matched to the request
  // that failed.
  EXPECT_EQ(logs[0].pairs, (host::LogPairs{"error", "kv set: KVSet: disk full"}));
  EXPECT_TRUE(host.Events().empty());
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

// A repeated key is not an error. The second creation replaces the whole record and does not merge
// it, so the 5 ms from the update are gone. The key stays in the index once, and the store holds
// one record.
TEST_F(PluginTest, SecondCreateWithTheSameKeyReplacesTheRecord) {
  EXPECT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  EXPECT_EQ(send("PUT", "/api/v1/sessions/run-42", R"({"status":"active","elapsed_ms":5})").status,
            200);
  EXPECT_EQ(send("POST", "/api/v1/sessions",
                 R"({"session_key":"run-42","channel_id":"c2","agent_id":"other"})")
                .status,
            201);
  auto posts = host.Posts();
  ASSERT_EQ(posts.size(), 2u);
  auto s = stored("run-42");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->PostID, posts[1].Id);
  EXPECT_EQ(s->ChannelID, "c2");
  EXPECT_EQ(s->ElapsedMs, 0);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(indexed(), (std::vector<std::string>{"pb_session_run-42"}));
  // The first post stays in the channel with the agent it was made for. From now on the record
  // points to the second post.
  EXPECT_EQ(posts[0].GetProp("agent_id")->get<std::string>(), "agent-7");
}

// ---- update ----

// "pb_session_" and the escaped key must fit the host's 150 characters. A key that does not is
// refused before anything is listed or posted, and can never be found by an update or finish.
TEST_F(PluginTest, SessionKeysTheHostCannotStore) {
  // Repeats a piece of any length, so a character of several bytes such as e-acute can be used as
  // well as a single letter.
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name, key;
    bool fits;
  };
  // The prefix pb_session_ takes 11 of the 150 characters, which leaves 139. A slash is escaped as
  // %2F, three characters: 46 slashes take 138 and leave room for one letter, 47 take 141. An
  // e-acute is two bytes, each escaped to three characters: 23 of them take 138, 24 take 144.
  const std::vector<Case> cases = {
      {"139 plain characters fill the key exactly", repeat("a", 139), true},
      {"140 plain characters are one too many", repeat("a", 140), false},
      {"46 slashes", repeat("/", 46), true},
      {"47 slashes", repeat("/", 47), false},
      {"46 slashes and one letter fill the key", repeat("/", 46) + "a", true},
      {"46 slashes and two letters", repeat("/", 46) + "aa", false},
      {"23 e-acutes", repeat("\xC3\xA9", 23), true},
      {"24 e-acutes", repeat("\xC3\xA9", 24), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The short check and the real encoding must agree. If keyFits accepted a key that encodeKey
    // makes too long, the host would refuse it only after the post was made.
    EXPECT_EQ(pulseboard::keyFits(c.key),
              pulseboard::encodeKey(c.key).size() <= host::kMaxKVKeyLength);
    const std::string body =
        json::Marshal(json::Object{{"session_key", json::Value(c.key)}, {"channel_id", "c1"}});
    const std::string item = "/api/v1/sessions/" + c.key;
    // Posts of earlier fitting cases stay in the host, so a refused creation is checked against
    // the number before it and not against zero.
    const std::size_t posts = host.PostCount();
    reset();
    auto created = send("POST", "/api/v1/sessions", body);
    if (c.fits) {
      EXPECT_EQ(created.status, 201) << created.body;
      EXPECT_TRUE(stored(c.key).has_value());
      EXPECT_EQ(send("PUT", item, R"({"status":"active"})").status, 200);
      // Finishing the session removes its record and its index entry, which the checks after the
      // loop rely on.
      EXPECT_EQ(send("DELETE", item).status, 200);
      continue;
    }
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, err("session_key too long"));
    EXPECT_EQ(host.PostCount(), posts);
    EXPECT_TRUE(host.Events().empty());
    for (const char* method : {"PUT", "DELETE"}) {
      // The body is valid JSON, so an update gets past the reading of its body and the 404 comes
      // from the key.
      auto a = send(method, item, "{}");
      EXPECT_EQ(a.status, 404) << method;
      EXPECT_EQ(a.body, err("session not found")) << method;
    }
    // Neither the create nor the update or finish asked the host anything.
    EXPECT_EQ(host.Trace(), std::vector<std::string>{});
  }
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

TEST_F(PluginTest, UpdateSession) {
  SessionData s = pbtest::opened("run-42");
  s.RootID = "r1";
  s.StartTimeMs = 111;
  store(s);
  // The body also tries two things an update must not do: a start time of 0 does not overwrite the
  // stored 111, and the session_key "evil" is ignored, because the path names the session.
  auto a = send("PUT", "/api/v1/sessions/run-42",
                R"({"status":"running","lines":["a<b","c"],"elapsed_ms":1500,"token_count":20,)"
                R"("children":[{"session_key":"sub"}],"start_time_ms":0,"session_key":"evil"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  // The record was stored from outside the plugin, so it is read before it is written. The status
  // "running" is not "active", so the key then leaves the index, with another read of the record
  // before the index is written. The missing post leads to a warning only: the answer is still 200
  // and the event still goes out.
  EXPECT_EQ(
      host.Trace(),
      (std::vector<std::string>{
          "KVGet pb_session_run-42", "KVCompareAndSet pb_session_run-42", "KVGet pb_active_index",
          "KVGet pb_session_run-42", "KVCompareAndSet pb_active_index",
          // A new status goes onto the post, which this store lacks.
          "GetPost p1", "LogWarn Failed to update session post", "PublishWebSocketEvent c1"}));
  // The expected record starts from the stored one and changes just the fields the update owns.
  // Post, channel, agent, root and start time must come through untouched.
  SessionData want = s;
  want.Status = "running";
  want.Lines = std::vector<std::string>{"a<b", "c"};
  want.ElapsedMs = 1500;
  want.TokenCount = 20;
  SessionData sub;
  sub.SessionKey = "sub";
  want.Children = std::vector<SessionData>{sub};
  EXPECT_EQ(stored("run-42"), want);
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("lines"), json::Value(json::Array{"a<b", "c"}));
  EXPECT_EQ(events[0].payload.at("start_time_ms"), json::Value(std::int64_t{111}));
}

TEST_F(PluginTest, UpdateFieldRules) {
  struct Case {
    std::string body;
    std::string status;
    json::List<std::string> lines;
    std::int64_t start;
    bool children;
  };
  // Missing lines and null lines are both stored as absent, while [] is stored as an empty list.
  // The start time changes only for a positive value: it stays 111 for a missing one and for -1,
  // and becomes 222 when given. A status is stored as sent, so "Active" keeps its capital and does
  // not count as active.
  const std::vector<Case> cases = {
      // An empty object clears everything the update owns but the start time.
      {"{}", "", std::nullopt, 111, false},
      {"null", "", std::nullopt, 111, false},
      {R"({"start_time_ms":-1})", "", std::nullopt, 111, false},
      {R"({"start_time_ms":222,"lines":[]})", "", std::vector<std::string>{}, 222, false},
      {R"({"status":"Active","lines":null,"children":[]})", "Active", std::nullopt, 111, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SessionData s = pbtest::opened("k");
    // Each field the update owns starts with a value other than its default, so a field that was
    // skipped instead of cleared would show.
    s.Lines = std::vector<std::string>{"old"};
    s.ElapsedMs = 9;
    s.TokenCount = 9;
    s.Children = std::vector<SessionData>{pbtest::opened("kid")};
    s.StartTimeMs = 111;
    store(s);
    ASSERT_EQ(send("PUT", "/api/v1/sessions/k", c.body).status, 200);
    auto got = stored("k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Status, c.status);
    EXPECT_EQ(got->Lines, c.lines);
    EXPECT_EQ(got->ElapsedMs, 0);
    EXPECT_EQ(got->TokenCount, 0);
    EXPECT_FALSE(got->Children.has_value());  // empty children are not stored
    EXPECT_EQ(got->StartTimeMs, c.start);
    EXPECT_EQ(got->PostID, "p1");
    EXPECT_EQ(got->ChannelID, "c1");
    EXPECT_EQ(got->AgentID, "agent-7");
    const auto raw = host.Get("pb_session_k");
    // Looks at the raw bytes, because a stored null or empty list could read back the same as a
    // key that is not there.
    EXPECT_EQ(raw->find("children"), std::string::npos);
    // Only "active" counts as active.
    EXPECT_EQ(send("GET", "/api/v1/health").body.substr(0, 21), "{\"active_sessions\":0,");
  }
}

TEST_F(PluginTest, UpdateKeepsEveryLine) {
  // The limit of 2 lines does not touch what is kept or sent: all four lines are in the record and
  // in the event.
  configure(R"({"SharedSecret":"s3cret","MaxStatusLines":2})");
  store(pbtest::opened("k"));
  ASSERT_EQ(send("PUT", "/api/v1/sessions/k", R"({"lines":["1","2","3","4"]})").status, 200);
  EXPECT_EQ(stored("k")->Lines->size(), 4u);
  EXPECT_EQ(host.Events().back().payload.at("lines").get<json::Array>().size(), 4u);
}

TEST_F(PluginTest, UpdateErrors) {
  struct Case {
    std::string key;
    std::optional<std::string> body;
    int status;
    std::string answer;
    std::vector<std::string> trace;
  };
  store(pbtest::opened("k"));
  // Put straight into the host, past the store code, to get a record that is cut off in the
  // middle.
  host.Put("pb_session_bad", "{\"status\":");
  // An empty trace means the request was turned down before the host was asked. The broken record
  // is a 500 and not a 404, so damaged data is not taken for a missing session.
  const std::vector<Case> cases = {
      {"never", "{}", 404, err("session not found"), {"KVGet pb_session_never"}},
      // The body is read first: a bad body is a 400 even for an unknown session.
      {"never", "nope", 400, err("invalid character 'o' in literal null (expecting 'u')"), {}},
      {"k", std::nullopt, 400, err("unexpected end of JSON input"), {}},
      {"k",
       R"({"elapsed_ms":1.5})",
       400,
       err("json: cannot unmarshal number 1.5 into Go struct field "
           "UpdateSessionRequest.elapsed_ms of type int64"),
       {}},
      {"bad",
       "{}",
       500,
       err("unmarshal session: unexpected end of JSON input"),
       {"KVGet pb_session_bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body.value_or("<none>"));
    reset();
    auto a = send("PUT", "/api/v1/sessions/" + c.key, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
    EXPECT_EQ(host.Trace(), c.trace);
    EXPECT_TRUE(host.Events().empty());
  }
  // None of the failed updates has changed the session that does exist.
  EXPECT_EQ(stored("k"), pbtest::opened("k"));
}

TEST_F(PluginTest, UpdateStoreFailures) {
  store(pbtest::opened("k"));
  host.FailNth(Op::KVGet, 0, host::AppError::Make("KVGet", "timeout", "", 500));
  auto a = send("PUT", "/api/v1/sessions/k", R"({"status":"x"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("kv get: KVGet: timeout"));

  reset();
  // This is a write that fails with an error, not one that loses the comparison to another writer.
  // It is reported at once: the trace ends with the write, with no second attempt, no change to
  // the index and no event.
  host.FailNth(Op::KVCompareAndSet, 0, host::AppError::Make("KVSet", "disk full", "", 500));
  a = send("PUT", "/api/v1/sessions/k", R"({"status":"x"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("kv set: KVSet: disk full"));
  EXPECT_EQ(host.Trace(),
            (std::vector<std::string>{"KVGet pb_session_k", "KVCompareAndSet pb_session_k"}));
  EXPECT_TRUE(host.Events().empty());
  EXPECT_EQ(stored("k"), pbtest::opened("k"));
}

// An update starts from the record as this process last wrote it. When another writer changed it
// since, the write fails and the record is read, so nothing of the other write is lost; the key
// is read afresh from then on.
TEST_F(PluginTest, UpdateStartsFromItsOwnCopyUntilAnotherWriterChangesIt) {
  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  reset();
  const std::string update = R"({"status":"active","lines":["mine"],"elapsed_ms":1})";
  // The creation left this process with its own copy of the record, so the update needs no KVGet.
  // The status stays "active", so the index is not touched either.
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", update).status, 200);
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{"KVCompareAndSet pb_session_run-42",
                                                    "PublishWebSocketEvent c1"}));

  SessionData elsewhere = *stored("run-42");
  elsewhere.TokenCount = 77;
  // Writes behind the plugin's back, so its copy no longer matches the stored bytes. The next
  // compare-and-set is refused, and the update is applied again to the record as read.
  host.Put("pb_session_run-42", json::Marshal(elsewhere));
  reset();
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", update).status, 200);
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{
                              "KVCompareAndSet pb_session_run-42", "KVGet pb_session_run-42",
                              "KVCompareAndSet pb_session_run-42", "PublishWebSocketEvent c1"}));
  SessionData want = elsewhere;
  want.TokenCount = 0;  // the update says so
  EXPECT_EQ(stored("run-42"), want);

  // The third update reads first, although nobody has interfered since the second. After one
  // conflict the copy of this key is no longer relied on, which saves a write bound to fail if the
  // other writer goes on.
  reset();
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", update).status, 200);
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{"KVGet pb_session_run-42",
                                                    "KVCompareAndSet pb_session_run-42",
                                                    "PublishWebSocketEvent c1"}));
}

TEST_F(PluginTest, UpdateSavesUnderThePathKey) {
  // The record carries the key "inner" but lies under a/b, whose slash is escaped to %2F. Saving
  // by the key inside the record would create a second record and leave the first one stale.
  SessionData s = pbtest::opened("inner");
  host.Put("pb_session_a%2Fb", json::Marshal(s));
  ASSERT_EQ(send("PUT", "/api/v1/sessions/a/b", R"({"status":"active"})").status, 200);
  EXPECT_TRUE(host.Get("pb_session_a%2Fb"));
  EXPECT_FALSE(host.Get("pb_session_inner"));
}

// ---- finish ----

// The finish starts from the record as this process wrote it, and removes the key from the index
// as this process last wrote it, reading neither; when another process wrote the index
// meanwhile, it reads the index and the record again.
TEST_F(PluginTest, FinishReadsTheRecordAgainOnlyAfterAnotherWriter) {
  using Trace = std::vector<std::string>;
  // The first round has no other writer. In the second, another one changes the index between the
  // creation and the finish.
  for (const std::string key : {"run-42", "run-43"}) {
    SCOPED_TRACE(key);
    const std::string create = R"({"session_key":")" + key + R"(","channel_id":"c1"})";
    ASSERT_EQ(send("POST", "/api/v1/sessions", create).status, 201);
    const std::string postId = host.Posts().back().Id;
    const bool other = key == "run-43";
    if (other) {
      // A second store on the same host plays the other process. Its write to the index is unknown
      // to the plugin, whose copy of the index is now out of date. IndexSession returns an error
      // or nothing, so false means success.
      pulseboard::Store elsewhere(&host);
      ASSERT_FALSE(elsewhere.IndexSession("elsewhere"));
    }
    reset();
    ASSERT_EQ(send("DELETE", "/api/v1/sessions/" + key).status, 200);
    Trace want = {"GetPost " + postId, "UpdatePost " + postId, "PublishWebSocketEvent c1",
                  "KVCompareAndDelete pb_session_" + key, "KVCompareAndSet pb_active_index"};
    if (other) {
      // The first write of the index loses the comparison. The index and the record are then read,
      // and the write is repeated on the fresh index.
      want.insert(want.end(), {"KVGet pb_active_index", "KVGet pb_session_" + key,
                               "KVCompareAndSet pb_active_index"});
    }
    EXPECT_EQ(host.Trace(), want);
    // The other writer's entry must survive: writing the old copy without a comparison would have
    // dropped it.
    EXPECT_EQ(indexed(), other ? std::vector<std::string>{"pb_session_elsewhere"}
                               : std::vector<std::string>{});
  }
}

TEST_F(PluginTest, FinishSession) {
  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42",
                 R"({"status":"running","lines":["x","y"],"elapsed_ms":900,"token_count":42})")
                .status,
            200);
  const std::string postId = host.Posts()[0].Id;
  reset();
  auto a = send("DELETE", "/api/v1/sessions/run-42");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"status\":\"done\"}\n");
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
  // The record is deleted after the post and the event, so a failed delete leaves a session that
  // can be finished again. The index is only read at the end, because the update to "running" had
  // already taken the key out of it.
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{
                              "KVGet pb_session_run-42", "GetPost " + postId,
                              "UpdatePost " + postId, "PublishWebSocketEvent c1",
                              "KVCompareAndDelete pb_session_run-42", "KVGet pb_active_index"}));
  auto post = host.PostById(postId);
  ASSERT_TRUE(post);
  // The hash is not part of this check, so it is removed before the props are compared as text.
  post->Props->erase("message_hash");
  EXPECT_EQ(json::Marshal(*post->Props),
            R"({"agent_id":"agent-7","children":null,"elapsed_ms":900,"final_lines":["x","y"],)"
            R"("finished":true,"session_key":"run-42","start_time_ms":0,"status":"done",)"
            R"("token_count":42})");
  // The message ends with the last of the lines, y, while final_lines in the props keeps them all.
  EXPECT_EQ(post->Message, "run-42 \u00B7 agent-7 \u00B7 done \u00B7 y");
  auto events = host.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("status"), json::Value("done"));
  EXPECT_EQ(events[0].payload.at("lines"), json::Value(json::Array{"x", "y"}));
  EXPECT_EQ(events[0].payload.at("token_count"), json::Value(std::int64_t{42}));
  EXPECT_TRUE(records().empty());

  // Finished once: a second finish and an update both find nothing.
  reset();
  EXPECT_EQ(send("DELETE", "/api/v1/sessions/run-42").body, err("session not found"));
  EXPECT_EQ(send("PUT", "/api/v1/sessions/run-42", "{}").status, 404);
  EXPECT_TRUE(host.Events().empty());
}

TEST_F(PluginTest, FinishWithAbsentLinesWritesNullFinalLines) {
  SessionData s = pbtest::opened("k");
  s.Lines.reset();
  // The post has to exist in the host, or the finish would skip writing the props this test reads.
  auto post = host.CreatePost(host::Post{});
  s.PostID = post->Id;
  store(s);
  ASSERT_EQ(send("DELETE", "/api/v1/sessions/k").status, 200);
  EXPECT_EQ(*host.PostById(s.PostID)->GetProp("final_lines"), json::Value(nullptr));
}

TEST_F(PluginTest, FinishWhenThePostIsMissing) {
  store(pbtest::opened("k", "c9", "no-such-post"));
  auto a = send("DELETE", "/api/v1/sessions/k");
  EXPECT_EQ(a.status, 200);
  // A missing post costs only the UpdatePost. The event still goes out, and the record and the
  // index entry are still removed, so a session whose post was deleted can be finished.
  EXPECT_EQ(host.Trace(),
            (std::vector<std::string>{"KVGet pb_session_k", "GetPost no-such-post",
                                      "PublishWebSocketEvent c9", "KVCompareAndDelete pb_session_k",
                                      "KVGet pb_active_index", "KVGet pb_session_k",
                                      "KVCompareAndSet pb_active_index"}));
  EXPECT_EQ(host.Events()[0].payload.at("status"), json::Value("done"));
  EXPECT_TRUE(records().empty());
}

TEST_F(PluginTest, FinishIgnoresUpdatePostFailure) {
  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  host.FailNth(Op::UpdatePost, 0);
  auto a = send("DELETE", "/api/v1/sessions/run-42");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

TEST_F(PluginTest, FinishStoreFailures) {
  // A record this process holds no copy of is read first.
  store(pbtest::opened("k"));
  host.FailNth(Op::KVGet, 0, host::AppError::Make("KVGet", "timeout", "", 500));
  auto a = send("DELETE", "/api/v1/sessions/k");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("kv get: KVGet: timeout"));
  // The trace ends at the failed read. Post and event need the record, so neither is touched.
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{"KVGet pb_session_k"}));
  EXPECT_EQ(stored("k"), pbtest::opened("k"));
  SessionData gone = pbtest::opened("k");
  gone.Status = "done";
  store(gone);  // out of the index
  // Removes the record as well, so that the session k does not disturb the counts of records and
  // active sessions below. KVDelete returns an error or nothing, so false means it worked.
  ASSERT_FALSE(host.KVDelete("pb_session_k"));

  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  const SessionData before = *stored("run-42");

  // A failed delete is reported; the post and the event are final already, and the record stays
  // as it was, so a retry completes the finish.
  reset();
  host.FailNth(Op::KVCompareAndDelete, 0, host::AppError::Make("KVDelete", "locked", "", 500));
  a = send("DELETE", "/api/v1/sessions/run-42");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, err("kv delete: KVDelete: locked"));
  EXPECT_EQ(host.Events().size(), 1u);
  EXPECT_EQ(host.Posts()[0].GetProp("status")->get<std::string>(), "done");
  EXPECT_EQ(stored("run-42"), before);
  // The post says "done", but the stored record is still active and in the index, so the session
  // counts until the delete succeeds.
  EXPECT_EQ(send("GET", "/api/v1/health").body.substr(0, 21), "{\"active_sessions\":1,");

  a = send("DELETE", "/api/v1/sessions/run-42");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(indexed(), std::vector<std::string>{});
}

// ---- reading one session ----

// The record of one session, for a caller with the secret or for a user the host logged in who
// may read the record's channel. Everyone else learns nothing: the same 404 as for a missing key.
TEST_F(PluginTest, ReadSession) {
  SessionData s = pbtest::opened("run-42", "c1", "p1");
  s.RootID = "root-1";
  s.Lines = std::vector<std::string>{"<b>built</b> & tested"};
  // Markup characters in the lines and a child with a slash in its key, but no channel or post,
  // give the two endpoints something to encode differently if they did not share one format.
  s.Children = std::vector<SessionData>{pbtest::opened("run-42/tests", "", "")};
  s.ElapsedMs = 42000;
  store(s);
  // The reader may read the session's channel c1, the other user only c2. A third name used below,
  // stranger, is granted nothing.
  host.Grant("reader", "c1", host::Permission::ReadChannel);
  host.Grant("elsewhere", "c2", host::Permission::ReadChannel);

  // The same bytes as the record's element of the listing.
  const std::string listed = send("GET", "/api/v1/sessions").body;
  ASSERT_TRUE(listed.starts_with("[") && listed.ends_with("]\n")) << listed;
  // Cuts the bracket in front and the bracket and newline at the end, then puts the newline back:
  // "[{}]\n" has 5 characters, of which the 2 from position 1 on are kept. This works because the
  // listing holds a single session.
  const std::string record = listed.substr(1, listed.size() - 3) + "\n";
  const std::string notFound = err("session not found");
  const std::string unauthorized = "{\"error\": \"unauthorized\"}\n";
  const std::string item = "/api/v1/sessions/run-42";
  // 140 characters are one more than fit beside the prefix.
  const std::string tooLong = "/api/v1/sessions/" + std::string(140, 'k');

  struct Case {
    std::string name;
    pbtest::HeaderList headers;
    std::string path;
    std::optional<Op> failing;
    int status;
    std::string body;
    std::vector<std::string> trace;
  };
  // A caller with the secret is served after one read. For a user the permission is checked after
  // the read, since the channel to check is named in the record.
  const std::vector<std::string> read = {"KVGet pb_session_run-42"};
  const std::vector<std::string> readChecked = {"KVGet pb_session_run-42",
                                                "HasPermissionToChannel reader,c1"};
  // The same trouble gets two answers. When the store fails, a caller with the secret sees a 500
  // with the reason, while a user gets the 404 of a missing key. A wrong secret does not spoil a
  // valid user header, and an empty user id counts as no credentials.
  const std::vector<Case> cases = {
      {"bearer secret", {{"Authorization", "Bearer s3cret"}}, item, {}, 200, record, read},
      {"secret header", {{"X-Pulseboard-Secret", "s3cret"}}, item, {}, 200, record, read},
      {"user who may read the channel",
       {{"Mattermost-User-Id", "reader"}},
       item,
       {},
       200,
       record,
       readChecked},
      {"user with a wrong secret is still a user",
       {{"Authorization", "Bearer wrong"}, {"Mattermost-User-Id", "reader"}},
       item,
       {},
       200,
       record,
       readChecked},
      {"user who may read another channel only",
       {{"Mattermost-User-Id", "elsewhere"}},
       item,
       {},
       404,
       notFound,
       {"KVGet pb_session_run-42", "HasPermissionToChannel elsewhere,c1"}},
      {"user the host does not know",
       {{"Mattermost-User-Id", "stranger"}},
       item,
       {},
       404,
       notFound,
       {"KVGet pb_session_run-42", "HasPermissionToChannel stranger,c1"}},
      {"permission check fails",
       {{"Mattermost-User-Id", "reader"}},
       item,
       Op::HasPermissionToChannel,
       404,
       notFound,
       readChecked},
      {"store fails, secret",
       {{"X-Pulseboard-Secret", "s3cret"}},
       item,
       Op::KVGet,
       500,
       err("kv get: MemoryHost.KVGet: injected failure"),
       read},
      {"store fails, user",
       {{"Mattermost-User-Id", "reader"}},
       item,
       Op::KVGet,
       404,
       notFound,
       read},
      {"missing key, secret",
       {{"X-Pulseboard-Secret", "s3cret"}},
       "/api/v1/sessions/never",
       {},
       404,
       notFound,
       {"KVGet pb_session_never"}},
      {"missing key, user",
       {{"Mattermost-User-Id", "reader"}},
       "/api/v1/sessions/never",
       {},
       404,
       notFound,
       {"KVGet pb_session_never"}},
      {"key too long to be stored, secret",
       {{"X-Pulseboard-Secret", "s3cret"}},
       tooLong,
       {},
       404,
       notFound,
       {}},
      {"key too long to be stored, user",
       {{"Mattermost-User-Id", "reader"}},
       tooLong,
       {},
       404,
       notFound,
       {}},
      {"no credentials", {}, item, {}, 401, unauthorized, {}},
      {"wrong secret", {{"X-Pulseboard-Secret", "wrong"}}, item, {}, 401, unauthorized, {}},
      {"empty user id", {{"Mattermost-User-Id", ""}}, item, {}, 401, unauthorized, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.failing) host.FailNth(*c.failing, 0);
    auto a = sendWith("GET", c.path, c.headers);
    // Takes back the injected failure, so that it cannot reach the next case.
    host.ClearFailures();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(host.Trace(), c.trace);
  }
}

// The user header opens the read route and nothing else.
TEST_F(PluginTest, UserHeaderOpensOnlyTheReadRoute) {
  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  host.Grant("reader", "c1", host::Permission::ReadChannel);
  // The user does have the right to read c1, so the refusals below come from the route and not
  // from the channel. The snapshot shows that no refused request changed the store.
  const auto before = host.KV();
  const std::size_t posts = host.PostCount();
  reset();
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // HEAD on the path of the one open route is refused too: the header counts for GET alone.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/health", std::nullopt},
      {"GET", "/api/v1/sessions", std::nullopt},
      {"POST", "/api/v1/sessions", R"({"session_key":"other","channel_id":"c1"})"},
      {"PUT", "/api/v1/sessions/run-42", R"({"status":"hijacked"})"},
      {"DELETE", "/api/v1/sessions/run-42", std::nullopt},
      {"HEAD", "/api/v1/sessions/run-42", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = sendWith(c.method, c.path, {{"Mattermost-User-Id", "reader"}}, c.body);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "{\"error\": \"unauthorized\"}\n");
  }
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_EQ(host.KV(), before);
  EXPECT_EQ(host.PostCount(), posts);
}

}  // namespace

namespace {

// Children nested as deep as the reader allows: each level costs two levels of nesting.
TEST_F(PluginTest, DeepChildrenSurviveEveryEndpoint) {
  // Each level opens an array and an object, so with the outer object 4990 levels nest 1 + 2 *
  // 4990 = 9981 deep.
  constexpr int kLevels = 4990;
  std::string body = R"({"status":"active",)";
  for (int i = 0; i < kLevels; ++i) body += R"("children":[{)";
  // Only the innermost object gets a key, which lets the walk below prove that it reached the last
  // level.
  body += R"("session_key":"leaf")";
  for (int i = 0; i < kLevels; ++i) body += "}]";
  body += "}";

  ASSERT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"deep","channel_id":"c"})").status,
            201);
  auto a = send("PUT", "/api/v1/sessions/deep", body);
  ASSERT_EQ(a.status, 200) << a.body;
  auto s = stored("deep");
  ASSERT_TRUE(s);
  int depth = 0;
  // Walks down with a pointer into s, which must stay alive meanwhile. A loop is enough because
  // each level has one child.
  const SessionData* at = &*s;
  while (at->Children && !at->Children->empty()) {
    at = &at->Children->front();
    ++depth;
  }
  EXPECT_EQ(depth, kLevels);
  EXPECT_EQ(at->SessionKey, "leaf");

  EXPECT_EQ(send("GET", "/api/v1/sessions").status, 200);
  EXPECT_EQ(send("GET", "/api/v1/health").status, 200);
  // Deactivation rewrites the active session as interrupted, so the deep record has to pass
  // through reading and writing once more. It returns an error or nothing, so false means success.
  // The finish that follows shows that an interrupted session can still be closed.
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(stored("deep")->Status, "interrupted");
  EXPECT_EQ(send("DELETE", "/api/v1/sessions/deep").status, 200);

  // One level more than the reader takes is refused with its depth error.
  std::string tooDeep = "{";
  // 5000 levels nest 1 + 2 * 5000 = 10001 deep. The text is well formed otherwise, so depth is the
  // one reason to refuse it.
  for (int i = 0; i < 5000; ++i) tooDeep += R"("children":[{)";
  for (int i = 0; i < 5000; ++i) tooDeep += "}]";
  tooDeep += "}";
  // The session was finished above and has to be created again, so that the update is aimed at one
  // that exists.
  ASSERT_EQ(send("POST", "/api/v1/sessions", R"({"session_key":"deep","channel_id":"c"})").status,
            201);
  a = send("PUT", "/api/v1/sessions/deep", tooDeep);
  EXPECT_EQ(a.status, 400);
  // Only the part of the message that names the cause is compared, and a failure prints the first
  // 200 characters of the answer instead of all of it.
  EXPECT_NE(a.body.find("exceeded max depth"), std::string::npos) << a.body.substr(0, 200);
}

}  // namespace
