// The syntax scanner: checks that a text is exactly one JSON value, with Go's failure texts.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace json::detail {

// Checks that `text` is exactly one JSON value; the failure is the scanner's syntax error.
[[nodiscard]] std::optional<Error> validate(std::string_view text);

}  // namespace json::detail
