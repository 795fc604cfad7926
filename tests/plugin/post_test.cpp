// What a session's post says of it: the outcome a finish gives, the snapshot of the session's
// state, how often it is written, the summary text and the links.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin/server/snapshot.h"

namespace {

using host::memory::Op;
using pbtest::PluginTest;
using pulseboard::SessionData;

// Carries no links, which the links test relies on when it looks for a record without that key.
const std::string kCreateBody =
    R"({"session_key":"run-42","channel_id":"c1","agent_id":"agent-7"})";
// A string_view cannot be added to a std::string with plus here, so the tests wrap it in
// std::string before joining the parts of an expected message.
constexpr std::string_view kDot = " \u00B7 ";

// Counts over the host's recorded calls, so the result covers what ran since the last reset; call
// reset() just before the request to be measured.
std::size_t count(const std::vector<host::memory::Call>& calls, Op op) {
  return static_cast<std::size_t>(
      std::ranges::count_if(calls, [&](const auto& c) { return c.op == op; }));
}

// Requests go through send() and are judged by what the in-memory host then holds: posts, events,
// records and calls. The helpers look at the newest post, so a test that opens several sessions
// checks the last one.
class PostTest : public PluginTest {
 protected:
  // Opens `key` and reports once, so the record and the post have something to lose.
  std::string open(const std::string& key = "run-42") {
    EXPECT_EQ(send("POST", "/api/v1/sessions",
                   R"({"session_key":")" + key + R"(","channel_id":"c1","agent_id":"agent-7"})")
                  .status,
              201);
    // This update falls in the same write window as the create and brings no new status, so its
    // lines, 900 ms and 42 tokens reach the record but not the post. A finish that shows them must
    // have taken them from the record.
    EXPECT_EQ(send("PUT", "/api/v1/sessions/" + key,
                   R"({"status":"active","lines":["x","y"],"elapsed_ms":900,"token_count":42,)"
                   R"("start_time_ms":1000,"children":[{"session_key":"run-42/lint"}]})")
                  .status,
              200);
    // Forgets the calls and events of the two requests above, so a test can expect exactly one
    // event from its own request. The posts stay, as the next line needs them.
    reset();
    return host.Posts().back().Id;
  }

  // Returns a copy, so a pointer got from its GetProp should be used within the same expression,
  // as the tests do.
  host::Post post() { return host.Posts().back(); }
  // The post's properties, but for the mark of the plugin's own message.
  std::string props() {
    // The properties are copied before the erase, so the host's post keeps its mark. The
    // marshalled keys come out in alphabetical order, and the expected texts below are written
    // that way.
    json::Object p = *post().Props;
    p.erase("message_hash");
    return json::Marshal(p);
  }
};

// ---- the finish's body ----

TEST_F(PostTest, FinishWithoutAStatusIsTheFinishOfOld) {
  // The bare finish is the reference; each of these must leave the same answer, post and event.
  std::optional<std::string> reference;
  // Gives each body a session of its own: fin-0 for no body at all, up to fin-4 for an empty
  // status.
  int n = 0;
  for (std::optional<std::string> body :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{" \r\n"}, std::optional<std::string>{"{}"},
        std::optional<std::string>{R"({"status":""})"}}) {
    SCOPED_TRACE(body.value_or("(none)"));
    const std::string key = "fin-" + std::to_string(n++);
    const std::string postId = open(key);
    auto a = send("DELETE", "/api/v1/sessions/" + key, body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"done\"}\n");
    // Must stop the test on failure, because the first event is read just below.
    ASSERT_EQ(host.Events().size(), 1u);
    std::string seen =
        props() + "|" + post().Message + "|" + json::Marshal(host.Events()[0].payload);
    // The key and the post id differ from pass to pass, so both become "*" before the texts are
    // compared. The inner search starts over after each replacement and ends because "*" contains
    // neither of them.
    for (const std::string& own : {key, postId}) {
      for (auto at = seen.find(own); at != std::string::npos; at = seen.find(own)) {
        seen.replace(at, own.size(), "*");
      }
    }
    // The first pass sets the reference and then matches itself; the four later ones do the real
    // comparing.
    if (!reference) reference = seen;
    EXPECT_EQ(seen, *reference);
    EXPECT_FALSE(stored(key));
  }
  // Equal texts could all be equally wrong, so the shared one is also checked for the done status.
  EXPECT_NE(reference->find(R"("status":"done")"), std::string::npos) << *reference;
}

