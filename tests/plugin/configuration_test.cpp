// Loading, defaulting and replacing the configuration; activation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using host::memory::Op;
using pulseboard::Configuration;
using pulseboard::Plugin;

// No host is attached to this plugin, so getConfiguration has to answer without one. The null
// check ends the test before either pointer is read.
TEST(Configuration, DefaultsBeforeAnyLoad) {
  Plugin plugin;
  auto a = plugin.getConfiguration();
  auto b = plugin.getConfiguration();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());  // made afresh, never stored
  EXPECT_EQ(*a, (Configuration{"", 20, 30}));
  EXPECT_EQ(*a, *b);
}

// Each row gets its own host and plugin, so no row can pass on a record left by the row before it.
TEST(Configuration, LoadTable) {
  struct Case {
    std::string settings;
    Configuration want;
  };
  // An unusable value costs only its own field: 0 and -4 become 20 and 30, while 2.5 leaves the
  // limit at 20 and the 9 beside it is kept. A number given as the secret leaves it empty. Field
  // names match in any case, unknown ones are ignored, spaces in the secret stay, and null loads
  // like an empty object. 123456789012 does not fit in 32 bits, so the limit needs a wider type.
  const std::vector<Case> cases = {
      {R"({"SharedSecret":"x","MaxActiveSessions":0,"MaxStatusLines":-4})", {"x", 20, 30}},
      {R"({"SharedSecret":"x","MaxActiveSessions":1,"MaxStatusLines":1})", {"x", 1, 1}},
      {R"({"SharedSecret":"x","MaxActiveSessions":123456789012})", {"x", 123456789012, 30}},
      {R"({})", {"", 20, 30}},
      {R"({"sharedsecret":"low","maxactivesessions":5,"MAXSTATUSLINES":7})", {"low", 5, 7}},
      {R"({"SharedSecret":" spaced ","MaxActiveSessions":"3"})", {" spaced ", 20, 30}},
      {R"({"SharedSecret":"y","MaxActiveSessions":2.5,"MaxStatusLines":9})", {"y", 20, 9}},
      {R"({"SharedSecret":7,"MaxActiveSessions":4})", {"", 4, 30}},
      {R"({"SharedSecret":"z","Unknown":true})", {"z", 20, 30}},
      {R"(null)", {"", 20, 30}},
  };
  for (const Case& c : cases) {
    host::memory::MemoryHost host;
    Plugin plugin;
    plugin.SetAPI(&host);
    host.SetSettings(c.settings);
    // Replacing a bad value with its default is not an error: even the rows with wrong types must
    // load without a failure or a log entry.
    EXPECT_FALSE(plugin.OnConfigurationChange().has_value()) << c.settings;
    EXPECT_EQ(*plugin.getConfiguration(), c.want) << c.settings;
    EXPECT_TRUE(host.Logs().empty());
  }
}

TEST(Configuration, ReloadStartsFromEmptyAndOldReadersKeepTheirRecord) {
  host::memory::MemoryHost host;
  Plugin plugin;
  plugin.SetAPI(&host);
  host.SetSettings(R"({"SharedSecret":"one","MaxActiveSessions":3,"MaxStatusLines":50})");
  ASSERT_FALSE(plugin.OnConfigurationChange());
  auto old = plugin.getConfiguration();

  // The secret and the line count are left out on purpose. A load that merged into the current
  // record would keep "one" and 50 here instead of going back to "" and 30.
  host.SetSettings(R"({"MaxActiveSessions":4})");
  ASSERT_FALSE(plugin.OnConfigurationChange());
  EXPECT_EQ(*plugin.getConfiguration(), (Configuration{"", 4, 30}));
  // The pointer taken before the reload still reads the old values, so a load must put a new
  // record in place and not edit the one readers hold.
  EXPECT_EQ(*old, (Configuration{"one", 3, 50}));
}

TEST(Configuration, FailedLoadKeepsTheCurrentRecord) {
  host::memory::MemoryHost host;
  Plugin plugin;
  plugin.SetAPI(&host);

  // The count starts when the failure is set up, so 0 means the next load, and only that one: the
  // load after it succeeds.
  host.FailNth(Op::LoadPluginConfiguration, 0,
               host::AppError::Make("LoadPluginConfiguration", "settings unavailable", "", 500));
  auto err = plugin.OnConfigurationChange();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text,
            "failed to load plugin configuration: LoadPluginConfiguration: settings unavailable");
  EXPECT_EQ(*plugin.getConfiguration(), (Configuration{"", 20, 30}));

  // A record that differs from the defaults is needed here, since otherwise keeping it and falling
  // back to the defaults would look the same.
  host.SetSettings(R"({"SharedSecret":"kept"})");
  ASSERT_FALSE(plugin.OnConfigurationChange());
  host.FailNth(Op::LoadPluginConfiguration, 0);
  ASSERT_TRUE(plugin.OnConfigurationChange());
  EXPECT_EQ(plugin.getConfiguration()->SharedSecret, "kept");

  // A settings text the host cannot read is a failure of the load, too.
  host.SetSettings("{broken");
  ASSERT_TRUE(plugin.OnConfigurationChange());
  EXPECT_EQ(plugin.getConfiguration()->SharedSecret, "kept");
  // The plugin hands a failed load back to its caller and logs nothing itself.
  EXPECT_TRUE(host.Logs().empty());
}

