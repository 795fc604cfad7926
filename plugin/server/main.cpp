// Process entry: one plugin object, handed to the binding's serving routine for the process's life.
#include "host/hooks.h"
#include "plugin/server/plugin.h"

int main(int argc, char** argv) {
  static pulseboard::Plugin plugin;
  return host::ClientMain(plugin, argc, argv);
}
