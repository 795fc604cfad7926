// The "/pulseboard" slash command: what it registers, whom it answers and what it says.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin/server/command.h"

namespace {

using host::memory::Op;
using pbtest::PluginTest;
using pulseboard::SessionData;

// Wall clock base in milliseconds. Tests place posts at offsets from it, so shown times are exact:
// a post made here reads "3 min 10 s" once the clock stands at kT0 + 190000.
constexpr std::int64_t kT0 = 1800000000000;

// Sets up sessions in the two forms the command reads: a running one is a stored record with a
// post, an ended one is a post alone. Commands run by default as "reader" in c1, the one channel
// that user is granted.
class CommandTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    host.Grant("reader", "c1", host::Permission::ReadChannel);
    host.SetWallClock(kT0);
  }

  // Calls the plugin's command hook directly, not over HTTP. If the hook returns an error, the
  // expectation fails and the empty text makes the caller's comparison fail too, without
  // dereferencing a missing answer.
  std::string run(std::string text, std::string user = "reader", std::string channel = "c1") {
    host::CommandArgs args;
    args.UserId = std::move(user);
    args.ChannelId = std::move(channel);
    args.TeamId = "t1";
    args.Command = std::move(text);
    auto answer = plugin.ExecuteCommand(host::Context{}, args);
    EXPECT_TRUE(answer.has_value());
    return answer ? answer->Text : std::string();
  }

  // A session post as the plugin leaves it, made at `at` on the wall clock.
  std::string post(std::string channel, json::Object props, std::int64_t at,
                   std::string type = "custom_pulseboard") {
    // The clock stays at `at` afterwards. A test that needs a later "now" has to set it again
    // after its last post.
    host.SetWallClock(at);
    host::Post p;
    p.ChannelId = std::move(channel);
    p.Type = std::move(type);
    for (auto& [k, v] : props) p.AddProp(k, std::move(v));
    auto made = host.CreatePost(p);
    EXPECT_TRUE(made.has_value());
    return made ? made->Id : std::string();
  }

  // A running session of `channel` whose post was made at `at`.
  SessionData running(std::string key, std::string channel, std::int64_t at) {
    SessionData s = pbtest::opened(key, channel);
    // The post comes first because the record carries its id. The returned session is a copy, so a
    // test that changes it must store it again.
    s.PostID = post(channel, {{"session_key", key}, {"status", "active"}}, at);
    store(s);
    return s;
  }

  // A finished session's post, ended at `at`.
  void ended(std::string key, std::string channel, std::int64_t at, std::string status = "done") {
    // No record is stored, so the command can learn of this session only from its post. The blank
    // last entry of final_lines must be passed over: the line shown is "last of" and the key.
    post(channel,
         {{"session_key", key},
          {"agent_id", "agent-7"},
          {"status", status},
          {"final_lines", json::Array{"first", "last of " + key, " "}},
          {"elapsed_ms", 12000},
          {"finished", true}},
         at);
  }
};

TEST(CommandElapsed, FormattedLikeTheCard) {
  struct Case {
    std::int64_t ms;
    std::string want;
  };
  // Values are cut, not rounded: 4250 gives "4.2 s" and 59999 gives "59 s". A negative time counts
  // as zero, and from a minute up the two largest units are shown, so 97200000 ms, 27 hours, is "1
  // d 3 h".
  for (const Case& c : std::vector<Case>{{-5, "0 ms"},
                                         {850, "850 ms"},
                                         {4250, "4.2 s"},
                                         {9999, "9.9 s"},
                                         {12000, "12 s"},
                                         {59999, "59 s"},
                                         {190000, "3 min 10 s"},
                                         {7500000, "2 h 5 min"},
                                         {97200000, "1 d 3 h"}}) {
    EXPECT_EQ(pulseboard::formatElapsed(c.ms), c.want) << c.ms;
  }
}

// Three things that must not be counted: a running and an ended session of another channel, and a
// post in this channel without the plugin's type.
TEST_F(CommandTest, NothingInTheChannel) {
  running("elsewhere", "c2", kT0);
  ended("elsewhere-done", "c2", kT0 + 1);
  post("c1", {}, kT0 + 2, "");  // a person's post
  EXPECT_EQ(run("/pulseboard"),
            "Pulse Board: no session is running in this channel, and none ended recently.");
}

