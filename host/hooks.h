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

// The plugin's half of the boundary, called by a binding that runs the plugin as a process (its
// ClientMain). What every such binding holds to:
//
// - Activation, once a process: SetAPI and SetDriver, then OnConfigurationChange, then
//   OnActivate. No ServeHTTP or ExecuteCommand comes before OnActivate returned without error
//   (one exception: the stand-alone host's token command, below).
// - A failed OnConfigurationChange stops nothing: the error is logged, activation goes on, and a
//   later one leaves the plugin running with whatever it kept. The plugin must stay fit to serve
//   after one (keep the settings it had, or refuse what needs the new ones).
// - A failed OnActivate ends the plugin: it gets no request, and no OnDeactivate.
// - ServeHTTP is called for many requests at once, on threads of the binding's choosing, and
//   alongside a later OnConfigurationChange and ExecuteCommand.
// - OnDeactivate comes once, after a successful activation, as the process stops; whether a
//   request may still be running then is the binding's (below).
//
// Per binding:
// - Mattermost (host/mattermost/): the SDK's order as above. SetAPI and SetDriver come as a pair
//   each time the SDK sets either handle (twice at activation). Before OnActivate the Go side
//   ensures the plugin's bot account; when that fails, activation fails without calling OnActivate.
//   A failed OnConfigurationChange at activation goes to the process's stderr, a later one
//   (settings saved in the System Console) to the server's log. A failed OnActivate stops the
//   plugin's process and shows the error as the plugin's state. Each request runs on a stack of its
//   own that may move between OS threads at every host call (api.h). OnDeactivate does overlap
//   requests: the server neither waits for those in flight nor stops routing new ones until it
//   returns, then ends the process (also when OnDeactivate has not returned within 10 s), cutting
//   off whatever still runs. Its error is logged.
// - Stand-alone (host/standalone/): the hooks of activation on the main thread before the server
//   accepts its first connection; a failed OnActivate is logged and the process exits 1. ServeHTTP
//   runs on a pool of worker threads; OnConfigurationChange again on the main thread after each
//   SIGHUP whose settings file reads as one JSON object (a file that does not leaves the previous
//   settings and calls nothing). OnDeactivate never overlaps a request: at SIGTERM or SIGINT the
//   server stops handing requests to the plugin, waits for the ones in flight and for the last
//   plugin call (past --shutdown-timeout too), then calls it; its error is logged and the process
//   exits 0. ExecuteCommand is never called: this host has no slash commands. Its `token`
//   command, run on a data folder no host holds, makes a process of one request: SetAPI and
//   SetDriver, then a single ServeHTTP on the main thread, with no configuration, no activation
//   and no OnDeactivate (a stop would sweep the sessions). On a folder a host holds, the command
//   sends the request to that host instead.
// - In-memory (host/memory/): no ClientMain and no order; each test calls the hooks it tests.
class Hooks {
 public:
  virtual ~Hooks() = default;
  virtual void SetAPI(API* api) = 0;
  virtual void SetDriver(Driver* driver) = 0;
  // Reads the settings anew (API::LoadPluginConfiguration): at activation and whenever they may
  // have changed.
  [[nodiscard]] virtual std::optional<Error> OnConfigurationChange() = 0;
  [[nodiscard]] virtual std::optional<Error> OnActivate() = 0;
  [[nodiscard]] virtual std::optional<Error> OnDeactivate() = 0;
  // One request; `r.Body` is readable until this returns.
  virtual void ServeHTTP(const Context& c, ResponseWriter& w, Request& r) = 0;
  // A slash command the plugin registered, typed by `args.UserId`; the answer is shown to that
  // user alone. An error is shown to them as the host shows a failed command. A plugin that
  // registers no command needs no answer of its own. Called as ServeHTTP is, alongside requests;
  // on Mattermost with an empty Context.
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
