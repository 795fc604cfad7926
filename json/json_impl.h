// Template half of json.h: the writer and the fill pass, both driven by Record<T>::fields.
// Included by json.h only.
#pragma once

#include <algorithm>
#include <array>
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

// A stack that lives in place up to N entries and spills to the heap beyond, so the usual
// shallow texts cost no allocation.
template <class T, std::size_t N>
class SmallStack {
 public:
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > N) spill_.pop_back();
    --size_;
  }
  T& back() { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) { return i < N ? inline_[i] : spill_[i - N]; }
  const T& operator[](std::size_t i) const { return i < N ? inline_[i] : spill_[i - N]; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

 private:
  std::array<T, N> inline_;
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

// ---- Writing --------------------------------------------------------------------------------
//
// Shallow values are written by plain recursion (writeDirect); below kDirectDepth levels the
// writer keeps its own stack of open records, arrays and objects (writeDeep), so a value nested
// as deep as the reader accepts is written back without deep recursion.

// Writes straight into the string's buffer; the string is cut to what was written when the
// sink goes.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), used_(s.size()) { take(); }
  ~Sink() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  [[gnu::always_inline]] void put(char c) {
    reserve(1);
    *p_++ = c;
  }
  [[gnu::always_inline]] void put(std::string_view v) {
    reserve(v.size());
    copy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // Room for n bytes at the cursor; commit() moves the cursor to the end of what was written.
  char* claim(std::size_t n) {
    reserve(n);
    return p_;
  }
  void commit(char* to) { p_ = to; }
  void put(const unsigned char* from, const unsigned char* to) {
    put(std::string_view(reinterpret_cast<const char*>(from), static_cast<std::size_t>(to - from)));
  }

 private:
  // Opens the whole capacity for writing; the string is cut back when the sink goes.
  void take() {
    setSize(std::max(s_.capacity(), used_ + 64));
    p_ = s_.data() + used_;
    end_ = s_.data() + s_.size();
  }
  void grow(std::size_t n) {
    used_ = static_cast<std::size_t>(p_ - s_.data());
    setSize(std::max(s_.size() * 2, used_ + n + 64));
    p_ = s_.data() + used_;
    end_ = s_.data() + s_.size();
  }
  void setSize(std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The new bytes are written before they are read, so they need no filling.
    s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
    s_.resize(size);
#endif
  }

  // Short copies, which most runs are, with fixed-size moves instead of a call.
  static void copy(char* to, const char* from, std::size_t n) {
    if (n >= 16 && n <= 32) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8 && n < 16) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n < 8) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }

  std::string& s_;
  std::size_t used_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

void putString(Sink& out, std::string_view s);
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

// ---- Reading --------------------------------------------------------------------------------
//
// Reading is two passes: validate() checks the whole text, then the fill pass walks it without
// checking syntax again. The fill pass keeps its own stack of open records and arrays instead
// of recursing, so nesting as deep as the scanner allows costs no machine stack.

// Checks that `text` is exactly one JSON value; the failure is the scanner's syntax error.
std::optional<Error> validate(std::string_view text);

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
std::optional<std::int64_t> parseInt(std::string_view tok);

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

template <class T>
std::optional<Error> Unmarshal(std::string_view text, T& target) {
  if (auto e = detail::validate(text)) return e;
  detail::Reader r(text.data(), text.data() + text.size());
  r.skipWs();
  r.fill(&target, detail::opsFor<T>());
  return std::move(r.err);
}

}  // namespace json