TEST_F(CommandTest, OneRunningAndTheEndedOnes) {
  SessionData s = running("build-42", "c1", kT0);
  // The shown line is the last one with text, on a single line: the empty entry is skipped, and
  // the line break and spaces in "compiling\n  foo" become one space.
  s.Lines = std::vector<std::string>{"step 1", "compiling\n  foo", ""};
  // Less than the 190 seconds since the post was made, so the time from the clock is the one
  // shown.
  s.ElapsedMs = 1000;
  store(s);
  running("other-channel", "c2", kT0);
  // Written before the plugin marked finished posts: a "done" with final values.
  host.SetWallClock(kT0 + 1000);
  host::Post old;
  old.ChannelId = "c1";
  old.Type = "custom_pulseboard";
  old.AddProp("session_key", "old-run");
  old.AddProp("agent_id", "agent-1");
  old.AddProp("status", "done");
  // A number in exponent form must be read as well: 4.25e3 is 4250 ms, shown as "4.2 s".
  old.AddProp("elapsed_ms", json::Raw{"4.25e3"});
  ASSERT_TRUE(host.CreatePost(old));
  // Not finished, whatever its status says.
  post("c1", {{"session_key", "stopped"}, {"status", "failed"}, {"finished", false}}, kT0 + 2000);
  // Through the endpoints: the finish writes the post's final state, and ended last.
  host.SetWallClock(kT0 + 3000);
  ASSERT_EQ(send("POST", "/api/v1/sessions",
                 R"({"session_key":"via-api","channel_id":"c1","agent_id":"bot-2"})")
                .status,
            201);
  // Two seconds pass between create and finish, yet the answer shows the 850 ms the agent reports
  // in its finish.
  host.SetWallClock(kT0 + 5000);
  ASSERT_EQ(send("DELETE", "/api/v1/sessions/via-api",
                 R"({"status":"failed","lines":["tests failed"],"elapsed_ms":850})")
                .status,
            200);
  reset();

  host.SetWallClock(kT0 + 190000);
  const std::string want =
      "Pulse Board in this channel: 1 running, 2 ended recently.\n"
      "Running:\n"
      "active \u00B7 build-42 \u00B7 agent-7 \u00B7 3 min 10 s \u00B7 compiling foo\n"
      "Ended recently:\n"
      "failed \u00B7 via-api \u00B7 bot-2 \u00B7 850 ms \u00B7 tests failed\n"
      "done \u00B7 old-run \u00B7 agent-1 \u00B7 4.2 s";
  // A bare command means list, and neither extra spaces nor letter case change the subcommand.
  for (std::string typed : {"/pulseboard", "/pulseboard list", "  /pulseboard   LIST "}) {
    SCOPED_TRACE(typed);
    reset();
    EXPECT_EQ(run(typed), want);
    // The active index and one page of the channel's posts: no walk over the store.
    auto trace = host.Trace();
    EXPECT_EQ(std::ranges::count(trace, "KVList 0,100"), 0);
    EXPECT_EQ(std::ranges::count(trace, "GetPostsForChannel c1,0,200"), 1);
  }

  // The agent's own count when it is ahead of the clock; its own start before the post's.
  s.ElapsedMs = 7500000;
  store(s);
  EXPECT_NE(run("/pulseboard").find("build-42 \u00B7 agent-7 \u00B7 2 h 5 min"), std::string::npos);
  s.ElapsedMs = 0;
  // With the agent's count back at zero, the start time decides: 12 seconds before now, although
  // the post is 190 seconds old.
  s.StartTimeMs = kT0 + 190000 - 12000;
  store(s);
  EXPECT_NE(run("/pulseboard").find("build-42 \u00B7 agent-7 \u00B7 12 s"), std::string::npos);
}

TEST_F(CommandTest, FiftySessionsAreCut) {
  for (int i = 0; i < 50; ++i) running("run-" + std::to_string(100 + i), "c1", kT0 + i);
  for (int i = 0; i < 7; ++i) ended("end-" + std::to_string(i), "c1", kT0 + 100 + i);
  const std::string text = run("/pulseboard");

  std::vector<std::string> lines;
  // The last line has no line break, so the end of the text stands in for it and moves `at` past
  // the size, which ends the loop. A trailing line break would add an empty line and upset the
  // count below.
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  // The header, "Running:", 20 sessions, the "more" line, "Ended recently:" and 5 sessions make 29
  // lines.
  ASSERT_EQ(lines.size(), 1 + 1 + 20 + 1 + 1 + 5u) << text;
  // The running count covers all 50 although 20 are listed, while the ended count is only the 5
  // shown of the 7 made.
  EXPECT_EQ(lines[0], "Pulse Board in this channel: 50 running, 5 ended recently.");
  EXPECT_EQ(lines[1], "Running:");
  EXPECT_TRUE(lines[2].starts_with("active \u00B7 run-100 \u00B7 agent-7 \u00B7 ")) << lines[2];
  EXPECT_TRUE(lines[21].starts_with("active \u00B7 run-119 \u00B7")) << lines[21];
  EXPECT_EQ(lines[22], "and 30 more running");
  EXPECT_EQ(lines[23], "Ended recently:");
  // The latest finish first.
  for (int i = 0; i < 5; ++i) {
    // Counts down from end-6, the latest, to end-2; end-1 and end-0 fall outside the five.
    const std::string key = "end-" + std::to_string(6 - i);
    EXPECT_EQ(lines[24 + static_cast<std::size_t>(i)],
              "done \u00B7 " + key + " \u00B7 agent-7 \u00B7 12 s \u00B7 last of " + key);
  }
}

