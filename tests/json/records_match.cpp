// The JSON tests, the differential test against Go, the benchmark and the fuzzer use records of
// their own (records.h), so that they need no plugin. Here they are held to the plugin's field
// tables: a key, its place, its omitempty or its member type changed on one side only stops the
// build. Nothing here runs; it needs the plugin's header, not its code.
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "plugin/server/store.h"
#include "tests/json/records.h"

namespace {

template <class F>
struct MemberOf;
template <class Rec, class M>
struct MemberOf<json::Field<Rec, M>> {
  using type = M;
};

// The same member type; a list of the test's session stands for a list of the plugin's.
template <class Test, class Plugin>
inline constexpr bool kSameType = std::is_same_v<Test, Plugin>;
template <>
inline constexpr bool
    kSameType<json::List<jsontest::Session>, json::List<pulseboard::SessionData>> = true;
template <>
inline constexpr bool kSameType<json::List<jsontest::Link>, json::List<pulseboard::Link>> = true;

template <class Test, class Plugin, std::size_t I>
constexpr bool sameField() {
  constexpr const auto& a = std::get<I>(json::Record<Test>::fields);
  constexpr const auto& b = std::get<I>(json::Record<Plugin>::fields);
  using A = typename MemberOf<std::remove_cvref_t<decltype(a)>>::type;
  using B = typename MemberOf<std::remove_cvref_t<decltype(b)>>::type;
  return a.key == b.key && a.omitEmpty == b.omitEmpty && kSameType<A, B>;
}

template <class Test, class Plugin, std::size_t... I>
constexpr bool sameFields(std::index_sequence<I...>) {
  return (sameField<Test, Plugin, I>() && ...);
}

template <class Test, class Plugin>
constexpr bool sameTable() {
  constexpr std::size_t n = std::tuple_size_v<decltype(json::Record<Test>::fields)>;
  if constexpr (n != std::tuple_size_v<decltype(json::Record<Plugin>::fields)>) {
    return false;
  } else {
    return json::Record<Test>::name == json::Record<Plugin>::name &&
           sameFields<Test, Plugin>(std::make_index_sequence<n>());
  }
}

static_assert(sameTable<jsontest::Session, pulseboard::SessionData>(),
              "tests/json/records.h: Session no longer has the plugin's SessionData fields");
static_assert(sameTable<jsontest::Link, pulseboard::Link>(),
              "tests/json/records.h: Link no longer has the plugin's Link fields");
static_assert(sameTable<jsontest::CreateRequest, pulseboard::CreateSessionRequest>(),
              "tests/json/records.h: CreateRequest no longer has the plugin's "
              "CreateSessionRequest fields");

}  // namespace
