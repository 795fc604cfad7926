// Field tables: how a record declares its members once for both the writer and the reader,
// and the type tests both of them use to tell member types apart.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace json {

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

namespace detail {

template <class>
inline constexpr bool kDependentFalse = false;

template <class T>
struct VectorOf : std::false_type {};
template <class T, class A>
struct VectorOf<std::vector<T, A>> : std::true_type {
  using Elem = T;
};

template <class T>
struct ListOf : std::false_type {};
template <class T, class A>
struct ListOf<std::optional<std::vector<T, A>>> : std::true_type {
  using Elem = T;
};

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T>&& std::is_signed_v<T> &&
                               !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

}  // namespace detail
}  // namespace json
