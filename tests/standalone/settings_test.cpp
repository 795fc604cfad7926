/*
 * Checks how settings text is validated, loaded, kept across bad reloads and handed to a plugin,
 * then how HostAPI guards keys and posts on top of Store. The tests that load a file put it in a
 * folder of their own, call Load, and read the result through Secret, Text or
 * LoadPluginConfiguration. Cfg and its json::Record play the part of a plugin's configuration
 * type. KVSet, KVDelete and LoadPluginConfiguration return an error or nothing, so EXPECT_FALSE on
 * them means success.
 */
#include "host/standalone/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/standalone/host_api.h"
#include "json/json.h"
#include "tests/standalone/temp_dir.h"

namespace standalone {
namespace {

struct Cfg {
  std::string SharedSecret;
  std::int64_t MaxActiveSessions = 0;
  std::int64_t MaxStatusLines = 0;
};

}  // namespace
}  // namespace standalone

// A specialization of json::Record cannot be declared inside standalone, so the namespaces are
// closed around it. It has to come before the first use of json::TargetFor with Cfg.
template <>
struct json::Record<standalone::Cfg> {
  using C = standalone::Cfg;
  static constexpr std::string_view name = "Configuration";
  static constexpr auto fields = std::tuple{json::field("SharedSecret", &C::SharedSecret),
                                            json::field("MaxActiveSessions", &C::MaxActiveSessions),
                                            json::field("MaxStatusLines", &C::MaxStatusLines)};
};

namespace standalone {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed before write returns, so a Load that follows sees the whole
  // text.
  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  TempDir dir_{"pb-settings"};
  std::string path_ = (dir_ / "settings.json").string();
  Logger log_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
};

TEST_F(SettingsTest, ValidateTable) {
  struct Case {
    const char* text;
    bool ok;
    const char* secret;
  } cases[] = {
      {R"({"SharedSecret":"s1","MaxActiveSessions":5})", true, "s1"},
      {R"(  {"sharedsecret":"lower"} )", true, "lower"},
      {R"({"SharedSecret":42})", true, ""},  // wrong kind: unset, not a failure
      {R"({})", true, ""},
      {R"([])", false, ""},
      {R"(null)", false, ""},
      {R"("text")", false, ""},
      {R"({"SharedSecret":"x",})", false, ""},
      {"", false, ""},
      {R"({"a":1} x)", false, ""},
  };
  for (const auto& c : cases) {
    // Accepted text may still give an empty secret, as {} does. What is refused is text that is
    // not exactly one JSON object: another kind of value, a trailing comma, nothing at all, or
    // extra characters after the object.
    auto secret = Settings::Validate(c.text);
    EXPECT_EQ(secret.has_value(), c.ok) << c.text;
    if (c.ok && secret) {
      EXPECT_EQ(*secret, c.secret) << c.text;
    }
  }
}

TEST_F(SettingsTest, MissingFileIsCreatedPrivateWithRandomSecret) {
  Settings s(path_, log_);
  // Passing true lets Load create a missing file; the tests below pass false, which makes a
  // missing file a failure.
  ASSERT_TRUE(s.Load(true));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = s.Secret();
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  Settings again(path_, log_);
  ASSERT_TRUE(again.Load(true));
  EXPECT_EQ(again.Secret(), secret) << "an existing file is kept";

  // A second new file must get a different secret, which a fixed default would not pass.
  Settings other((dir_ / "other.json").string(), log_);
  ASSERT_TRUE(other.Load(true));
  EXPECT_NE(other.Secret(), secret);
}

TEST_F(SettingsTest, BadReloadKeepsPreviousAndMissingIsNotRecreated) {
  write(R"({"SharedSecret":"first"})");
  Settings s(path_, log_);
  ASSERT_TRUE(s.Load(false));
  // The text stops after the colon, so parsing fails and the values from the first load must stay
  // in place.
  write(R"({"SharedSecret":)");
  auto loaded = s.Load(false);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message.find("first"), std::string::npos)
      << "errors never carry the secret";
  EXPECT_EQ(s.Secret(), "first");
  // Text and secret stay in step: both still come from the last load that worked.
  EXPECT_EQ(*s.Text(), R"({"SharedSecret":"first"})");
  std::filesystem::remove(path_);
  EXPECT_FALSE(s.Load(false));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(s.Secret(), "first");
  write(R"({"SharedSecret":"second"})");
  ASSERT_TRUE(s.Load(false));
  EXPECT_EQ(s.Secret(), "second");
}

TEST_F(SettingsTest, LoadPluginConfigurationFollowsReadingRules) {
  struct Case {
    const char* text;
    Cfg want;
  } cases[] = {
      {R"({"SharedSecret":"s","MaxActiveSessions":3,"MaxStatusLines":4})", {"s", 3, 4}},
      {R"({"SHAREDSECRET":"s","maxactivesessions":3})", {"s", 3, 0}},
      // A value of the wrong kind leaves only its field unset.
      {R"({"SharedSecret":"s","MaxActiveSessions":"3","MaxStatusLines":1.5})", {"s", 0, 0}},
      {R"({"Other":true})", {"", 0, 0}},
  };
  auto store = Store::Open((dir_ / "db").string());
  ASSERT_TRUE(store);
  Hub hub(
      {}, [] { return std::string(); }, log_);
  for (const auto& c : cases) {
    write(c.text);
    Settings s(path_, log_);
    ASSERT_TRUE(s.Load(false)) << c.text;
    HostAPI api(**store, hub, log_, s);
    // Fresh for each case, so a zero or empty field shows that it was left unset and not carried
    // over. The target t writes into it.
    Cfg got;
    json::TargetFor<Cfg> t(got);
    EXPECT_FALSE(api.LoadPluginConfiguration(t)) << c.text;
    EXPECT_EQ(got.SharedSecret, c.want.SharedSecret) << c.text;
    EXPECT_EQ(got.MaxActiveSessions, c.want.MaxActiveSessions) << c.text;
    EXPECT_EQ(got.MaxStatusLines, c.want.MaxStatusLines) << c.text;
  }
  // Load is never called on this one, so there is no configuration to hand out.
  Settings none((dir_ / "absent.json").string(), log_);
  HostAPI api(**store, hub, log_, none);
  Cfg got;
  json::TargetFor<Cfg> t(got);
  EXPECT_TRUE(api.LoadPluginConfiguration(t)) << "no settings loaded is a failure";
}

