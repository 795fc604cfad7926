// A stand-in plugin for testing the host alone: it answers every request with what it received,
// and a few paths make it publish, wait or write odd answers. Each hook logs its name, so tests
// can check the order the host calls them in.
#include <chrono>
#include <string>
#include <thread>

#include "host/hooks.h"
#include "json/json.h"
#include "tests/host/scripted_hooks.h"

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

// Echoes the request; a few paths publish, wait or write odd answers instead.
void serve(host::API& api, host::ResponseWriter& w, host::Request& r) {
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
    api.PublishWebSocketEvent("update", payload, b);
    w.WriteHeader(204);
    return;
  }
  if (r.Path == "/sleep") {
    api.LogInfo("sleep started");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(queryValue(r.RawQuery, "ms"))));
    api.LogInfo("sleep ended");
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

// Logs each hook by name, so tests can check the order the host calls them in.
void script(hosttest::ScriptedHooks& h) {
  h.handlesSet = [&h] {
    h.api->LogInfo("hook SetAPI SetDriver", {"driver", h.driver ? "set" : "null"});
  };
  h.configurationChange = [&h]() -> std::optional<host::HookError> {
    EchoConfig c;
    json::TargetFor<EchoConfig> t(c);
    if (auto e = h.api->LoadPluginConfiguration(t)) {
      h.api->LogInfo("hook OnConfigurationChange", {"error", e->Error()});
      return host::HookError{e->Error()};
    }
    // Never the secret itself: only whether one is set.
    h.api->LogInfo("hook OnConfigurationChange",
                   {"secret", c.SharedSecret.empty() ? "empty" : "set", "max",
                    std::to_string(c.MaxActiveSessions)});
    return std::nullopt;
  };
  h.activate = [&h]() -> std::optional<host::HookError> {
    h.api->LogInfo("hook OnActivate");
    return std::nullopt;
  };
  h.deactivate = [&h]() -> std::optional<host::HookError> {
    json::Object payload{{"bye", json::Value(true)}};
    host::WebsocketBroadcast b;
    b.ChannelId = "c-deactivate";
    h.api->PublishWebSocketEvent("update", payload, b);
    h.api->LogInfo("hook OnDeactivate");
    return std::nullopt;
  };
  h.serve = [&h](const host::Context&, host::ResponseWriter& w, host::Request& r) {
    serve(*h.api, w, r);
  };
}

}  // namespace

int main(int argc, char** argv) {
  static hosttest::ScriptedHooks plugin;
  script(plugin);
  return host::ClientMain(plugin, argc, argv);
}