TEST_F(PostTest, FinishBodyIsTheLastUpdate) {
  struct Case {
    std::string name;
    std::string body;
    std::string answer;
    std::string props;  // the post's properties after the finish
    std::string message;
  };
  // The child was sent with nothing but a session_key; on the post it has its other fields written
  // out at their zero values, with null for its lines.
  const std::string kids = R"([{"session_key":"run-42/lint","post_id":"","channel_id":"",)"
                           R"("agent_id":"","status":"","lines":null,"elapsed_ms":0,)"
                           R"("token_count":0,"start_time_ms":0}])";
  // A given field replaces the recorded one and an absent field keeps it. In the last case
  // token_count 0 replaces 42 and null lines clear x and y, but start_time_ms -5 is ignored and
  // 1000 stays, while the absent elapsed_ms stays 900. With no lines left, the message ends at the
  // status.
  const std::vector<Case> cases = {
      {"status only: the outcome replaces done, nothing else is lost", R"({"status":"failed"})",
       R"({"status":"failed"})",
       R"({"agent_id":"agent-7","children":)" + kids +
           R"(,"elapsed_ms":900,"final_lines":["x","y"],"finished":true,)"
           R"("session_key":"run-42","start_time_ms":1000,"status":"failed","token_count":42})",
       "run-42" + std::string(kDot) + "agent-7" + std::string(kDot) + "failed" + std::string(kDot) +
           "y"},
      {"every field",
       R"({"status":"timed out","lines":["x","y","z"],"elapsed_ms":5000,"token_count":7,)"
       R"("children":[],"start_time_ms":2000,"links":[{"label":"log","url":"https://ci/1"}]})",
       R"({"status":"timed out"})",
       R"({"agent_id":"agent-7","children":[],"elapsed_ms":5000,"final_lines":["x","y","z"],)"
       R"("finished":true,"links":[{"label":"log","url":"https://ci/1"}],)"
       R"("session_key":"run-42","start_time_ms":2000,"status":"timed out","token_count":7})",
       "run-42" + std::string(kDot) + "agent-7" + std::string(kDot) + "timed out" +
           std::string(kDot) + "z"},
      {"given fields without a status finish as done",
       R"({"lines":null,"token_count":0,"start_time_ms":-5})", R"({"status":"done"})",
       R"({"agent_id":"agent-7","children":)" + kids +
           R"(,"elapsed_ms":900,"final_lines":null,"finished":true,)"
           R"("session_key":"run-42","start_time_ms":1000,"status":"done","token_count":0})",
       "run-42" + std::string(kDot) + "agent-7" + std::string(kDot) + "done"},
  };
  // The same key is opened again on each pass, which works because the finish has removed its
  // record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    auto a = send("DELETE", "/api/v1/sessions/run-42", c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.answer + "\n");
    EXPECT_EQ(props(), c.props);
    EXPECT_EQ(post().Message, c.message);
    // The last event says what the post says.
    auto events = host.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload.at("status"), *post().GetProp("status"));
    EXPECT_EQ(events[0].payload.at("token_count"), *post().GetProp("token_count"));
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(PostTest, BadFinishBodiesChangeNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The JSON errors use the wording of Go's encoding/json. For "not json" the n starts the literal
  // null, so the o is refused where a u was expected.
  const std::vector<Case> cases = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"status":"failed")", "unexpected end of JSON input"},
      {R"({"status":7})",
       "json: cannot unmarshal number into Go struct field UpdateSessionRequest.status of type "
       "string"},
      {R"({"links":[{"label":"x","url":"javascript:alert%281%29"}]})",
       "links: url must be an http or https URL"},
  };
  // One session serves all the cases, so a change made by any of them would still show in the
  // comparison after the loop.
  open();
  const std::string before = props();
  const auto record = records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    reset();
    auto a = send("DELETE", "/api/v1/sessions/run-42", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, json::Marshal(json::Object{{"error", c.error}}) + "\n");
    // An empty trace means the body is refused before the host is called at all, even to read the
    // record.
    EXPECT_EQ(host.Trace(), std::vector<std::string>{});
  }
  EXPECT_EQ(props(), before);
  EXPECT_EQ(records(), record);
}

