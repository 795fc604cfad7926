// Template half of json.h: the writer and the fill pass, both driven by Record<T>::fields.
// Included by json.h only.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace json {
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

template <class T>
inline constexpr bool kIsInt = std::is_integral_v<T>&& std::is_signed_v<T> &&
                               !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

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

// ---- Writing --------------------------------------------------------------------------------

void writeInt(std::string& out, std::int64_t v);
void writeValue(std::string& out, const Value& v);
void writeObject(std::string& out, const Object& o);
void writeRaw(std::string& out, const Raw& r);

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

template <class T>
void writeRecord(std::string& out, const T& rec);

template <class T>
void writeAny(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? std::string_view("true") : std::string_view("false");
  } else if constexpr (kIsInt<T>) {
    writeInt(out, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    writeValue(out, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    writeRaw(out, v);
  } else if constexpr (std::is_same_v<T, Object>) {
    writeObject(out, v);
  } else if constexpr (ListOf<T>::value) {
    if (!v) {
      out += "null";
    } else {
      writeAny(out, *v);
    }
  } else if constexpr (VectorOf<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      writeAny(out, e);
    }
    out += ']';
  } else if constexpr (IsRecord<T>::value) {
    writeRecord(out, v);
  } else {
    static_assert(kDependentFalse<T>, "json: unsupported type to write");
  }
}

template <class T>
void writeRecord(std::string& out, const T& rec) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = rec.*(f.member);
              if (f.omitEmpty && isEmpty(m)) return;
              if (!first) out += ',';
              first = false;
              WriteString(out, f.key);
              out += ':';
              writeAny(out, m);
            }(),
            ...);
      },
      Record<T>::fields);
  out += '}';
}

// ---- Reading --------------------------------------------------------------------------------

// Checks that `text` is exactly one JSON value; the failure is the scanner's syntax error.
std::optional<Error> validate(std::string_view text);

// One level of the key path, kept on the stack while a field's value is read.
struct PathFrame {
  const PathFrame* parent;
  std::string_view record;
  std::string_view key;
};

// Walks text that validate() accepted, so it never has to check the syntax again.
struct Reader {
  Reader(const char* begin, const char* stop) : p(begin), end(stop) {}

  const char* p;
  const char* end;
  const PathFrame* path = nullptr;
  std::optional<Error> err;  // first wrong-kind failure
  std::string scratch;       // unescaped object keys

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

  // Records a wrong-kind failure (only the first one counts) and steps over the value.
  void wrongKind(void (*goType)(std::string&), bool integerTarget);
};

// Plain decimal integer within int64, or nothing.
std::optional<std::int64_t> parseInt(std::string_view tok);

// Go's case-insensitive key match: ASCII letters fold together, as do K/k/KELVIN SIGN and
// S/s/LATIN SMALL LETTER LONG S.
bool foldedEqual(std::string_view input, std::string_view key);

template <class T>
void fill(Reader& r, T& v);

template <class T, class F>
void fillField(Reader& r, T& rec, const F& f) {
  const PathFrame frame{r.path, Record<T>::name, f.key};
  r.path = &frame;
  fill(r, rec.*(f.member));
  r.path = frame.parent;
}

template <class T>
bool fillNamed(Reader& r, T& rec, std::string_view key) {
  constexpr auto& fields = Record<T>::fields;
  const bool exact = std::apply(
      [&](const auto&... f) { return ((f.key == key && (fillField(r, rec, f), true)) || ...); },
      fields);
  if (exact) return true;
  return std::apply(
      [&](const auto&... f) {
        return ((foldedEqual(key, f.key) && (fillField(r, rec, f), true)) || ...);
      },
      fields);
}

template <class T>
void fillRecord(Reader& r, T& rec) {
  ++r.p;  // '{'
  r.skipWs();
  if (*r.p == '}') {
    ++r.p;
    return;
  }
  for (;;) {
    const std::string_view key = r.readKey();
    r.skipWs();
    ++r.p;  // ':'
    r.skipWs();
    if (!fillNamed(r, rec, key)) r.skipValue();
    r.skipWs();
    if (*r.p++ == ',') {
      r.skipWs();
      continue;
    }
    return;
  }
}

// Reads an array over the existing elements, then cuts the vector to the array's length.
template <class E, class A>
void fillVector(Reader& r, std::vector<E, A>& vec) {
  ++r.p;  // '['
  r.skipWs();
  std::size_t i = 0;
  if (*r.p != ']') {
    for (;;) {
      if (i == vec.size()) vec.emplace_back();
      fill(r, vec[i]);
      ++i;
      r.skipWs();
      if (*r.p == ',') {
        ++r.p;
        r.skipWs();
        continue;
      }
      break;
    }
  }
  ++r.p;  // ']'
  vec.erase(vec.begin() + static_cast<std::ptrdiff_t>(i), vec.end());
}

template <class T>
void fill(Reader& r, T& v) {
  const char c = *r.p;
  if (c == 'n') {  // null: lists become absent, everything else stays as it was
    r.p += 4;
    if constexpr (ListOf<T>::value) {
      v.reset();
    } else if constexpr (VectorOf<T>::value || std::is_same_v<T, Object>) {
      v.clear();
    } else if constexpr (std::is_same_v<T, Value>) {
      v = Value();
    } else if constexpr (std::is_same_v<T, Raw>) {
      v.text = "null";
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
      const std::string_view tok = r.numberToken();
      const auto n = parseInt(tok);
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
  } else if constexpr (ListOf<T>::value) {
    if (c == '[') {
      if (!v) v.emplace();
      return fillVector(r, *v);
    }
  } else if constexpr (VectorOf<T>::value) {
    if (c == '[') return fillVector(r, v);
  } else if constexpr (IsRecord<T>::value) {
    if (c == '{') return fillRecord(r, v);
  } else {
    static_assert(kDependentFalse<T>, "json: unsupported type to read");
  }
  r.wrongKind(&appendGoType<T>, false);
}

}  // namespace detail

template <class T>
void Write(std::string& out, const T& v) {
  detail::writeAny(out, v);
}

template <class T>
std::optional<Error> Unmarshal(std::string_view text, T& target) {
  if (auto e = detail::validate(text)) return e;
  detail::Reader r(text.data(), text.data() + text.size());
  r.skipWs();
  detail::fill(r, target);
  return std::move(r.err);
}

}  // namespace json
