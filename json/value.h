// The dynamic value and the small types every user of the JSON rules meets: what a value
// holds, what reading fails with, and the type-erased target a host fills. Light enough for
// interfaces to include without the writer and the reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

// A list that keeps "absent" (written null) apart from "present and empty" (written []).
template <class T>
using List = std::optional<std::vector<T>>;

// A reading failure. Syntax failures leave the target untouched; type failures are reported after
// the rest of the input was read into the target (the first one wins).
struct Error {
  enum class Kind { Syntax, Type };
  Kind kind = Kind::Syntax;
  std::string text;
};

// Pre-encoded JSON text, written verbatim. Also what the dynamic reader yields for numbers that
// are not 64-bit integers, so no digit is lost.
struct Raw {
  std::string text;
  bool operator==(const Raw&) const = default;
};

class Value;
using Array = std::vector<Value>;
// Objects built from key/value pairs; written with keys in ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

// A small dynamic value: response objects, event payloads, post properties.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::string, Array, Object, Raw>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Raw r) : v_(std::move(r)) {}
  // A list of texts: null when absent.
  Value(const List<std::string>& l);

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Takes nested arrays and objects apart without recursing, however deep they are.
  ~Value();

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& get() {
    return std::get<T>(v_);
  }
  const Storage& storage() const { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Type-erased target, for code that fills a record it does not know (a host loading settings).
// json::TargetFor (json/reader.h) makes one for a record.
class Target {
 public:
  virtual ~Target() = default;
  [[nodiscard]] virtual std::optional<Error> Unmarshal(std::string_view text) = 0;
};

}  // namespace json
