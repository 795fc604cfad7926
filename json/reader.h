// The reader: validate() checks the syntax, then the fill pass reads the text into a record
// through its field table, with Go's failure texts for values of the wrong kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.h"
#include "json/scanner.h"
#include "json/small_stack.h"
#include "json/value.h"

namespace json {

// Reads exactly one JSON value from `text` into `target`. Returns the failure, if any.
template <class T>
[[nodiscard]] std::optional<Error> Unmarshal(std::string_view text, T& target);

// The json::Target that fills `t`.
template <class T>
class TargetFor final : public Target {
 public:
  explicit TargetFor(T& t) : t_(t) {}
  [[nodiscard]] std::optional<Error> Unmarshal(std::string_view text) override {
    return json::Unmarshal(text, t_);
  }

 private:
  T& t_;
};

namespace detail {

template <class T, class = void>
struct HasPackage : std::false_type {};
template <class T>
struct HasPackage<T, std::void_t<decltype(Record<T>::package)>> : std::true_type {};

// Go package that error texts name a record's type in; "main" unless the record says otherwise.
template <class T>
constexpr std::string_view packageOf() {
  if constexpr (HasPackage<T>::value) {
    return Record<T>::package;
  } else {
    return "main";
  }
}

// Go's spelling of a member type, as error texts show it ("int64", "[]string", "main.SessionData").
template <class T>
void appendGoType(std::string& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += "bool";
  } else if constexpr (kIsInt<T>) {
    out += sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_same_v<T, Value>) {
    out += "interface {}";
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += "json.RawMessage";
  } else if constexpr (std::is_same_v<T, Object>) {
    out += "map[string]interface {}";
  } else if constexpr (ListOf<T>::value) {
    out += "[]";
    appendGoType<typename ListOf<T>::Elem>(out);
  } else if constexpr (VectorOf<T>::value) {
    out += "[]";
    appendGoType<typename VectorOf<T>::Elem>(out);
  } else if constexpr (IsRecord<T>::value) {
    out += packageOf<T>();
    out += '.';
    out += Record<T>::name;
  } else {
    static_assert(kDependentFalse<T>, "json: unsupported member type");
  }
}

// Reading is two passes: validate() checks the whole text, then the fill pass walks it without
// checking syntax again. The fill pass keeps its own stack of open records and arrays instead
// of recursing, so nesting as deep as the scanner allows costs no machine stack.

struct Reader;

// How the fill pass treats one member type. Leaves (texts, numbers, dynamic values) are read
// whole by `leaf`; records and lists are opened here and filled element by element.
struct Ops {
  enum class Kind { Leaf, Record, Vector } kind;
  void (*goType)(std::string&);
  void (*leaf)(Reader&, void* target);  // Leaf
  // Record: finds the member for an object key; its field key (for error paths) goes to *key.
  // `hint` is the record's own search state, kept in its frame.
  bool (*member)(void* rec, std::string_view input, void*& target, const Ops*& ops,
                 std::string_view& key, std::size_t& hint);
  std::string_view recordName;
  // Vector: open at '[' (makes an absent list present) and return the vector; element i,
  // grown by one when i is the size; cut to n elements; null.
  void* (*open)(void* target);
  void* (*element)(void* vec, std::size_t i);
  void (*cut)(void* vec, std::size_t n);
  void (*null)(void* target);
  const Ops* elem;
};

// One open record or array of the fill pass.
struct Frame {
  void* target;  // the record, or the vector
  const Ops* ops;
  std::size_t index;     // array: element being read; record: where key search starts
  std::string_view key;  // record: field key being read
};

// Walks text that validate() accepted, so it never has to check the syntax again.
struct Reader {
  Reader(const char* begin, const char* stop) : start(begin), p(begin), end(stop) {}

  const char* start;
  const char* p;
  const char* end;
  std::optional<Error> err;      // first wrong-kind failure
  std::string scratch;           // unescaped object keys
  SmallStack<Frame, 16> frames;  // open records and arrays of the fill pass

