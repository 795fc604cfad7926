// The live update event: names, values and addressing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin/server/websocket.h"

namespace {

using pbtest::PluginTest;
using pulseboard::SessionData;

// Comparing sets leaves order out of it but catches a missing name and an extra one alike.
std::set<std::string> names(const json::Object& o) {
  std::set<std::string> out;
  for (const auto& [k, v] : o) out.insert(k);
  return out;
}

// Neither channel_id nor root_id is among them, although the session record has both: the payload
// is a selection, not the stored form.
const std::set<std::string> kNine = {"post_id",     "session_key", "agent_id",
                                     "status",      "lines",       "elapsed_ms",
                                     "token_count", "children",    "start_time_ms"};

TEST_F(PluginTest, EventCarriesTheNineValues) {
  SessionData s = pbtest::opened("run-42", "c1", "p1");
  // Set on purpose, to show that a filled root id does not add a tenth name to the payload.
  s.RootID = "r1";
  s.Status = "running";
  s.Lines = std::vector<std::string>{"one", "two", "three"};
  s.ElapsedMs = 900;
  s.TokenCount = 42;
  // A negative start time must arrive unchanged, not clamped to zero.
  s.StartTimeMs = -5;
  SessionData kid = pbtest::opened("sub");
  s.Children = std::vector<SessionData>{kid};

  // The channel differs from the record's own "c1", so the addressing check below can tell which
  // of the two was used.
  pulseboard::announceUpdate(host, "elsewhere", s);
  auto events = host.Events();
  // An assertion that stops the test, because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.name, "update");
  EXPECT_EQ(names(e.payload), kNine);
  EXPECT_EQ(e.payload.at("post_id"), json::Value("p1"));
  EXPECT_EQ(e.payload.at("session_key"), json::Value("run-42"));
  EXPECT_EQ(e.payload.at("agent_id"), json::Value("agent-7"));
  EXPECT_EQ(e.payload.at("status"), json::Value("running"));
  EXPECT_EQ(e.payload.at("lines"), json::Value(json::Array{"one", "two", "three"}));
  EXPECT_EQ(e.payload.at("elapsed_ms"), json::Value(std::int64_t{900}));
  EXPECT_EQ(e.payload.at("token_count"), json::Value(std::int64_t{42}));
  EXPECT_EQ(e.payload.at("start_time_ms"), json::Value(std::int64_t{-5}));
  // Children go out in their stored form: every member of the record, root_id and children left
  // out when empty.
  EXPECT_EQ(json::Marshal(e.payload.at("children")),
            R"([{"session_key":"sub","post_id":"p1","channel_id":"c1","agent_id":"agent-7",)"
            R"("status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0}])");

  // Addressed to the caller's channel only, whatever the record says.
  EXPECT_EQ(e.broadcast.ChannelId, "elsewhere");
  // The other addressing fields stay empty, so nothing narrows the event to one user or connection
  // and nobody is left out.
  EXPECT_EQ(e.broadcast.UserId, "");
  EXPECT_EQ(e.broadcast.TeamId, "");
  EXPECT_EQ(e.broadcast.ConnectionId, "");
  EXPECT_EQ(e.broadcast.OmitConnectionId, "");
  EXPECT_TRUE(e.broadcast.OmitUsers.empty());
  // Publishing is the only host call made: everything in the event comes from the record passed
  // in, without a read of the store.
  EXPECT_EQ(host.Trace(), (std::vector<std::string>{"PublishWebSocketEvent elsewhere"}));
}

// An absent list is sent as null and an empty one as [], so a receiver can tell them apart. The
// name is present in the payload either way, which is why the full set of nine is checked for each
// row.
TEST(UpdatePayload, AbsentAndEmptyListsStayApart) {
  struct Case {
    json::List<std::string> lines;
    json::List<SessionData> children;
    std::string wantLines, wantChildren;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "null", "null"},
      {std::vector<std::string>{}, std::vector<SessionData>{}, "[]", "[]"},
      {std::vector<std::string>{"a<b", ""}, std::nullopt, R"(["a\u003cb",""])", "null"},
  };
  for (const Case& c : cases) {
    SessionData s;
    s.Lines = c.lines;
    s.Children = c.children;
    const json::Object p = pulseboard::updatePayload(s);
    EXPECT_EQ(names(p), kNine);
    EXPECT_EQ(json::Marshal(p.at("lines")), c.wantLines);
    EXPECT_EQ(json::Marshal(p.at("children")), c.wantChildren);
  }
}

// The payload neither trims nor limits the lines; any shortening for display has to happen
// elsewhere.
TEST(UpdatePayload, AllLinesGoOut) {
  SessionData s;
  // Makes the list present before lines are added, since an absent one has nothing to push into.
  s.Lines.emplace();
  for (int i = 0; i < 500; ++i) s.Lines->push_back("line " + std::to_string(i));
  const json::Object p = pulseboard::updatePayload(s);
  ASSERT_TRUE(p.at("lines").is<json::Array>());
  EXPECT_EQ(p.at("lines").get<json::Array>().size(), 500u);
}

}  // namespace
