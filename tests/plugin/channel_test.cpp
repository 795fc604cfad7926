// The channel's active sessions, for the channel's overview: the secret or a reader of the
// channel gets them; anyone else learns nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::Op;
using pbtest::PluginTest;
using pulseboard::SessionData;

// Channel c1 holds two active sessions and a failed one, c2 holds one active session, and "reader"
// may read c1 and "empty" but not c2. The tests send requests with the secret or with that user's
// id, so the expected answers depend on these records and grants.
class ChannelSessionsTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    store(pbtest::opened("a1", "c1", "p1"));
    store(pbtest::opened("b1", "c2", "p2"));
    store(pbtest::opened("a2", "c1", "p3"));
    // This record stays in the store under c1, so the listing has to leave it out by its status,
    // not by its absence.
    SessionData ended = pbtest::opened("a3", "c1", "p4");
    ended.Status = "failed";
    store(ended);
    host.Grant("reader", "c1", host::Permission::ReadChannel);
    host.Grant("reader", "empty", host::Permission::ReadChannel);
    reset();
  }

  // Builds the expected body from the stored records. The keys must be in the store and in the
  // order the answer lists them, because the text is compared whole.
  std::string listed(std::initializer_list<std::string_view> keys) {
    std::vector<SessionData> want;
    for (std::string_view k : keys) want.push_back(*stored(k));
    return json::Marshal(want) + "\n";
  }
};

TEST_F(ChannelSessionsTest, AnswersTheChannelsActiveSessionsToTheSecretAndToReaders) {
  const std::string c1 = listed({"a1", "a2"});
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> user;  // else the secret
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the secret", "/api/v1/channels/c1/sessions", std::nullopt, 200, c1},
      {"the secret, another channel", "/api/v1/channels/c2/sessions", std::nullopt, 200,
       listed({"b1"})},
      {"the secret, a channel without sessions", "/api/v1/channels/zz/sessions", std::nullopt, 200,
       "null\n"},
      {"a reader", "/api/v1/channels/c1/sessions", "reader", 200, c1},
      {"a reader, nothing active", "/api/v1/channels/empty/sessions", "reader", 200, "null\n"},
      {"an outsider", "/api/v1/channels/c2/sessions", "reader", 404,
       "{\"error\":\"channel not found\"}\n"},
      {"an outsider, no such channel", "/api/v1/channels/zz/sessions", "reader", 404,
       "{\"error\":\"channel not found\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto a =
        c.user ? sendWith("GET", c.path, {{"Mattermost-User-Id", *c.user}}) : send("GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
    // An outsider costs one permission check and no read of the store.
    if (c.status == 404) {
      // Cuts the channel id out of the path: 17 characters of "/api/v1/channels/" in front and 9
      // of "/sessions" behind, so a path of 28 characters leaves the two of "c2".
      const std::string channel(c.path.substr(17, c.path.size() - 17 - 9));
      EXPECT_EQ(host.Trace(), std::vector<std::string>{"HasPermissionToChannel reader," + channel});
    }
  }
}

TEST_F(ChannelSessionsTest, AFailedPermissionCheckIsARefusal) {
  // The reader does hold the grant on c1, so the refusal can only come from the failed check, and
  // it reads the same as an outsider's.
  host.FailAll(Op::HasPermissionToChannel);
  auto a = sendWith("GET", "/api/v1/channels/c1/sessions", {{"Mattermost-User-Id", "reader"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"channel not found\"}\n");
}

TEST_F(ChannelSessionsTest, AStoreThatCannotBeReadTellsTheSecretWhyAndAReaderNothing) {
  // Both operations fail because a walk over the store can stand in for an index that cannot be
  // read.
  host.FailAll(Op::KVGet);
  host.FailAll(Op::KVList);
  auto agent = send("GET", "/api/v1/channels/c1/sessions");
  EXPECT_EQ(agent.status, 500);
  EXPECT_NE(agent.body.find("kv "), std::string::npos) << agent.body;
  // The permission check still passes for this user, so the request gets as far as the store: 500
  // with a fixed text, without the cause.
  auto reader = sendWith("GET", "/api/v1/channels/c1/sessions", {{"Mattermost-User-Id", "reader"}});
  EXPECT_EQ(reader.status, 500);
  EXPECT_EQ(reader.body, "{\"error\":\"the sessions could not be read\"}\n");
}

TEST_F(ChannelSessionsTest, OtherPathsUnderChannelsAreNoRoute) {
  for (const char* path : {"/api/v1/channels/c1", "/api/v1/channels/", "/api/v1/channels//sessions",
                           "/api/v1/channels/c1/sessions/", "/api/v1/channels/a/b/sessions",
                           "/api/v1/channels/c1/posts"}) {
    SCOPED_TRACE(path);
    for (bool asUser : {false, true}) {
      auto a =
          asUser ? sendWith("GET", path, {{"Mattermost-User-Id", "reader"}}) : send("GET", path);
      EXPECT_EQ(a.status, 404);
      // The plain text shows that no route matched; a refused channel answers 404 too, but with a
      // JSON body.
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
  // Only reading: no other method reaches the channel route, for anyone.
  EXPECT_EQ(send("POST", "/api/v1/channels/c1/sessions", "{}").status, 404);
  EXPECT_EQ(
      sendWith("DELETE", "/api/v1/channels/c1/sessions", {{"Mattermost-User-Id", "reader"}}).status,
      401);
  EXPECT_EQ(send("GET", "/api/v1/channels/c1/sessions", std::nullopt, std::nullopt).status, 401);
}

}  // namespace