  void skipWs() {
    while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  // Skips the value at p, of any kind.
  void skipValue();
  // Reads the string literal at p into out (escapes resolved, bad UTF-8 as U+FFFD).
  void readString(std::string& out);
  // Reads the object key at p; the view lives until the next key is read.
  std::string_view readKey();
  // Returns the number literal at p and steps over it.
  std::string_view numberToken();
  void readDynamic(Value& v);
  // Reads the value at p into target.
  void fill(void* target, const Ops* ops);

  // Records a wrong-kind failure (only the first one counts) and steps over the value.
  void wrongKind(void (*goType)(std::string&), bool integerTarget);
};

// Plain decimal integer within int64, or nothing.
[[nodiscard]] std::optional<std::int64_t> parseInt(std::string_view tok);

// Go's case-insensitive key match: ASCII letters fold together, as do K/k/KELVIN SIGN and
// S/s/LATIN SMALL LETTER LONG S. Keys declared in field tables are ASCII.
bool foldedEqual(std::string_view input, std::string_view key);

template <class T>
const Ops* opsFor();

template <class T>
void readLeaf(Reader& r, void* target) {
  T& v = *static_cast<T*>(target);
  const char c = *r.p;
  if (c == 'n') {  // null leaves texts, numbers and bools as they were
    r.p += 4;
    if constexpr (std::is_same_v<T, Value>) {
      v = Value();
    } else if constexpr (std::is_same_v<T, Raw>) {
      v.text = "null";
    } else if constexpr (std::is_same_v<T, Object>) {
      v.clear();
    }
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') return r.readString(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't') {
      r.p += 4;
      v = true;
      return;
    }
    if (c == 'f') {
      r.p += 5;
      v = false;
      return;
    }
  } else if constexpr (kIsInt<T>) {
    if (c == '-' || (c >= '0' && c <= '9')) {
      const char* start = r.p;
      const auto n = parseInt(r.numberToken());
      if (n && *n >= std::numeric_limits<T>::min() && *n <= std::numeric_limits<T>::max()) {
        v = static_cast<T>(*n);
        return;
      }
      r.p = start;
      return r.wrongKind(&appendGoType<T>, true);
    }
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.readDynamic(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    const char* start = r.p;
    r.skipValue();
    v.text.assign(start, r.p);
    return;
  } else if constexpr (std::is_same_v<T, Object>) {
    if (c == '{') {
      Value tmp;
      r.readDynamic(tmp);
      v = std::move(tmp.get<Object>());
      return;
    }
  } else {
    static_assert(kDependentFalse<T>, "json: unsupported type to read");
  }
  r.wrongKind(&appendGoType<T>, false);
}

template <class T, std::size_t I>
void takeMember(void* target, void*& out, const Ops*& ops, std::string_view& key) {
  const auto& f = std::get<I>(Record<T>::fields);
  auto& m = static_cast<T*>(target)->*(f.member);
  out = &m;
  ops = opsFor<std::remove_cvref_t<decltype(m)>>();
  key = f.key;
}

using TakeMember = void (*)(void*, void*&, const Ops*&, std::string_view&);

template <class T, std::size_t... I>
constexpr std::array<TakeMember, sizeof...(I)> takeTable(std::index_sequence<I...>) {
  return {&takeMember<T, I>...};
}
template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keyTable(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}
template <class T>
using FieldIndices = std::make_index_sequence<std::tuple_size_v<decltype(Record<T>::fields)>>;
template <class T>
inline constexpr auto kTakeTable = takeTable<T>(FieldIndices<T>());
template <class T>
inline constexpr auto kKeyTable = keyTable<T>(FieldIndices<T>());

template <class T>
bool findMember(void* target, std::string_view input, void*& out, const Ops*& ops,
                std::string_view& key, std::size_t& hint) {
  constexpr auto& keys = kKeyTable<T>;
  constexpr std::size_t n = keys.size();
  // Exact match first, over every field; members mostly come in table order, so the search
  // starts after the field that matched last.
  std::size_t i = hint;
  for (std::size_t tried = 0; tried < n; ++tried, ++i) {
    if (i >= n) i = 0;
    if (keys[i] == input) {
      kTakeTable<T>[i](target, out, ops, key);
      hint = i + 1;
      return true;
    }
  }
  // Then the first field, in table order, whose key matches without regard to case.
  for (i = 0; i < n; ++i) {
    if (foldedEqual(input, keys[i])) {
      kTakeTable<T>[i](target, out, ops, key);
      hint = i + 1;
      return true;
    }
  }
  return false;
}

template <class V>
void* vectorElement(void* vec, std::size_t i) {
  V& v = *static_cast<V*>(vec);
  if (i == v.size()) v.emplace_back();
  return &v[i];
}

template <class V>
void vectorCut(void* vec, std::size_t n) {
  V& v = *static_cast<V*>(vec);
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(n), v.end());
}

template <class T>
constexpr Ops makeOps();

template <class T>
inline constexpr Ops kOps = makeOps<T>();

template <class T>
const Ops* opsFor() {
  return &kOps<T>;
}

template <class T>
constexpr Ops makeOps() {
  if constexpr (IsRecord<T>::value) {
    return Ops{.kind = Ops::Kind::Record,
               .goType = &appendGoType<T>,
               .leaf = nullptr,
               .member = &findMember<T>,
               .recordName = Record<T>::name,
               .open = nullptr,
               .element = nullptr,
               .cut = nullptr,
               .null = [](void*) {},  // null leaves a record as it was
               .elem = nullptr};
  } else if constexpr (ListOf<T>::value) {
    using V = typename T::value_type;
    return Ops{.kind = Ops::Kind::Vector,
               .goType = &appendGoType<T>,
               .leaf = nullptr,
               .member = nullptr,
               .recordName = {},
               .open = [](void* t) -> void* {
                 auto& l = *static_cast<T*>(t);
                 if (!l) l.emplace();
                 return &*l;
               },
               .element = &vectorElement<V>,
               .cut = &vectorCut<V>,
               .null = [](void* t) { static_cast<T*>(t)->reset(); },
               .elem = &kOps<typename ListOf<T>::Elem>};
  } else if constexpr (VectorOf<T>::value) {
    return Ops{.kind = Ops::Kind::Vector,
               .goType = &appendGoType<T>,
               .leaf = nullptr,
               .member = nullptr,
               .recordName = {},
               .open = [](void* t) { return t; },
               .element = &vectorElement<T>,
               .cut = &vectorCut<T>,
               .null = [](void* t) { static_cast<T*>(t)->clear(); },
               .elem = &kOps<typename VectorOf<T>::Elem>};
  } else {
    return Ops{.kind = Ops::Kind::Leaf,
               .goType = &appendGoType<T>,
               .leaf = &readLeaf<T>,
               .member = nullptr,
               .recordName = {},
               .open = nullptr,
               .element = nullptr,
               .cut = nullptr,
               .null = nullptr,
               .elem = nullptr};
  }
}

}  // namespace detail

template <class T>
std::optional<Error> Unmarshal(std::string_view text, T& target) {
  if (auto e = detail::validate(text)) return e;
  detail::Reader r(text.data(), text.data() + text.size());
  r.skipWs();
  r.fill(&target, detail::opsFor<T>());
  return std::move(r.err);
}

}  // namespace json