TEST_F(SettingsTest, HostApiKeysAndPosts) {
  auto store = Store::Open((dir_ / "db").string());
  ASSERT_TRUE(store);
  Hub hub(
      {}, [] { return std::string(); }, log_);
  Settings s(path_, log_);
  HostAPI api(**store, hub, log_, s);

  // Mattermost's key limit: 150 characters (not bytes), none empty.
  EXPECT_FALSE(api.KVSet(std::string(150, 'k'), "v"));
  std::string longUtf8;
  // Each of these characters takes two bytes, so the key is 300 bytes long but still 150
  // characters, and passes.
  for (int i = 0; i < 150; ++i) longUtf8 += "\xc3\xa9";
  EXPECT_FALSE(api.KVSet(longUtf8, "v"));
  auto tooLong = api.KVSet(std::string(151, 'k'), "v");
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong->StatusCode, 400);
  EXPECT_TRUE(api.KVSet("", "v"));
  // KVGet and KVList return a result or an error, so false means refused here, the reverse of
  // KVSet above.
  EXPECT_FALSE(api.KVGet(std::string(151, 'k')));
  EXPECT_FALSE(api.KVList(-1, 100));
  EXPECT_FALSE(api.KVList(0, 0));

  // Expiring values live in this process: read back and removed like others, never listed or
  // written to the file; a plain write replaces one. Bad input is refused.
  ASSERT_FALSE(api.KVSetWithExpiry("pb_node_x", "1", 30));
  EXPECT_EQ(api.KVGet("pb_node_x").value(), "1");
  // Asks the store itself, going round the API, to show that the expiring value did not reach it.
  EXPECT_EQ((*store)->KVGet("pb_node_x").value(), std::nullopt);
  ASSERT_FALSE(api.KVDelete("pb_node_x"));
  EXPECT_EQ(api.KVGet("pb_node_x").value(), std::nullopt);
  ASSERT_FALSE(api.KVSetWithExpiry("pb_node_x", "1", 30));
  ASSERT_FALSE(api.KVSet("pb_node_x", "kept"));
  EXPECT_EQ(api.KVGet("pb_node_x").value(), "kept");
  ASSERT_FALSE(api.KVDelete("pb_node_x"));
  // Three refusals, each for one reason: an empty value, a lifetime of zero, and a key one
  // character too long.
  EXPECT_TRUE(api.KVSetWithExpiry("pb_node_y", "", 30));
  EXPECT_TRUE(api.KVSetWithExpiry("pb_node_y", "1", 0));
  EXPECT_TRUE(api.KVSetWithExpiry(std::string(151, 'k'), "1", 30));
  EXPECT_EQ(api.KVGet("pb_node_y").value(), std::nullopt);
  EXPECT_TRUE(api.PluginEnabled().value());

  host::Post p;
  p.ChannelId = "c1";
  p.Type = "custom_pulseboard";
  p.AddProp("session_key", json::Value("run-1"));
  p.AddProp("elapsed_ms", json::Value(std::int64_t{900}));
  auto created = api.CreatePost(p);
  ASSERT_TRUE(created);
  // The post was sent without an id or times; CreatePost fills them in and returns the completed
  // post.
  EXPECT_EQ(created->Id.size(), 26u);
  EXPECT_GT(created->CreateAt, 0);
  EXPECT_EQ(created->UpdateAt, created->CreateAt);
  auto got = api.GetPost(created->Id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, "custom_pulseboard");
  ASSERT_TRUE(got->Props);
  EXPECT_EQ(*got->GetProp("session_key"), json::Value("run-1"));
  EXPECT_EQ(*got->GetProp("elapsed_ms"), json::Value(std::int64_t{900}));

  // The post read back is changed and sent whole, so the older property has to survive beside the
  // new one.
  got->AddProp("status", json::Value("done"));
  auto updated = api.UpdatePost(*got);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated->GetProp("status"), json::Value("done"));
  EXPECT_EQ(*updated->GetProp("session_key"), json::Value("run-1"));
  // Strictly later, even when create and update follow each other at once.
  EXPECT_GT(updated->UpdateAt, created->CreateAt);

  host::Post noProps;
  noProps.ChannelId = "c1";
  auto np = api.CreatePost(noProps);
  ASSERT_TRUE(np);
  EXPECT_FALSE(api.GetPost(np->Id)->Props) << "a post without properties stays without";

  EXPECT_EQ(api.GetPost("missing").error().StatusCode, 404);
  host::Post ghost;
  ghost.Id = "missing";
  EXPECT_FALSE(api.UpdatePost(ghost));
  // A copy of a post that was accepted before, so the preset id alone is the reason for the
  // refusal.
  host::Post withId = p;
  withId.Id = "preset";
  EXPECT_FALSE(api.CreatePost(withId));
  host::Post noChannel;
  EXPECT_FALSE(api.CreatePost(noChannel));
}

}  // namespace
}  // namespace standalone
