// What a host framework calls on the plugin object, and the serving routine each binding provides.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "host/api.h"
#include "host/http.h"

namespace host {

// An error passed up through the plugin and out of its hooks: lower-case context, ": ", then
// the cause's text.
struct Error {
  std::string text;
};
// The name hooks' callers knew it by.
using HookError = Error;

class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual void SetAPI(API* api) = 0;
  virtual void SetDriver(Driver* driver) = 0;
  [[nodiscard]] virtual std::optional<Error> OnConfigurationChange() = 0;
  [[nodiscard]] virtual std::optional<Error> OnActivate() = 0;
  [[nodiscard]] virtual std::optional<Error> OnDeactivate() = 0;
  virtual void ServeHTTP(const Context& c, ResponseWriter& w, Request& r) = 0;
  // A slash command the plugin registered, typed by `args.UserId`; the answer is shown to that
  // user alone. An error is shown to them as the host shows a failed command. A plugin that
  // registers no command needs no answer of its own.
  [[nodiscard]] virtual std::expected<CommandResponse, Error> ExecuteCommand(
      const Context& c, const CommandArgs& args) {
    (void)c;
    (void)args;
    return std::unexpected(Error{"execute command: this plugin has no commands"});
  }
};

// The binding's serving routine: answers the host's calls on `hooks` for the life of the process
// and returns the process exit code. Each binding that runs as a process defines it.
int ClientMain(Hooks& hooks, int argc, char** argv);

}  // namespace host