TEST(Activation, LogsAndReplacesTheStore) {
  host::memory::MemoryHost host;
  Plugin plugin;
  plugin.SetAPI(&host);
  host.SetSettings(R"({"SharedSecret":"s3cret"})");
  host.FailNth(Op::LoadPluginConfiguration, 0);
  EXPECT_TRUE(plugin.OnConfigurationChange());
  EXPECT_FALSE(plugin.OnActivate());  // a failed load does not stop activation
  // Activation joins the nodes (heartbeat, then the list), then merges a walk of the store and
  // the earlier versions' index into the index, here writing the first one, and offers the
  // command.
  const std::string beat = plugin.nodes()->HeartbeatKey();
  EXPECT_EQ(host.ExpiryOf(beat), pulseboard::kHeartbeatSeconds);
  // The whole call order is compared, so any host call added to activation changes this list. Page
  // 1 is asked for although only the heartbeat and the node list are stored by then, so a short
  // page 0 does not end a walk.
  EXPECT_EQ(host.Trace(),
            (std::vector<std::string>{
                "LoadPluginConfiguration", "KVSetWithExpiry " + beat, "KVGet pb_nodes",
                "KVCompareAndSet pb_nodes", "KVList 0,100", "KVList 1,100", "KVList 0,100",
                "KVList 1,100", "KVGet pb_index_active", "KVGet pb_active_index",
                "KVCompareAndSet pb_active_index", "RegisterCommand pulseboard",
                "LogInfo FernCove Pulse Board plugin activated"}));
  ASSERT_EQ(host.Logs().size(), 1u);
  EXPECT_TRUE(host.Logs()[0].pairs.empty());

  // Unconfigured: every request is refused.
  EXPECT_EQ(pbtest::serve(plugin, "GET", "/api/v1/health").status, 401);

  // The new secret takes effect without another activation.
  ASSERT_FALSE(plugin.OnConfigurationChange());
  EXPECT_EQ(pbtest::serve(plugin, "GET", "/api/v1/health").status, 200);
  EXPECT_FALSE(plugin.OnActivate());
  EXPECT_EQ(host.Logs().size(), 2u);
  EXPECT_EQ(pbtest::serve(plugin, "GET", "/api/v1/health").status, 200);
}

TEST(Activation, RequestsBeforeActivationGetAClearError) {
  host::memory::MemoryHost host;
  Plugin plugin;
  plugin.SetAPI(&host);
  host.SetSettings(R"({"SharedSecret":"s3cret"})");
  ASSERT_FALSE(plugin.OnConfigurationChange());
  // Drops the configuration load from the record, so that the empty call list at the end speaks
  // for the requests alone.
  host.ClearCalls();
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/health"},
                                                        {"GET", "/api/v1/sessions"},
                                                        {"PUT", "/api/v1/sessions/x"},
                                                        {"DELETE", "/api/v1/sessions/x"}}) {
    auto a = pbtest::serve(plugin, method, path, "{}");
    EXPECT_EQ(a.status, 500) << method << " " << path;
    EXPECT_EQ(a.body, "{\"error\":\"plugin is not activated\"}\n");
  }
  // The body is complete, so the 500 comes from the missing activation and not from a rejected
  // field.
  auto a =
      pbtest::serve(plugin, "POST", "/api/v1/sessions", R"({"session_key":"k","channel_id":"c"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(host.Calls().empty());
  EXPECT_TRUE(plugin.OnDeactivate() == std::nullopt);
}

using DisplayTest = pbtest::PluginTest;

// 7 differs from the default of 30, which shows that the answer comes from the loaded settings.
TEST_F(DisplayTest, DisplaySettingsReachReadersAndCredentialHolders) {
  configure(R"({"SharedSecret":"s3cret","MaxStatusLines":7})");
  struct Case {
    std::string name;
    pbtest::HeaderList headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the secret", {{"X-Pulseboard-Secret", "s3cret"}}, 200, "{\"max_status_lines\":7}\n"},
      {"a signed-in user", {{"Mattermost-User-Id", "reader"}}, 200, "{\"max_status_lines\":7}\n"},
      {"nobody", {}, 401, "{\"error\": \"unauthorized\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = sendWith("GET", "/api/v1/display", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

}  // namespace