// ---- the snapshot and its cadence ----

TEST_F(PostTest, UpdatesWriteThePostOnAStatusChangeAndOtherwiseOncePerWindow) {
  const std::string postId = open();
  // Creates and the first update were within one window: the post still says what the create
  // wrote.
  EXPECT_EQ(post().GetProp("lines"), nullptr);
  auto update = [&](std::string status, int line) {
    auto a = send("PUT", "/api/v1/sessions/run-42",
                  R"({"status":")" + status + R"(","lines":["line )" + std::to_string(line) +
                      R"("],"elapsed_ms":)" + std::to_string(line * 1000) + "}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"status\":\"ok\"}\n");
  };
  // An update a second for 25 s: the post is written at 10 s and 20 s, never between.
  std::vector<int> writtenAt;
  // The clock moves before the update, so t is the number of seconds since the session was opened.
  for (int t = 1; t <= 25; ++t) {
    host.AdvanceClock(1000);
    reset();
    update("active", t);
    const auto calls = host.Calls();
    if (count(calls, Op::UpdatePost) > 0) writtenAt.push_back(t);
    // One post write at most; the event follows it.
    EXPECT_LE(count(calls, Op::UpdatePost), 1u);
    // The event goes out with every update, also when the post is left as it is.
    EXPECT_EQ(count(calls, Op::PublishWebSocketEvent), 1u);
  }
  EXPECT_EQ(writtenAt, (std::vector<int>{10, 20}));
  // Updates 21 to 25 are not on the post, which keeps the content of its last write.
  EXPECT_EQ(json::Marshal(*post().GetProp("lines")), R"(["line 20"])");
  EXPECT_EQ(post().GetProp("finished")->get<bool>(), false);
  EXPECT_EQ(post().Message, "run-42" + std::string(kDot) + "agent-7" + std::string(kDot) +
                                "active" + std::string(kDot) + "line 20");

  // A new status is written at once, however recent the last write, and opens a new window.
  host.AdvanceClock(1000);
  reset();
  update("failing", 26);
  // Counted from the end, because the calls that come before the post's read and write are not
  // this test's concern. The last place is left to the event.
  EXPECT_EQ(host.Trace()[host.Trace().size() - 3], "GetPost " + postId);
  EXPECT_EQ(host.Trace()[host.Trace().size() - 2], "UpdatePost " + postId);
  EXPECT_EQ(post().GetProp("status")->get<std::string>(), "failing");
  // The status write came at 26 s, so this update is at 35 s and the next at 36 s. Had the window
  // still run from the write at 20 s, it would have ended at 30 s and this update would have
  // written the post.
  host.AdvanceClock(9000);
  reset();
  update("failing", 27);
  EXPECT_EQ(count(host.Calls(), Op::UpdatePost), 0u);
  host.AdvanceClock(1000);
  reset();
  update("failing", 28);
  EXPECT_EQ(count(host.Calls(), Op::UpdatePost), 1u);
}

