// Field tables: how a record declares its members once for both the writer and the reader,
// and the type tests both of them use to tell member types apart.
#pragma once

#include <optional>
#include <string_view>
#include <tuple>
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

template <class F, class P>
constexpr bool namesMember(const F& f, P member) {
  if constexpr (std::is_same_v<decltype(f.member), P>) {
    return f.member == member;
  } else {
    return false;
  }
}

template <class P>
struct ClassOf;
template <class Rec, class M>
struct ClassOf<M Rec::*> {
  using type = Rec;
};

}  // namespace detail

// The key `member` has in its record's field table, for texts that carry a record's members
// under the same names (an event, an answer). A member the table lacks stops the build.
template <auto member>
consteval std::string_view keyOf() {
  using Rec = typename detail::ClassOf<decltype(member)>::type;
  std::string_view key;
  std::apply(
      [&](const auto&... f) { ((detail::namesMember(f, member) ? (key = f.key) : key), ...); },
      Record<Rec>::fields);
  if (key.empty()) throw "keyOf: the member is not in its record's field table";
  return key;
}

}  // namespace json
