/*
 * Marshals one session to its exact JSON text, then reads that text back and expects an equal
 * session.
 */
#include <gtest/gtest.h>

#include "tests/json/records.h"

namespace {
using jsontest::Session;

TEST(Smoke, RoundTrip) {
  Session s;
  s.SessionKey = "run-42";
  s.PostID = "p1";
  s.ChannelID = "c1";
  s.AgentID = "agent-7";
  s.Status = "active";
  // Makes the list present; left absent, it would be written as null.
  s.Lines.emplace();
  EXPECT_EQ(
      json::Marshal(s),
      R"({"session_key":"run-42","post_id":"p1","channel_id":"c1","agent_id":"agent-7","status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0})");
  Session back;
  auto err = json::Unmarshal(json::Marshal(s), back);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(back, s);
}
}  // namespace
