// The writer: compact JSON text of records, lists, objects and dynamic values, driven by each
// record's field table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "json/escape.h"
#include "json/record.h"
#include "json/value.h"

namespace json {

// Appends the compact JSON text of `v` to `out`. Never fails.
template <class T>
void Write(std::string& out, const T& v);

template <class T>
std::string Marshal(const T& v);

namespace detail {

// Shallow values are written by plain recursion (writeDirect); below kDirectDepth levels the
// writer keeps its own stack of open records, arrays and objects (writeDeep), so a value nested
// as deep as the reader accepts is written back without deep recursion.

void putInt(Sink& out, std::int64_t v);
void putBool(Sink& out, bool b);
void putRaw(Sink& out, const Raw& r);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsInt<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.template is<std::nullptr_t>();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, Object>) {
    return v.empty();
  } else if constexpr (ListOf<T>::value) {
    return !v.has_value() || v->empty();
  } else if constexpr (VectorOf<T>::value) {
    return v.empty();
  } else {
    return false;  // records are never left out
  }
}

struct WriteOps;
// Field i of a record: false when it is left out, else its member, how to write it, and its
// key: `,"key":` ready to copy when the key needs no escaping, else the bare key.
using FieldAt = bool (*)(const void* rec, const void*& member, const WriteOps*& ops,
                         std::string_view& key, bool& ready);

struct WriteOps {
  enum class Kind { Leaf, Record, Vector, Object, Dynamic } kind;
  void (*leaf)(Sink&, const void*);                   // Leaf
  const FieldAt* fields;                              // Record
  std::size_t fieldCount;                             // Record
  const void* (*vec)(const void*);                    // Vector: nullptr when absent
  std::size_t (*size)(const void* vec);               // Vector
  const void* (*at)(const void* vec, std::size_t i);  // Vector
  const WriteOps* elem;                               // Vector
};

template <class T>
constexpr WriteOps makeWriteOps();
template <class T>
inline constexpr WriteOps kWriteOps = makeWriteOps<T>();

template <class T>
void writeLeaf(Sink& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    putString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    putBool(out, v);
  } else if constexpr (kIsInt<T>) {
    putInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    putRaw(out, v);
  } else {
    static_assert(kDependentFalse<T>, "json: unsupported type to write");
  }
}