TEST_F(PostTest, ALongSessionsPostIsWrittenLessOftenUpToOnceAMinute) {
  open();
  // An update a second for 20 minutes, never a new status.
  std::vector<std::int64_t> writtenAt;
  for (int t = 1; t <= 1200; ++t) {
    host.AdvanceClock(1000);
    reset();
    ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", R"({"status":"active"})").status, 200);
    if (count(host.Calls(), Op::UpdatePost) > 0) writtenAt.push_back(t);
  }
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < writtenAt.size(); ++i)
    gaps.push_back(writtenAt[i] - writtenAt[i - 1]);
  // Also guards the front() and back() calls below: one gap means at least two writes.
  ASSERT_FALSE(gaps.empty());
  EXPECT_EQ(writtenAt.front(), 10);
  // Sorted here means that a gap may equal the one before it but may not be shorter.
  EXPECT_TRUE(std::ranges::is_sorted(gaps));
  EXPECT_GE(gaps.front(), 10);
  EXPECT_EQ(gaps.back(), 60);
  // About twenty writes where a write each 10 s would have made 120.
  EXPECT_LT(writtenAt.size(), 40u);
}

TEST_F(PostTest, ThePostCarriesAsManyLevelsOfChildrenAsACardDraws) {
  open();
  // 40 levels: the record and the event keep them all, the post the first 32.
  std::string body = R"({"status":"deep","children":)";
  // Opens the levels from l0, the outermost, to l39; the null is the children of l39, and the
  // second loop closes each object and its list.
  for (int i = 0; i < 40; ++i)
    body += R"([{"session_key":"l)" + std::to_string(i) + R"(","children":)";
  body += "null";
  for (int i = 0; i < 40; ++i) body += "}]";
  body += "}";
  // The new status "deep" makes the post be written at once; with "active" the update would still
  // fall in the first window and the children would not reach the post.
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", body).status, 200);
  const std::string onPost = json::Marshal(*post().GetProp("children"));
  EXPECT_NE(onPost.find("\"l31\""), std::string::npos);
  // Levels count from zero, so l31 is the 32nd and last one kept.
  EXPECT_EQ(onPost.find("\"l32\""), std::string::npos);
  EXPECT_EQ(std::ranges::count(onPost, '['), 32);  // one list a level
  EXPECT_NE(host.Get("pb_session_run-42")->find("\"l39\""), std::string::npos);
  EXPECT_NE(json::Marshal(host.Events().back().payload.at("children")).find("\"l39\""),
            std::string::npos);
}

TEST_F(PostTest, APostThatCannotBeWrittenDoesNotFailTheUpdate) {
  open();
  host.FailAll(Op::UpdatePost);
  // The status must change, or the post's write would not be tried and the failure would not be
  // met.
  auto a = send("PUT", "/api/v1/sessions/run-42", R"({"status":"failed"})");
  EXPECT_EQ(a.status, 200);
  // The record is saved and the event sent although the post fails; the failure shows only in the
  // log.
  EXPECT_EQ(stored("run-42")->Status, "failed");
  ASSERT_EQ(host.Logs().size(), 1u);
  EXPECT_EQ(host.Logs()[0].message, "Failed to update session post");
  EXPECT_EQ(host.Events().size(), 1u);
}

TEST_F(PostTest, APersonsEditOfTheMessageStays) {
  const std::string postId = open();
  host::Post edited = *host.PostById(postId);
  edited.Message = "watched by the release team";
  // Goes straight to the host rather than through the plugin, as an edit made by a person does.
  ASSERT_TRUE(host.UpdatePost(edited));
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", R"({"status":"failed"})").status, 200);
  // Only the message is left alone; the properties are still kept up to date.
  EXPECT_EQ(host.PostById(postId)->GetProp("status")->get<std::string>(), "failed");
  ASSERT_EQ(send("DELETE", "/api/v1/sessions/run-42").status, 200);
  EXPECT_EQ(host.PostById(postId)->Message, "watched by the release team");
  EXPECT_EQ(host.PostById(postId)->GetProp("finished")->get<bool>(), true);
}

