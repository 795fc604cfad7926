// The plugin object of the hosts' own tests: each hook does what the test gives it, and a hook
// given nothing does what a plugin with nothing to do would (it succeeds, writes no answer of its
// own and has no commands). The handles the host passed stay readable.
#pragma once

#include <expected>
#include <functional>
#include <optional>

#include "host/hooks.h"

namespace hosttest {

class ScriptedHooks final : public host::Hooks {
 public:
  using Hook = std::function<std::optional<host::HookError>()>;

  host::API* api = nullptr;
  host::Driver* driver = nullptr;
  // Runs after SetDriver, the second of the two handles.
  std::function<void()> handlesSet;
  Hook configurationChange;
  Hook activate;
  Hook deactivate;
  std::function<void(const host::Context&, host::ResponseWriter&, host::Request&)> serve;
  std::function<std::expected<host::CommandResponse, host::Error>(const host::CommandArgs&)>
      command;

  void SetAPI(host::API* a) override { api = a; }
  void SetDriver(host::Driver* d) override {
    driver = d;
    if (handlesSet) handlesSet();
  }
  std::optional<host::HookError> OnConfigurationChange() override {
    return run(configurationChange);
  }
  std::optional<host::HookError> OnActivate() override { return run(activate); }
  std::optional<host::HookError> OnDeactivate() override { return run(deactivate); }
  void ServeHTTP(const host::Context& c, host::ResponseWriter& w, host::Request& r) override {
    if (serve) serve(c, w, r);
  }
  std::expected<host::CommandResponse, host::Error> ExecuteCommand(
      const host::Context& c, const host::CommandArgs& args) override {
    return command ? command(args) : host::Hooks::ExecuteCommand(c, args);
  }

 private:
  static std::optional<host::HookError> run(const Hook& h) { return h ? h() : std::nullopt; }
};

}  // namespace hosttest