// Keys made only of bytes the writer copies unchanged are quoted once, at compile time.
constexpr bool isPlainKey(std::string_view k) {
  for (const char ch : k) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

template <class T, std::size_t I>
struct KeyText {
  static constexpr std::string_view key = std::get<I>(Record<T>::fields).key;
  static constexpr bool plain = isPlainKey(key);
  static constexpr auto text = [] {
    std::array<char, key.size() + 4> a{};
    a[0] = ',';
    a[1] = '"';
    for (std::size_t i = 0; i < key.size(); ++i) a[i + 2] = key[i];
    a[key.size() + 2] = '"';
    a[key.size() + 3] = ':';
    return a;
  }();
};

template <class T, std::size_t I>
bool fieldAt(const void* rec, const void*& member, const WriteOps*& ops, std::string_view& key,
             bool& ready) {
  const auto& f = std::get<I>(Record<T>::fields);
  const auto& m = static_cast<const T*>(rec)->*(f.member);
  if (f.omitEmpty && isEmpty(m)) return false;
  member = &m;
  ops = &kWriteOps<std::remove_cvref_t<decltype(m)>>;
  using K = KeyText<T, I>;
  ready = K::plain;
  key = K::plain ? std::string_view(K::text.data(), K::text.size()) : f.key;
  return true;
}

template <class T, std::size_t... I>
constexpr std::array<FieldAt, sizeof...(I)> fieldTable(std::index_sequence<I...>) {
  return {&fieldAt<T, I>...};
}

template <class T>
inline constexpr auto kFieldTable =
    fieldTable<T>(std::make_index_sequence<std::tuple_size_v<decltype(Record<T>::fields)>>());

template <class V>
std::size_t vectorSize(const void* v) {
  return static_cast<const V*>(v)->size();
}
template <class V>
const void* vectorAt(const void* v, std::size_t i) {
  return &(*static_cast<const V*>(v))[i];
}

template <class T>
constexpr WriteOps makeWriteOps() {
  if constexpr (std::is_same_v<T, Value>) {
    return WriteOps{
        WriteOps::Kind::Dynamic, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (std::is_same_v<T, Object>) {
    return WriteOps{
        WriteOps::Kind::Object, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (IsRecord<T>::value) {
    return WriteOps{WriteOps::Kind::Record,
                    nullptr,
                    kFieldTable<T>.data(),
                    kFieldTable<T>.size(),
                    nullptr,
                    nullptr,
                    nullptr,
                    nullptr};
  } else if constexpr (ListOf<T>::value) {
    using V = typename T::value_type;
    return WriteOps{WriteOps::Kind::Vector,
                    nullptr,
                    nullptr,
                    0,
                    [](const void* t) -> const void* {
                      const auto& l = *static_cast<const T*>(t);
                      return l ? &*l : nullptr;
                    },
                    &vectorSize<V>,
                    &vectorAt<V>,
                    &kWriteOps<typename ListOf<T>::Elem>};
  } else if constexpr (VectorOf<T>::value) {
    return WriteOps{WriteOps::Kind::Vector,
                    nullptr,
                    nullptr,
                    0,
                    [](const void* t) { return t; },
                    &vectorSize<T>,
                    &vectorAt<T>,
                    &kWriteOps<typename VectorOf<T>::Elem>};
  } else {
    return WriteOps{
        WriteOps::Kind::Leaf, &writeLeaf<T>, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
  }
}

// A member's key: `ready` says it is the `,"key":` text of KeyText, else it is the bare key.
inline void putKey(Sink& out, std::string_view key, bool ready, bool first) {
  if (ready) {
    out.put(first ? key.substr(1) : key);
  } else {
    if (!first) out.put(',');
    putString(out, key);
    out.put(':');
  }
}

// Writes the value at v with an explicit stack: for values nested deeper than the direct
// writer below goes.
void writeDeep(Sink& out, const void* v, const WriteOps* ops);
void putScalar(Sink& out, const Value& v);

// The direct writer: plain recursion, which the compiler can inline for the usual shallow
// shapes; past kDirectDepth levels it hands over to writeDeep.
inline constexpr int kDirectDepth = 64;

template <class T>
void writeDirect(Sink& out, const T& v, int depth);

template <class T, std::size_t I>
void writeField(Sink& out, const T& rec, int depth, bool& first) {
  const auto& f = std::get<I>(Record<T>::fields);
  const auto& m = rec.*(f.member);
  if (f.omitEmpty && isEmpty(m)) return;
  using K = KeyText<T, I>;
  if constexpr (K::plain) {
    putKey(out, std::string_view(K::text.data(), K::text.size()), true, first);
  } else {
    putKey(out, f.key, false, first);
  }
  first = false;
  writeDirect(out, m, depth + 1);
}

template <class T, std::size_t... I>
void writeFields(Sink& out, const T& rec, int depth, std::index_sequence<I...>) {
  bool first = true;
  (writeField<T, I>(out, rec, depth, first), ...);
}

template <class V>
void writeElements(Sink& out, const V& vec, int depth) {
  out.put('[');
  bool first = true;
  for (const auto& e : vec) {
    if (!first) out.put(',');
    first = false;
    writeDirect(out, e, depth + 1);
  }
  out.put(']');
}

inline void writeObjectDirect(Sink& out, const Object& o, int depth) {
  out.put('{');
  bool first = true;
  for (const auto& [k, e] : o) {  // std::map keeps keys in ascending byte order
    if (!first) out.put(',');
    first = false;
    putString(out, k);
    out.put(':');
    writeDirect(out, e, depth + 1);
  }
  out.put('}');
}

template <class T>
void writeDirect(Sink& out, const T& v, int depth) {
  if constexpr (kWriteOps<T>.kind == WriteOps::Kind::Leaf) {
    writeLeaf<T>(out, &v);
  } else {
    if (depth >= kDirectDepth) return writeDeep(out, &v, &kWriteOps<T>);
    if constexpr (std::is_same_v<T, Value>) {
      if (v.template is<Array>()) {
        writeElements(out, v.template get<Array>(), depth);
      } else if (v.template is<Object>()) {
        writeObjectDirect(out, v.template get<Object>(), depth);
      } else {
        putScalar(out, v);
      }
    } else if constexpr (std::is_same_v<T, Object>) {
      writeObjectDirect(out, v, depth);
    } else if constexpr (ListOf<T>::value) {
      if (v) {
        writeElements(out, *v, depth);
      } else {
        out.put("null");
      }
    } else if constexpr (VectorOf<T>::value) {
      writeElements(out, v, depth);
    } else {
      out.put('{');
      writeFields(out, v, depth,
                  std::make_index_sequence<std::tuple_size_v<decltype(Record<T>::fields)>>());
      out.put('}');
    }
  }
}

// The thread's buffer for Marshal, emptied; and the finished text copied out of it.
std::string& marshalBuffer();
std::string marshalResult(std::string& buffer);

}  // namespace detail

template <class T>
void Write(std::string& out, const T& v) {
  detail::Sink sink(out);
  detail::writeDirect(sink, v, 0);
}

template <class T>
std::string Marshal(const T& v) {
  std::string& buffer = detail::marshalBuffer();
  {
    detail::Sink sink(buffer);
    detail::writeDirect(sink, v, 0);
  }
  return detail::marshalResult(buffer);
}

}  // namespace json
