// A stand-in plugin for testing the host alone: it answers every request with what it received,
// and a few paths make it publish, wait or write odd answers. Each hook logs its name, so tests
// can check the order the host calls them in.
#include <chrono>
#include <string>
#include <thread>

#include "host/hooks.h"
#include "json/json.h"

namespace {

struct EchoConfig {
  std::string SharedSecret;
  std::int64_t MaxActiveSessions = 0;
};

}  // namespace

template <>
struct json::Record<EchoConfig> {
  static constexpr std::string_view name = "EchoConfig";
  static constexpr auto fields =
      std::tuple{json::field("SharedSecret", &EchoConfig::SharedSecret),
                 json::field("MaxActiveSessions", &EchoConfig::MaxActiveSessions)};
};

namespace {

std::string queryValue(std::string_view q, std::string_view name) {
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name && eq != std::string_view::npos)
      return std::string(pair.substr(eq + 1));
  }
  return {};
}

class EchoPlugin final : public host::Hooks {
 public:
  void SetAPI(host::API* api) override { api_ = api; }
  void SetDriver(host::Driver* d) override {
    driver_ = d;
    api_->LogInfo("hook SetAPI SetDriver", {"driver", d ? "set" : "null"});
  }
  std::optional<host::HookError> OnConfigurationChange() override {
    EchoConfig c;
    json::TargetFor<EchoConfig> t(c);
    if (auto e = api_->LoadPluginConfiguration(t)) {
      api_->LogInfo("hook OnConfigurationChange", {"error", e->Error()});
      return host::HookError{e->Error()};
    }
    // Never the secret itself: only whether one is set.
    api_->LogInfo("hook OnConfigurationChange", {"secret", c.SharedSecret.empty() ? "empty" : "set",
                                                 "max", std::to_string(c.MaxActiveSessions)});
    return std::nullopt;
  }
  std::optional<host::HookError> OnActivate() override {
    api_->LogInfo("hook OnActivate");
    return std::nullopt;
  }
  std::optional<host::HookError> OnDeactivate() override {
    json::Object payload{{"bye", json::Value(true)}};
    host::WebsocketBroadcast b;
    b.ChannelId = "c-deactivate";
    api_->PublishWebSocketEvent("update", payload, b);
    api_->LogInfo("hook OnDeactivate");
    return std::nullopt;
  }

  void ServeHTTP(const host::Context&, host::ResponseWriter& w, host::Request& r) override {
    std::string body;
    // unread=1 answers without reading the body, as the plugin does for a caller without the
    // secret.
    if (r.Body && queryValue(r.RawQuery, "unread") != "1") {
      char buf[65536];
      for (;;) {
        auto n = r.Body->Read(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
    }
    if (r.Path == "/publish") {
      json::Object payload{{"n", json::Value(queryValue(r.RawQuery, "n"))},
                           {"text", json::Value(body)}};
      host::WebsocketBroadcast b;
      b.ChannelId = queryValue(r.RawQuery, "channel");
      api_->PublishWebSocketEvent("update", payload, b);
      w.WriteHeader(204);
      return;
    }
    if (r.Path == "/sleep") {
      api_->LogInfo("sleep started");
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::stoi(queryValue(r.RawQuery, "ms"))));
      api_->LogInfo("sleep ended");
    }
    if (r.Path == "/status") {
      w.Headers().Set("X-Echo", "before");
      if (auto c = queryValue(r.RawQuery, "cache"); !c.empty()) w.Headers().Set("Cache-Control", c);
      w.WriteHeader(std::stoi(queryValue(r.RawQuery, "code")));
      w.Headers().Set("X-Echo", "after");  // too late: headers went with the status
      w.Write("status body");
      return;
    }
    json::Array headers;
    for (const auto& [k, v] : r.Headers.All()) headers.push_back(json::Array{k, v});
    json::Object out{{"method", json::Value(r.Method)},
                     {"path", json::Value(r.Path)},
                     {"query", json::Value(r.RawQuery)},
                     {"headers", json::Value(std::move(headers))},
                     {"body_size", json::Value(static_cast<std::int64_t>(body.size()))},
                     {"has_body", json::Value(r.Body != nullptr)}};
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(json::Marshal(out));
  }

 private:
  host::API* api_ = nullptr;
  host::Driver* driver_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  static EchoPlugin plugin;
  return host::ClientMain(plugin, argc, argv);
}
