// How the stand-alone host's own parts (store, settings) fail: a value that says what went wrong,
// in words fit for the log. Success carries the result, or nothing (Status).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace standalone {

struct Error {
  Error(std::string m) : message(std::move(m)) {}  // NOLINT: an error is made from its text
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

}  // namespace standalone
