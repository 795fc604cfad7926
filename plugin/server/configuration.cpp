#include "plugin/server/configuration.h"

#include <memory>

#include "plugin/server/plugin.h"

namespace pulseboard {

void applyDefaults(Configuration& c) {
  if (c.MaxActiveSessions <= 0) c.MaxActiveSessions = kDefaultMaxActiveSessions;
  if (c.MaxStatusLines <= 0) c.MaxStatusLines = kDefaultMaxStatusLines;
}

std::shared_ptr<const Configuration> Plugin::getConfiguration() const {
  {
    host::ReaderLock lock(configurationLock);
    if (configuration) return configuration;
  }
  auto c = std::make_shared<Configuration>();
  applyDefaults(*c);
  return c;
}

std::optional<Error> Plugin::OnConfigurationChange() {
  if (API == nullptr) return Error{"failed to load plugin configuration: no host API handle"};
  Configuration loaded;
  json::TargetFor<Configuration> target(loaded);
  if (auto err = API->LoadPluginConfiguration(target)) {
    return Error{"failed to load plugin configuration: " + err->Error()};
  }
  applyDefaults(loaded);
  auto next = std::make_shared<const Configuration>(std::move(loaded));
  {
    host::WriterLock lock(configurationLock);
    configuration.swap(next);
  }
  // The previous record is let go here, outside the lock; readers still holding it keep it alive.
  return std::nullopt;
}

}  // namespace pulseboard