TEST_F(CommandTest, AgentTextCannotMarkUpOrMention) {
  SessionData s = running("*key*", "c1", kT0);
  s.AgentID = "@channel";
  s.Status = "active";
  // Mixes markup, a mention, a line break and a text direction control character in one line, so
  // the expected text shows how each is treated.
  s.Lines =
      std::vector<std::string>{"# [x](http://e.example) `code` @all <b>\n\u202Eevil ~~s~~ #tag"};
  store(s);
  SessionData longer = running("long", "c1", kT0);
  longer.AgentID = "- agent";
  longer.Lines = std::vector<std::string>{std::string(150, 'a') + "@here"};
  store(longer);
  reset();

  const std::string text = run("/pulseboard");
  // Markup characters get a backslash, and a zero-width space after "@" keeps a mention from
  // matching. The line break turns into a space and the direction character is dropped.
  EXPECT_NE(text.find("active \u00B7 \\*key\\* \u00B7 @\u200Bchannel \u00B7 0 ms \u00B7 "
                      "\\# \\[x\\](http://e.example) \\`code\\` @\u200Ball \\<b\\> evil "
                      "\\~\\~s\\~\\~ \\#tag\n"),
            std::string::npos)
      << text;
  // Cut to 100 characters: 99 of the line and the ellipsis, so the "@here" never arrives.
  EXPECT_NE(text.find("active \u00B7 long \u00B7 \\- agent \u00B7 0 ms \u00B7 " +
                      std::string(99, 'a') + "\u2026"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("@here"), std::string::npos);
  EXPECT_EQ(text.find("@channel"), std::string::npos);
}

TEST_F(CommandTest, OnlyReadersOfTheChannelAreAnswered) {
  running("secret-run", "c1", kT0);
  reset();
  struct Case {
    std::string name;
    std::string user;
    bool failCheck;
    std::string want;  // the answer begins with it
  };
  for (const Case& c :
       std::vector<Case>{{"a reader", "reader", false, "Pulse Board in this channel: 1 running"},
                         {"an outsider", "outsider", false,
                          "Pulse Board shows a channel's sessions only to those who may read it."},
                         {"a failed check", "reader", true,
                          "Pulse Board could not check that you may read this channel."}}) {
    SCOPED_TRACE(c.name);
    host.ClearFailures();
    if (c.failCheck) host.FailAll(Op::HasPermissionToChannel);
    // Help is tried as well, because the permission check comes before the subcommand is looked
    // at.
    for (std::string typed : {"/pulseboard", "/pulseboard help"}) {
      reset();
      const std::string text = run(typed, c.user);
      if (typed == "/pulseboard") {
        EXPECT_TRUE(text.starts_with(c.want)) << text;
      }
      // A reader who passed the check may see the session and cause store reads, so the rest holds
      // for refusals only.
      if (c.user == "reader" && !c.failCheck) continue;
      EXPECT_EQ(text.find("secret-run"), std::string::npos);
      // Nothing but the check was asked of the host.
      EXPECT_EQ(host.Trace()[0], "HasPermissionToChannel " + c.user + ",c1");
      // Log calls are left out of the count, since a refusal may be logged.
      EXPECT_EQ(std::ranges::count_if(host.Trace(),
                                      [](const std::string& t) {
                                        return !t.starts_with("HasPermissionToChannel") &&
                                               !t.starts_with("Log");
                                      }),
                0);
    }
  }
}

TEST_F(CommandTest, HelpAndUnknownSubcommands) {
  const std::string help = run("/pulseboard help");
  for (std::string_view part :
       {"/pulseboard or /pulseboard list", "/plugins/com.ferncove.pulseboard/api/v1/sessions",
        "X-Pulseboard-Secret"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
  // Help names the header that carries the secret but must not give its value.
  EXPECT_EQ(help.find(pbtest::kSecret), std::string::npos);
  EXPECT_EQ(run("/pulseboard HELP"), help);

  struct Case {
    std::string typed;
    std::string shown;
  };
  // Words after a known subcommand make the whole text unknown. It is echoed with the same
  // escaping as agent text, so a typed mention does not fire either.
  for (const Case& c : std::vector<Case>{{"/pulseboard frob", "frob"},
                                         {"/pulseboard list everything", "list everything"},
                                         {"/pulseboard help me", "help me"},
                                         {"/pulseboard *x* @here", "\\*x\\* @\u200Bhere"}}) {
    EXPECT_EQ(run(c.typed), "Unknown subcommand \"" + c.shown + "\".\n" + help) << c.typed;
  }
}

TEST_F(CommandTest, StoreOrPostsUnreadable) {
  running("r1", "c1", kT0);
  ended("e1", "c1", kT0 + 1);
  reset();
  // The index and the walk that stands in for it both fail: nothing can be said.
  host.FailNth(Op::KVGet, 0);
  host.FailNth(Op::KVList, 0);
  EXPECT_EQ(run("/pulseboard"),
            "Pulse Board could not read this channel's sessions. Try again in a moment.");
  ASSERT_FALSE(host.Logs().empty());
  EXPECT_EQ(host.Logs().back().level, "warn");

  // Without the posts the running sessions still show, their time from the agent's count.
  host.ClearFailures();
  // The clock stands at kT0 + 1 and the post was made at kT0, so "0 ms" shows the agent's count in
  // use; the post's time would give 1 ms. The header drops the ended count, as it is not known.
  host.FailNth(Op::GetPostsForChannel, 0);
  EXPECT_EQ(run("/pulseboard"),
            "Pulse Board in this channel: 1 running.\n"
            "Running:\n"
            "active \u00B7 r1 \u00B7 agent-7 \u00B7 0 ms\n"
            "The ended sessions could not be read.");
}

TEST_F(CommandTest, RegisteredAtActivationAndWithdrawnAtDeactivation) {
  // Registered by the fixture's activation.
  auto commands = host.Commands();
  ASSERT_EQ(commands.size(), 1u);
  const host::Command& c = commands.at("pulseboard");
  EXPECT_EQ(c.DisplayName, "Pulse Board");
  EXPECT_TRUE(c.AutoComplete);
  EXPECT_EQ(c.AutoCompleteHint, "[list|help]");
  EXPECT_FALSE(c.AutoCompleteDesc.empty());
  EXPECT_FALSE(c.Description.empty());

  EXPECT_FALSE(plugin.OnDeactivate());
  // The command is withdrawn before the deactivation makes any other host call.
  EXPECT_EQ(host.Trace().front(), "UnregisterCommand pulseboard");
  EXPECT_TRUE(host.Commands().empty());

  // Neither a host without commands nor a failing one stops the plugin.
  struct Case {
    std::string name;
    int status;
    std::string level;
  };
  // Status 501 means the host has no commands, which is logged as information; another failure is
  // a warning. Activation succeeds in both cases.
  for (const Case& k :
       std::vector<Case>{{"no commands", 501, "info"}, {"a failure", 500, "warn"}}) {
    SCOPED_TRACE(k.name);
    reset();
    host.FailNth(Op::RegisterCommand, 0, host::AppError::Make("Host", "nope", "", k.status));
    ASSERT_FALSE(plugin.OnActivate().has_value());
    auto logs = host.Logs();
    // Exactly two entries: the registration's outcome, then the activation message, so the failure
    // did not cut the activation short.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, k.level);
    EXPECT_EQ(logs[0].pairs, (host::LogPairs{"error", "Host: nope"}));
    EXPECT_EQ(logs[1].message, "FernCove Pulse Board plugin activated");
    EXPECT_TRUE(host.Commands().empty());
    EXPECT_EQ(send("GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(run("/pulseboard").starts_with("Pulse Board: no session"));
  }
  // A failed withdrawal is no failure of the deactivation.
  reset();
  host.FailNth(Op::UnregisterCommand, 0);
  EXPECT_FALSE(plugin.OnDeactivate());
  EXPECT_EQ(host.Logs().back().message, "FernCove Pulse Board plugin deactivated");
}

}  // namespace