TEST_F(PostTest, SummaryTextCanBeTurnedOff) {
  // Must come before open(), since the create already writes the post's message.
  configure(R"({"SharedSecret":"s3cret","PostSummaryText":false})");
  const std::string postId = open();
  EXPECT_EQ(host.PostById(postId)->Message, "");
  ASSERT_EQ(send("PUT", "/api/v1/sessions/run-42", R"({"status":"failed"})").status, 200);
  EXPECT_EQ(host.PostById(postId)->Message, "");
  ASSERT_EQ(send("DELETE", "/api/v1/sessions/run-42").status, 200);
  EXPECT_EQ(host.PostById(postId)->Message, "");
  // The setting concerns the message alone, and the finish still marks the properties.
  EXPECT_EQ(host.PostById(postId)->GetProp("finished")->get<bool>(), true);
}

// ---- the summary text ----

TEST(SummaryText, IsOnePlainLineThatMentionsNobody) {
  struct Case {
    std::string name;
    std::string key, agent, status;
    json::List<std::string> lines;
    std::string want;
  };
  const std::string d(kDot);
  // An empty agent is left out, but an empty status becomes "no status". Blank lines are passed
  // over from the end, so "first", "" and a line of blanks give "first". A zero-width space after
  // the @ breaks a mention, and markdown characters get a backslash. A run of breaks gives one
  // space, and the trailing control character leaves nothing behind.
  const std::vector<Case> cases = {
      {"plain", "run-1", "ci", "done", std::vector<std::string>{"a", "212 tests passed"},
       "run-1" + d + "ci" + d + "done" + d + "212 tests passed"},
      {"no agent, no status, no lines", "k", "", "", std::nullopt, "k" + d + "no status"},
      {"the newest line that says something", "k", "a", "active",
       std::vector<std::string>{"first", "", " \t "}, "k" + d + "a" + d + "active" + d + "first"},
      {"mentions cannot notify", "k", "@all", "active",
       std::vector<std::string>{"ping @channel and @here"},
       "k" + d + "@\u200Ball" + d + "active" + d + "ping @\u200Bchannel and @\u200Bhere"},
      {"markdown stays text", "k", "a", "active",
       std::vector<std::string>{"**bold** _it_ `code` [x](http://e) <b> ~town #tag a|b &amp; \\"},
       "k" + d + "a" + d + "active" + d +
           "\\*\\*bold\\*\\* \\_it\\_ \\`code\\` \\[x\\](http://e) \\<b\\> \\~town \\#tag "
           "a\\|b \\&amp; \\\\"},
      {"a line start that would make a block", "- item", "a", "x", std::nullopt,
       "\\- item" + d + "a" + d + "x"},
      {"a numbered line start", "12. step", "a", "x", std::nullopt,
       "12\\. step" + d + "a" + d + "x"},
      {"breaks and controls become one space", "k", "a\r\nb", "x",
       std::vector<std::string>{"one\n\ntwo\u2028three\u202Eevil\x01"},
       "k" + d + "a b" + d + "x" + d + "one two three evil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionData s;
    s.SessionKey = c.key;
    s.AgentID = c.agent;
    s.Status = c.status;
    s.Lines = c.lines;
    EXPECT_EQ(pulseboard::summaryText(s), c.want);
  }
}

TEST(SummaryText, IsCutToAFewHundredCharacters) {
  SessionData s;
  s.SessionKey = "k";
  s.AgentID = "a";
  s.Status = "active";
  std::string line;
  for (int i = 0; i < 400; ++i) line += "\u00E9";  // two bytes each
  s.Lines = std::vector<std::string>{line};
  const std::string text = pulseboard::summaryText(s);
  const auto characters = std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  // The limit covers the whole text, with the key, agent, status and closing ellipsis included.
  EXPECT_EQ(characters, static_cast<std::ptrdiff_t>(pulseboard::kSummaryCharacters));
  // The last letter before the ellipsis is whole, so the cut did not fall between its two bytes.
  EXPECT_TRUE(text.ends_with("\u00E9\u2026")) << text;
}

// ---- links ----

TEST_F(PostTest, LinksAreCheckedAndKeptOnlyWhenGiven) {
  // Without links the record is the record of old, to the byte.
  ASSERT_EQ(send("POST", "/api/v1/sessions", kCreateBody).status, 201);
  EXPECT_EQ(host.Get("pb_session_run-42")->find("links"), std::string::npos);

  // Written just as the marshaller writes it, so it can be compared as text. The second link shows
  // that an empty label, an upper-case scheme, a port, a query and a fragment are accepted.
  const std::string links = R"([{"label":"build log","url":"https://ci.example/1"},)"
                            R"({"label":"","url":"HTTP://example.com:8080/a?b#c"}])";
  auto created = send("POST", "/api/v1/sessions",
                      R"({"session_key":"l1","channel_id":"c1","links":)" + links + "}");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(json::Marshal(*stored("l1")->Links), links);
  EXPECT_EQ(json::Marshal(*post().GetProp("links")), links);
  // An update without links keeps them; one with an empty list drops them from the record.
  ASSERT_EQ(send("PUT", "/api/v1/sessions/l1", R"({"status":"active"})").status, 200);
  EXPECT_EQ(json::Marshal(*stored("l1")->Links), links);
  EXPECT_EQ(json::Marshal(host.Events().back().payload.at("links")), links);
  ASSERT_EQ(send("PUT", "/api/v1/sessions/l1", R"({"status":"active","links":[]})").status, 200);
  // An empty list is stored as no links key at all, and the event leaves it out too.
  EXPECT_EQ(host.Get("pb_session_l1")->find("links"), std::string::npos);
  EXPECT_FALSE(host.Events().back().payload.contains("links"));

  struct Bad {
    std::string links;
    std::string error;
  };
  const std::string longLabel(81, 'x');
  // Besides the wrong schemes, a missing host, a space in the host and a relative path are
  // refused. The last entry has six links, one over the limit.
  const std::vector<Bad> bad = {
      {R"([{"label":"x","url":"javascript:alert%281%29"}])",
       "links: url must be an http or https URL"},
      {R"([{"label":"x","url":"ftp://host/f"}])", "links: url must be an http or https URL"},
      {R"([{"label":"x","url":"https:///nohost"}])", "links: url must be an http or https URL"},
      {R"([{"label":"x","url":"https://a b"}])", "links: url must be an http or https URL"},
      {R"([{"label":"x","url":"/relative"}])", "links: url must be an http or https URL"},
      {R"([{"label":")" + longLabel + R"(","url":"https://a"}])",
       "links: label longer than 80 characters"},
      {R"([{"url":"https://a"},{"url":"https://a"},{"url":"https://a"},{"url":"https://a"},)"
       R"({"url":"https://a"},{"url":"https://a"}])",
       "links: at most 5 links"},
  };
  // Taken after l1 is stored, so the comparison after the loop covers both a refused create of l2
  // and a refused update of l1.
  const auto kv = host.KV();
  const auto posts = host.PostCount();
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.links);
    const std::string want = json::Marshal(json::Object{{"error", b.error}}) + "\n";
    auto c = send("POST", "/api/v1/sessions",
                  R"({"session_key":"l2","channel_id":"c1","links":)" + b.links + "}");
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.body, want);
    auto u = send("PUT", "/api/v1/sessions/l1", R"({"status":"active","links":)" + b.links + "}");
    EXPECT_EQ(u.status, 400);
    EXPECT_EQ(u.body, want);
  }
  EXPECT_EQ(host.KV(), kv);
  EXPECT_EQ(host.PostCount(), posts);
  // 80 characters of two bytes each fit.
  std::string label;
  // Makes 160 bytes, which would be refused if the label's limit of 80 were counted in bytes.
  for (int i = 0; i < 80; ++i) label += "\u00E9";
  EXPECT_EQ(send("PUT", "/api/v1/sessions/l1",
                 R"({"status":"active","links":[{"label":")" + label + R"(","url":"https://a"}]})")
                .status,
            200);
}

}  // namespace
