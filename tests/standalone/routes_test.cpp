/*
 * Calls HandleRequest directly, with no socket, and checks the Answer it returns. The fixture
 * joins a real Store and loaded Settings to a scripted plugin hook that echoes its request into
 * response headers. One test sends a request under the plugin prefix into that hook; another reads
 * a stored post through the REST route that wants the shared secret. The last needs no fixture and
 * checks how BodyTooLarge words its limit.
 */
#include "host/standalone/routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/host/scripted_hooks.h"
#include "tests/standalone/temp_dir.h"

namespace standalone {
namespace {

namespace http = boost::beast::http;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with what it was asked, so a test sees what reached the plugin.
    hooks_.serve = [](const host::Context&, host::ResponseWriter& w, host::Request& r) {
      w.Headers().Set("X-Path", r.Path);
      w.Headers().Set("X-Query", r.RawQuery);
      w.Headers().Set("X-Forged", r.Headers.Get("Mattermost-User-Id"));
      w.WriteHeader(201);
      (void)w.Write("from the plugin");
    };
    std::ofstream(dir_ / "settings.json") << R"({"SharedSecret":"s3cret"})";
    ASSERT_TRUE(settings_.Load(false));
    auto st = Store::Open((dir_ / "db").string());
    ASSERT_TRUE(st) << st.error().message;
    store_ = std::move(*st);
  }

  Answer get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method(http::verb::get);
    req.target(target);
    req.version(11);
    for (auto& [k, v] : headers) req.set(k, v);
    return HandleRequest(Services{hooks_, *store_, settings_, log_}, req, nullptr);
  }

  static std::string header(const Answer& a, std::string_view name) {
    for (const auto& [k, v] : a.headers)
      if (EqualFold(k, name)) return v;
    // Tells a missing header apart from one that is present but empty, as X-Forged is expected to
    // be.
    return "<none>";
  }

  // Declared first and so destroyed last: the folder goes only after store_ has let go of the
  // database inside it.
  TempDir dir_{"pb-routes"};
  Logger log_{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
  Settings settings_{(dir_ / "settings.json").string(), log_};
  std::unique_ptr<Store> store_;
  hosttest::ScriptedHooks hooks_;
};

TEST_F(RoutesTest, PluginRoutesReachThePluginBelowItsPrefix) {
  const Answer a =
      get(std::string(kPluginPrefix) + "/api/v1/x?a=1", {{"Mattermost-User-Id", "someone"}});
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.body, "from the plugin");
  EXPECT_EQ(header(a, "X-Path"), "/api/v1/x");
  EXPECT_EQ(header(a, "X-Query"), "a=1");
  EXPECT_EQ(header(a, "X-Forged"), "") << "a caller cannot pose as a user";
}

TEST_F(RoutesTest, PostRouteWantsTheSecretAndFindsStoredPosts) {
  PostRow row;
  row.Id = "p1";
  row.ChannelId = "c1";
  row.Message = "hello";
  ASSERT_TRUE(store_->InsertPost(row));

  EXPECT_EQ(get("/api/v4/posts/p1").status, 401u);
  EXPECT_EQ(get("/api/v4/posts/p1", {{"Authorization", "Bearer wrong"}}).status, 401u);
  // The lower-case scheme is deliberate: "bearer" has to work as well as "Bearer".
  const Answer found = get("/api/v4/posts/p1", {{"Authorization", "bearer s3cret"}});
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(header(found, "Content-Type"), "application/json");
  EXPECT_NE(found.body.find(R"("id":"p1")"), std::string::npos) << found.body;
  EXPECT_NE(found.body.find(R"("message":"hello")"), std::string::npos) << found.body;
  // The secret also passes in this header: the answer is 404 for the unknown post, not 401.
  EXPECT_EQ(get("/api/v4/posts/nope", {{"X-Pulseboard-Secret", "s3cret"}}).status, 404u);
}

TEST(BodyTooLarge, NamesTheConfiguredLimit) {
  // The largest unit that fits is named: 8u << 20 is 8388608 bytes, 64u << 10 is 65536, and 1000
  // stays in bytes.
  EXPECT_NE(BodyTooLarge(8u << 20).body.find("The request body is larger than 8 MiB."),
            std::string::npos);
  EXPECT_NE(BodyTooLarge(64u << 10).body.find("larger than 64 KiB."), std::string::npos);
  EXPECT_NE(BodyTooLarge(1000).body.find("larger than 1000 bytes."), std::string::npos);
  EXPECT_EQ(BodyTooLarge(1).status, 413u);
}

}  // namespace
}  // namespace standalone
