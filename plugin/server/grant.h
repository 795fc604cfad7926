// What a request's credential may touch.
#pragma once

#include <expected>
#include <string_view>

#include "host/hooks.h"

namespace pulseboard {

// The channels a credential may open, change and read sessions in. Asked before anything is
// written or answered; a caller without a grant may use every channel.
class Grant {
 public:
  virtual ~Grant() = default;
  // Whether sessions of `channelId` are the credential's to use; an error when that cannot be told.
  [[nodiscard]] virtual std::expected<bool, host::Error> MayUse(
      std::string_view channelId) const = 0;
};

}  // namespace pulseboard
