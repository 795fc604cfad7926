/*
 * Makes the settings' two numeric limits positive, in place.
 */
#include "plugin/server/configuration.h"

namespace pulseboard {

void applyDefaults(Configuration& c) {
  if (c.MaxActiveSessions <= 0) c.MaxActiveSessions = kDefaultMaxActiveSessions;
  // 0 becomes 30; 1 stays.
  if (c.MaxStatusLines <= 0) c.MaxStatusLines = kDefaultMaxStatusLines;
}

}  // namespace pulseboard
