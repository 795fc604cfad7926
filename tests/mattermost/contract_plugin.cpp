// A plugin that runs the host contract on the host::API the Mattermost binding hands it, from
// inside a request as the real plugin's calls come, and answers the checker's report as text.
#include <string>

#include "host/hooks.h"
#include "json/json.h"
#include "tests/host/contract.h"

namespace {

class ContractPlugin final : public host::Hooks {
 public:
  void SetAPI(host::API* api) override { api_ = api; }
  void SetDriver(host::Driver*) override {}
  std::optional<host::Error> OnConfigurationChange() override { return std::nullopt; }
  std::optional<host::Error> OnActivate() override { return std::nullopt; }
  std::optional<host::Error> OnDeactivate() override { return std::nullopt; }

  void ServeHTTP(const host::Context&, host::ResponseWriter& w, host::Request& r) override {
    if (api_ != nullptr && r.Path == "/fixture") {
      // What the checker takes for granted of the server, for the test to set up first.
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(json::Marshal(json::Value(json::Object{
          {"reader", hosttest::kReader},
          {"channel", hosttest::kChannel},
          {"admin", hosttest::kAdmin},
          {"channels",
           json::Array{
               json::Object{{"id", hosttest::kChannel}, {"type", "O"}, {"bot", true}},
               json::Object{{"id", hosttest::kDirect}, {"type", "D"}, {"bot", false}},
           }},
          {"settings", json::Raw{std::string(hosttest::kStartSettings)}},
      })));
      return;
    }
    if (api_ == nullptr || r.Path != "/contract") {
      w.WriteHeader(404);
      return;
    }
    const hosttest::Subject subject{
        .name = "mattermost",
        .fresh = [this]() -> host::API& {
          clear();
          return *api_;
        },
        .setSettings = {},
        .users = true,
        .admin = std::string(hosttest::kAdmin),
        .commands = true,
    };
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write(hosttest::CheckContract(subject));
  }

 private:
  // The server's store is one for the whole run: each row starts from no key stored.
  void clear() {
    for (int round = 0; round < 100; ++round) {
      auto keys = api_->KVList(0, 1000);
      if (!keys || keys->empty()) return;
      for (const std::string& k : *keys) (void)api_->KVDelete(k);
    }
  }

  host::API* api_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  static ContractPlugin plugin;
  return host::ClientMain(plugin, argc, argv);
}
