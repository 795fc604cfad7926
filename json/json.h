// JSON text rules shared by everything the plugin writes and reads.
//
// The exact bytes written and the exact reading failure texts are part of the plugin's contract
// with its clients and its stored data; they follow Go's encoding/json (Marshal with HTML escaping,
// Unmarshal into structs).
//
// Records declare their fields once, in a specialisation of json::Record<T>; both the writer and
// the reader walk that one table:
//
//   struct Config { std::string Secret; std::int64_t Limit = 0; };
//   template <> struct json::Record<Config> {
//     static constexpr std::string_view name = "Config";   // Go type name, for error texts
//     static constexpr auto fields = std::tuple{
//         json::field("Secret", &Config::Secret),
//         json::field("Limit", &Config::Limit, json::omitempty)};
//   };
//
// Member types a field may have: std::string, std::int64_t (or another signed integer), bool, a
// declared record, json::List<T> (absent vs present-and-empty kept apart) of any of those,
// std::vector<T> (written as [] when empty; null reads as empty), json::Value, json::Object and
// json::Raw (an empty Raw is written null; a null is read as the text "null").
//
// Error texts name a record's type as Go would, "main.<name>"; a record may set
//   static constexpr std::string_view package = "...";
// to name another package. Nesting as deep as the reader accepts (10000 levels) is read,
// written and freed without deep recursion.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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
  Storage& storage() { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

inline constexpr struct OmitEmpty {
} omitempty{};

template <class Rec, class M>
struct Field {
  std::string_view key;
  M Rec::*member;
  bool omitEmpty = false;
};

template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member) {
  return {key, member, false};
}
template <class Rec, class M>
constexpr Field<Rec, M> field(std::string_view key, M Rec::*member, OmitEmpty) {
  return {key, member, true};
}

// Specialise for each record type: `name` (Go type name) and `fields` (a tuple of json::field).
template <class T>
struct Record;

// --- Writing -------------------------------------------------------------------------------
// Appends the compact JSON text of `v` to `out`. Never fails.
template <class T>
void Write(std::string& out, const T& v);

template <class T>
std::string Marshal(const T& v);

// Appends a JSON string literal for `s` (HTML-escaped, invalid UTF-8 as \ufffd). `s` may
// point into `out`.
void WriteString(std::string& out, std::string_view s);

// --- Reading -------------------------------------------------------------------------------
// Reads exactly one JSON value from `text` into `target`. Returns the failure, if any.
template <class T>
std::optional<Error> Unmarshal(std::string_view text, T& target);

// Type-erased target, for code that fills a record it does not know (a host loading settings).
class Target {
 public:
  virtual ~Target() = default;
  virtual std::optional<Error> Unmarshal(std::string_view text) = 0;
};

template <class T>
class TargetFor final : public Target {
 public:
  explicit TargetFor(T& t) : t_(t) {}
  std::optional<Error> Unmarshal(std::string_view text) override {
    return json::Unmarshal(text, t_);
  }

 private:
  T& t_;
};

}  // namespace json

#include "json/json_impl.h"  // IWYU pragma: export
