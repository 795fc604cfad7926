// Non-template half of the JSON text rules: string escaping, the syntax scanner, the helpers of
// the fill pass and the dynamic value.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace json {
namespace {

using Byte = unsigned char;

constexpr int kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr char kHex[] = "0123456789abcdef";

constexpr bool isSpace(Byte c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
constexpr bool isDigit(Byte c) {
  return c >= '0' && c <= '9';
}
constexpr bool isHex(Byte c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Byte classes for writing: 0 copied as is, 1 escaped ASCII, 2 starts a multi-byte sequence.
constexpr std::array<Byte, 256> kWriteClass = [] {
  std::array<Byte, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      t[c] = 1;
    } else if (c >= 0x80) {
      t[c] = 2;
    }
  }
  return t;
}();

// Bytes inside a string literal that need no attention when reading: printable ASCII other
// than the quote and the backslash.
constexpr std::array<bool, 256> kPlainInString = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Eight bytes at a time: the masks below are non-zero when some byte of the word needs a closer
// look (they may flag a byte too many, never one too few), so long plain runs are skipped fast.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t load8(const Byte* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
constexpr std::uint64_t hasZero(std::uint64_t x) {
  return (x - kOnes) & ~x & kHigh;
}
constexpr std::uint64_t hasByte(std::uint64_t x, Byte c) {
  return hasZero(x ^ (kOnes * c));
}
constexpr std::uint64_t hasBelow20(std::uint64_t x) {
  return (x - kOnes * 0x20) & ~x & kHigh;
}

// Bytes the scanner must look at inside a string: quote, backslash, controls.
constexpr std::uint64_t scanMask(std::uint64_t x) {
  return hasBelow20(x) | hasByte(x, '"') | hasByte(x, '\\');
}
// Bytes the reader must look at: the same, and anything from 0x80 up (UTF-8 to check).
constexpr std::uint64_t readMask(std::uint64_t x) {
  return scanMask(x) | (x & kHigh);
}
// Bytes the writer must look at: the reader's, and the HTML characters. Setting bit 2 folds '"'
// onto '&', setting bit 1 folds '<' onto '>', and no other byte lands on either.
constexpr std::uint64_t writeMask(std::uint64_t x) {
  return hasBelow20(x) | hasByte(x | (kOnes * 0x04), '&') | hasByte(x | (kOnes * 0x02), '>') |
         hasByte(x, '\\') | (x & kHigh);
}

// Offset of the first flagged byte of a non-zero mask. The lowest flag is always exact; only
// flags above a real one can be false.
inline std::size_t firstFlagged(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) >> 3;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) >> 3;
  }
}

#if defined(__GNUC__)
// Sixteen bytes at a time where the compiler has vector types (GCC and Clang lower these to
// SSE2/NEON); every byte's test is exact here.
using Block = signed char __attribute__((vector_size(16)));

// Taken as signed, the bytes from 0x80 up are negative, so one compare finds them and the
// controls together.
struct ScanFlags {
  static auto of(Block v) { return ((v < 0x20) & (v >= 0)) | (v == '"') | (v == '\\'); }
};
struct ReadFlags {
  static auto of(Block v) { return (v < 0x20) | (v == '"') | (v == '\\'); }
};
struct WriteFlags {
  static auto of(Block v) {
    return (v < 0x20) | ((v | 0x04) == '&') | ((v | 0x02) == '>') | (v == '\\');
  }
};

// The flags of the 16 bytes at q as two words, in memory order.
template <class Flags>
inline std::pair<std::uint64_t, std::uint64_t> blockFlags(const Byte* q) {
  Block v;
  std::memcpy(&v, q, sizeof v);
  const auto m = Flags::of(v);
  std::uint64_t w[2];
  static_assert(sizeof m == sizeof w);
  std::memcpy(w, &m, sizeof w);
  return {w[0], w[1]};
}

// Offset of the first flagged byte in the block at q, or 16.
template <class Flags>
inline std::size_t firstInBlock(const Byte* q) {
  const auto [a, b] = blockFlags<Flags>(q);
  if ((a | b) == 0) return 16;
  if constexpr (std::endian::native == std::endian::little) {
    return a != 0 ? firstFlagged(a) : 8 + firstFlagged(b);
  } else {
    return b != 0 ? firstFlagged(b) : 8 + firstFlagged(a);
  }
}
#endif

// Steps q over bytes that `mask` does not flag and `plain` calls plain, stopping at end. The
// bytes from begin to end may all be read, which lets a short tail be tested as the last whole
// block.
template <class Flags, std::uint64_t (*mask)(std::uint64_t)>
inline const Byte* skipRun(const Byte* q, const Byte* begin, const Byte* end,
                           const std::array<bool, 256>& plain) {
#if defined(__GNUC__)
  while (end - q >= 16) {
    const std::size_t at = firstInBlock<Flags>(q);
    if (at != 16) return q + at;
    q += 16;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (q != end && end - begin >= 16) {
      const Byte* t = end - 16;
      const auto known = static_cast<std::size_t>(q - t);  // 1 to 15 bytes already passed
      auto [lo, hi] = blockFlags<Flags>(t);
      if (known >= 8) {
        lo = 0;
        hi &= ~std::uint64_t{0} << ((known - 8) * 8);
      } else {
        lo &= ~std::uint64_t{0} << (known * 8);
      }
      if (lo != 0) return t + firstFlagged(lo);
      if (hi != 0) return t + 8 + firstFlagged(hi);
      return end;
    }
  }
#else
  (void)begin;
#endif
  while (end - q >= 8) {
    if (const std::uint64_t m = mask(load8(q))) return q + firstFlagged(m);
    q += 8;
  }
  while (q != end && plain[*q]) ++q;
  return q;
}

// Bytes copied as they are when writing.
constexpr std::array<bool, 256> kPlainToWrite = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kWriteClass[c] == 0;
  return t;
}();

// Bytes the scanner steps over inside a string: everything but quote, backslash and controls.
constexpr std::array<bool, 256> kPlainToScan = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline const Byte* skipPlain(const Byte* q, const Byte* begin, const Byte* end) {
  return skipRun<ReadFlags, readMask>(q, begin, end, kPlainInString);
}

// Length of the valid UTF-8 sequence at p, or 0 when p does not start one (overlong forms,
// surrogates and code points past U+10FFFF included).
std::size_t utf8Len(const Byte* p, const Byte* end) {
  const Byte c = p[0];
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 2) return 0;
    const Byte lo = c == 0xE0 ? 0xA0 : 0x80;
    const Byte hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 2) return 0;
    const Byte lo = c == 0xF0 ? 0x90 : 0x80;
    const Byte hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The offending byte as the scanner's messages show it: in single quotes, with the escapes of
// a quoted Go string, and a byte from 0x80 up taken as the code point of the same value.
std::string quoteChar(Byte c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s = "'";
  switch (c) {
    case '\a':
      s += "\\a";
      break;
    case '\b':
      s += "\\b";
      break;
    case '\f':
      s += "\\f";
      break;
    case '\n':
      s += "\\n";
      break;
    case '\r':
      s += "\\r";
      break;
    case '\t':
      s += "\\t";
      break;
    case '\v':
      s += "\\v";
      break;
    case '\\':
      s += "\\\\";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += static_cast<char>(c);
      } else if (c < 0xA1 ||
                 c == 0xAD) {  // not printable: C1 controls, no-break space, soft hyphen
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        appendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

// Result of scanning one token: ok, end of input, or the offending byte and what was expected.
struct Fault {
  enum class Kind { None, End, Char } kind = Kind::None;
  Byte c = 0;
  std::string_view context;
  std::string owned;  // context texts built on the spot
};

Fault charFault(Byte c, std::string_view context) {
  return Fault{Fault::Kind::Char, c, context, {}};
}

Error toError(const Fault& f) {
  if (f.kind == Fault::Kind::End) return Error{Error::Kind::Syntax, std::string(kUnexpectedEnd)};
  std::string text = "invalid character ";
  text += quoteChar(f.c);
  text += ' ';
  text += f.owned.empty() ? f.context : std::string_view(f.owned);
  return Error{Error::Kind::Syntax, std::move(text)};
}

// The scanner proper. Each routine steps over one token; where the input ends inside a token,
// the end counts as a blank, which is what decides the message.
class Scanner {
 public:
  Scanner(const Byte* p, const Byte* end) : begin_(p), p_(p), end_(end) {}

  std::optional<Error> run();

 private:
  Byte peek() const { return p_ == end_ ? Byte{' '} : *p_; }
  void skipWs() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool string(Fault& f);
  bool number(Fault& f);
  bool literal(std::string_view word, Fault& f);
  bool push(bool object) {
    if (depth_ == kMaxDepth) return false;
    const auto word = static_cast<std::size_t>(depth_ >> 6);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    kinds_[word] = object ? (kinds_[word] | bit) : (kinds_[word] & ~bit);
    ++depth_;
    return true;
  }
  bool topIsObject() const {
    const int d = depth_ - 1;
    return (kinds_[static_cast<std::size_t>(d >> 6)] >> (d & 63)) & 1;
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  int depth_ = 0;
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> kinds_;  // bit set: object, clear: array
};

inline bool Scanner::string(Fault& f) {
  ++p_;  // opening quote
  for (;;) {
    p_ = skipRun<ScanFlags, scanMask>(p_, begin_, end_, kPlainToScan);
    if (p_ == end_) {
      f.kind = Fault::Kind::End;
      return false;
    }
    const Byte c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      const Byte e = peek();
      switch (e) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"':
          ++p_;
          continue;
        case 'u':
          ++p_;
          for (int i = 0; i < 4; ++i) {
            const Byte h = peek();
            if (!isHex(h)) {
              f = charFault(h, "in \\u hexadecimal character escape");
              return false;
            }
            ++p_;
          }
          continue;
        default:
          f = charFault(e, "in string escape code");
          return false;
      }
    }
    f = charFault(c, "in string literal");  // a control byte
    return false;
  }
}

bool Scanner::number(Fault& f) {
  if (*p_ == '-') {
    ++p_;
    const Byte c = peek();
    if (!isDigit(c)) {
      f = charFault(c, "in numeric literal");
      return false;
    }
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    const Byte c = peek();
    if (!isDigit(c)) {
      f = charFault(c, "after decimal point in numeric literal");
      return false;
    }
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    const Byte c = peek();
    if (!isDigit(c)) {
      f = charFault(c, "in exponent of numeric literal");
      return false;
    }
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  return true;
}

bool Scanner::literal(std::string_view word, Fault& f) {
  ++p_;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const Byte c = peek();
    if (c != static_cast<Byte>(word[i])) {
      f.kind = Fault::Kind::Char;
      f.c = c;
      f.owned = "in literal ";
      f.owned += word;
      f.owned += " (expecting '";
      f.owned += word[i];
      f.owned += "')";
      return false;
    }
    ++p_;
  }
  return true;
}

std::optional<Error> Scanner::run() {
  Fault f;
  auto end = [] { return Error{Error::Kind::Syntax, std::string(kUnexpectedEnd)}; };
  auto bad = [](Byte c, std::string_view context) { return toError(charFault(c, context)); };

value:
  skipWs();
  if (p_ == end_) return end();
  switch (*p_) {
    case '{':
      if (!push(true)) return bad('{', "exceeded max depth");
      ++p_;
      skipWs();
      if (p_ == end_) return end();
      if (*p_ == '}') {
        ++p_;
        --depth_;
        goto end_value;
      }
      if (*p_ != '"') return bad(*p_, "looking for beginning of object key string");
      goto key;
    case '[':
      if (!push(false)) return bad('[', "exceeded max depth");
      ++p_;
      skipWs();
      if (p_ == end_) return end();
      if (*p_ == ']') {
        ++p_;
        --depth_;
        goto end_value;
      }
      goto value;
    case '"':
      if (!string(f)) return toError(f);
      goto end_value;
    case 't':
      if (!literal("true", f)) return toError(f);
      goto end_value;
    case 'f':
      if (!literal("false", f)) return toError(f);
      goto end_value;
    case 'n':
      if (!literal("null", f)) return toError(f);
      goto end_value;
    default:
      if (*p_ == '-' || isDigit(*p_)) {
        if (!number(f)) return toError(f);
        goto end_value;
      }
      return bad(*p_, "looking for beginning of value");
  }

key:
  if (!string(f)) return toError(f);
  skipWs();
  if (p_ == end_) return end();
  if (*p_ != ':') return bad(*p_, "after object key");
  ++p_;
  goto value;

end_value:
  skipWs();
  if (depth_ == 0) {
    if (p_ != end_) return bad(*p_, "after top-level value");
    return std::nullopt;
  }
  if (p_ == end_) return end();
  if (topIsObject()) {
    if (*p_ == ',') {
      ++p_;
      skipWs();
      if (p_ == end_) return end();
      if (*p_ != '"') return bad(*p_, "looking for beginning of object key string");
      goto key;
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      goto end_value;
    }
    return bad(*p_, "after object key:value pair");
  }
  if (*p_ == ',') {
    ++p_;
    goto value;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    goto end_value;
  }
  return bad(*p_, "after array element");
}

int hexVal(Byte c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::uint32_t hex4(const Byte* p) {
  return static_cast<std::uint32_t>((hexVal(p[0]) << 12) | (hexVal(p[1]) << 8) |
                                    (hexVal(p[2]) << 4) | hexVal(p[3]));
}

// Next code point of a key for the case-insensitive match, folded the way Go folds keys.
std::uint32_t foldNext(const Byte*& p, const Byte* end) {
  const Byte c = *p;
  if (c < 0x80) {
    ++p;
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - ('a' - 'A')) : c;
  }
  const std::size_t n = utf8Len(p, end);
  if (n == 0) {
    ++p;
    return 0xFFFD;
  }
  std::uint32_t r = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3F);
  p += n;
  if (r == 0x212A) return 'K';  // KELVIN SIGN
  if (r == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  return r;
}

}  // namespace

Value::Value(const List<std::string>& l) : v_(nullptr) {
  if (l) {
    Array a;
    a.reserve(l->size());
    for (const auto& s : *l) a.emplace_back(s);
    v_ = std::move(a);
  }
}

Value::~Value() {
  auto hasChildren = [](const Value& v) {
    const auto* a = std::get_if<Array>(&v.v_);
    const auto* o = std::get_if<Object>(&v.v_);
    return (a != nullptr && !a->empty()) || (o != nullptr && !o->empty());
  };
  if (!hasChildren(*this)) return;
  std::vector<Value> pending;
  auto takeChildren = [&](Value& v) {
    if (auto* a = std::get_if<Array>(&v.v_)) {
      for (auto& e : *a) {
        if (hasChildren(e)) pending.push_back(std::move(e));
      }
    } else if (auto* o = std::get_if<Object>(&v.v_)) {
      for (auto& [k, e] : *o) {
        if (hasChildren(e)) pending.push_back(std::move(e));
      }
    }
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }  // each v goes with nothing but emptied containers below it
}

namespace detail {

void putString(Sink& out, std::string_view s) {
  out.reserve(s.size() + 2);
  out.put('"');
  const auto* p = reinterpret_cast<const Byte*>(s.data());
  const auto* begin = p;
  const auto* end = p + s.size();
  const auto* run = p;
  while (p != end) {
    p = skipRun<WriteFlags, writeMask>(p, begin, end, kPlainToWrite);
    if (p == end) break;
    const Byte c = *p;
    const Byte cls = kWriteClass[c];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.put(run, p);
      switch (c) {
        case '"':
          out.put("\\\"");
          break;
        case '\\':
          out.put("\\\\");
          break;
        case '\b':
          out.put("\\b");
          break;
        case '\t':
          out.put("\\t");
          break;
        case '\n':
          out.put("\\n");
          break;
        case '\f':
          out.put("\\f");
          break;
        case '\r':
          out.put("\\r");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.put(std::string_view(esc, 6));
        }
      }
      run = ++p;
      continue;
    }
    const std::size_t n = utf8Len(p, end);
    if (n == 0) {
      out.put(run, p);
      out.put("\\ufffd");
      run = ++p;
      continue;
    }
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Line and paragraph separators end lines in JavaScript source.
      out.put(run, p);
      out.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  out.put(run, p);
  out.put('"');
}

void putInt(Sink& out, std::int64_t v) {
  constexpr std::size_t kMaxDigits = 20;  // "-9223372036854775808"
  char* at = out.claim(kMaxDigits);
  out.commit(std::to_chars(at, at + kMaxDigits, v).ptr);
}

void putBool(Sink& out, bool b) {
  out.put(b ? std::string_view("true") : std::string_view("false"));
}

void putRaw(Sink& out, const Raw& r) {
  // An empty Raw stands for no value at all.
  out.put(r.text.empty() ? std::string_view("null") : std::string_view(r.text));
}

void putScalar(Sink& out, const Value& v) {
  const auto& s = v.storage();
  if (const auto* b = std::get_if<bool>(&s)) {
    putBool(out, *b);
  } else if (const auto* i = std::get_if<std::int64_t>(&s)) {
    putInt(out, *i);
  } else if (const auto* t = std::get_if<std::string>(&s)) {
    putString(out, *t);
  } else if (const auto* r = std::get_if<Raw>(&s)) {
    putRaw(out, *r);
  } else {
    out.put("null");
  }
}

void writeDeep(Sink& out, const void* v, const WriteOps* ops) {
  struct Open {
    const void* target;  // record or vector
    const WriteOps* ops;
    std::size_t next;
    std::size_t size;
    bool first;
    Object::const_iterator it, end;  // objects
  };
  SmallStack<Open, 16> open;
  for (;;) {
    // Write the value at v: a leaf whole, a container's opening (its elements follow).
    if (ops->kind == WriteOps::Kind::Dynamic) {
      const auto& dyn = *static_cast<const Value*>(v);
      if (dyn.is<Array>()) {
        v = &dyn.get<Array>();
        ops = &kWriteOps<Array>;
      } else if (dyn.is<Object>()) {
        v = &dyn.get<Object>();
        ops = &kWriteOps<Object>;
      } else {
        putScalar(out, dyn);
        ops = nullptr;
      }
    }
    if (ops == nullptr) {
      // written above
    } else if (ops->kind == WriteOps::Kind::Leaf) {
      ops->leaf(out, v);
    } else if (ops->kind == WriteOps::Kind::Record) {
      out.put('{');
      open.push_back(Open{v, ops, 0, ops->fieldCount, true, {}, {}});
    } else if (ops->kind == WriteOps::Kind::Object) {
      const auto& o = *static_cast<const Object*>(v);
      out.put('{');
      open.push_back(Open{v, ops, 0, 0, true, o.begin(), o.end()});  // keys in byte order
    } else {
      const void* vec = ops->vec(v);
      if (vec == nullptr) {
        out.put("null");
      } else {
        out.put('[');
        open.push_back(Open{vec, ops, 0, ops->size(vec), true, {}, {}});
      }
    }

    // Find the next value to write, closing what is complete.
    for (;;) {
      if (open.empty()) return;
      Open& f = open.back();
      if (f.ops->kind == WriteOps::Kind::Record) {
        std::string_view key;
        bool ready = false;
        bool found = false;
        while (f.next < f.size && !found) {
          found = f.ops->fields[f.next++](f.target, v, ops, key, ready);
        }
        if (found) {
          putKey(out, key, ready, f.first);
          f.first = false;
          break;
        }
        out.put('}');
      } else if (f.ops->kind == WriteOps::Kind::Object) {
        if (f.it != f.end) {
          if (!f.first) out.put(',');
          f.first = false;
          putString(out, f.it->first);
          out.put(':');
          v = &f.it->second;
          ops = &kWriteOps<Value>;
          ++f.it;
          break;
        }
        out.put('}');
      } else {
        if (f.next < f.size) {
          if (f.next != 0) out.put(',');
          v = f.ops->at(f.target, f.next++);
          ops = f.ops->elem;
          break;
        }
        out.put(']');
      }
      open.pop_back();
    }
  }
}

std::string& marshalBuffer() {
  // Texts are built in a buffer that stays with the thread, then copied out at their exact
  // size: no regrowth copies while writing, and a large text costs one allocation.
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

std::string marshalResult(std::string& buffer) {
  std::string out(buffer);
  constexpr std::size_t kKeep = std::size_t{1} << 20;
  if (buffer.capacity() > kKeep) std::string().swap(buffer);  // do not sit on rare big ones
  return out;
}

std::optional<Error> validate(std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  return Scanner(p, p + text.size()).run();
}

std::optional<std::int64_t> parseInt(std::string_view tok) {
  std::size_t i = 0;
  const bool neg = !tok.empty() && tok[0] == '-';
  if (neg) i = 1;
  const std::size_t digits = tok.size() - i;
  if (digits == 0 || digits > 19) return std::nullopt;
  std::uint64_t acc = 0;
  for (; i < tok.size(); ++i) {
    const auto d = static_cast<unsigned>(tok[i] - '0');
    if (d > 9) return std::nullopt;  // fraction or exponent
    acc = acc * 10 + d;              // 19 digits cannot wrap 64 bits
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (acc > limit) return std::nullopt;
  if (neg) return static_cast<std::int64_t>(~acc + 1);
  return static_cast<std::int64_t>(acc);
}

bool foldedEqual(std::string_view input, std::string_view key) {
  const auto* a = reinterpret_cast<const Byte*>(input.data());
  const auto* ae = a + input.size();
  const auto* b = reinterpret_cast<const Byte*>(key.data());
  const auto* be = b + key.size();
  while (a != ae && b != be) {
    if (foldNext(a, ae) != foldNext(b, be)) return false;
  }
  return a == ae && b == be;
}

void Reader::skipValue() {
  auto skipString = [this] {
    ++p;
    for (;;) {
      const char c = *p;
      if (c == '"') {
        ++p;
        return;
      }
      p += c == '\\' ? 2 : 1;
    }
  };
  const char c = *p;
  if (c == '"') return skipString();
  if (c == '{' || c == '[') {
    int depth = 0;
    for (;;) {
      const char d = *p;
      if (d == '"') {
        skipString();
        continue;
      }
      ++p;
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return;
      }
    }
  }
  while (p != end && *p != ',' && *p != ']' && *p != '}' && !isSpace(static_cast<Byte>(*p))) ++p;
}

void Reader::readString(std::string& out) {
  const auto* q = reinterpret_cast<const Byte*>(p) + 1;
  const auto* b = reinterpret_cast<const Byte*>(start);
  const auto* e = reinterpret_cast<const Byte*>(end);
  const auto* first = q;
  // Common case: nothing to unescape or replace, so the bytes are copied in one go.
  for (;;) {
    q = skipPlain(q, b, e);
    if (*q >= 0x80) {
      const std::size_t n = utf8Len(q, e);
      if (n != 0) {
        q += n;
        continue;
      }
    }
    break;
  }
  out.assign(reinterpret_cast<const char*>(first), static_cast<std::size_t>(q - first));
  for (;;) {
    const Byte c = *q;
    if (c == '"') {
      p = reinterpret_cast<const char*>(q + 1);
      return;
    }
    if (c == '\\') {
      const Byte k = q[1];
      q += 2;
      switch (k) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t r = hex4(q);
          q += 4;
          if (r >= 0xD800 && r < 0xE000) {
            // A high surrogate escape followed by a low one is one character; any other
            // surrogate escape stands alone and reads as U+FFFD.
            if (r < 0xDC00 && q[0] == '\\' && q[1] == 'u') {
              const std::uint32_t r2 = hex4(q + 2);
              if (r2 >= 0xDC00 && r2 < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
                q += 6;
              } else {
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          }
          appendUtf8(out, r);
          break;
        }
        default:
          out += static_cast<char>(k);
          break;  // '"', '\\', '/'
      }
      continue;
    }
    if (c < 0x80) {
      const auto* run = q;
      q = skipPlain(q, b, e);
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(q - run));
      continue;
    }
    const std::size_t n = utf8Len(q, e);
    if (n == 0) {
      out += kReplacement;
      ++q;
    } else {
      out.append(reinterpret_cast<const char*>(q), n);
      q += n;
    }
  }
}

std::string_view Reader::readKey() {
  const char* from = p + 1;
  const char* q = reinterpret_cast<const char*>(skipPlain(reinterpret_cast<const Byte*>(from),
                                                          reinterpret_cast<const Byte*>(start),
                                                          reinterpret_cast<const Byte*>(end)));
  if (*q == '"') {
    p = q + 1;
    return {from, static_cast<std::size_t>(q - from)};
  }
  readString(scratch);
  return scratch;
}

std::string_view Reader::numberToken() {
  const char* from = p;
  while (p != end) {
    const char c = *p;
    if (!isDigit(static_cast<Byte>(c)) && c != '-' && c != '+' && c != '.' && c != 'e' &&
        c != 'E') {
      break;
    }
    ++p;
  }
  return {from, static_cast<std::size_t>(p - from)};
}

void Reader::wrongKind(void (*goType)(std::string&), bool integerTarget) {
  if (err) {
    skipValue();
    return;
  }
  std::string text = "json: cannot unmarshal ";
  switch (*p) {
    case '"':
      text += "string";
      break;
    case '{':
      text += "object";
      break;
    case '[':
      text += "array";
      break;
    case 't':
    case 'f':
      text += "bool";
      break;
    default:
      text += "number";
      if (integerTarget) {
        const char* at = p;
        text += ' ';
        text += numberToken();
        p = at;
      }
  }
  // Go names the innermost record whose field is being read, then every field key on the way.
  const Frame* inner = nullptr;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].ops->kind == Ops::Kind::Record) inner = &frames[i];
  }
  if (inner != nullptr) {
    text += " into Go struct field ";
    text += inner->ops->recordName;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].ops->kind != Ops::Kind::Record) continue;
      text += '.';
      text += frames[i].key;
    }
  } else {
    text += " into Go value";
  }
  text += " of type ";
  goType(text);
  err = Error{Error::Kind::Type, std::move(text)};
  skipValue();
}

void Reader::fill(void* target, const Ops* ops) {
  enum class Step { Value, Key, Close } step = Step::Value;
  for (;;) {
    switch (step) {
      case Step::Value: {  // read the value at p into target
        const char c = *p;
        step = Step::Close;
        if (ops->kind == Ops::Kind::Leaf) {
          ops->leaf(*this, target);
        } else if (c == 'n') {
          p += 4;
          ops->null(target);
        } else if (ops->kind == Ops::Kind::Record && c == '{') {
          ++p;
          skipWs();
          if (*p == '}') {
            ++p;
          } else {
            frames.push_back(Frame{target, ops, 0, {}});
            step = Step::Key;
          }
        } else if (ops->kind == Ops::Kind::Vector && c == '[') {
          void* vec = ops->open(target);
          ++p;
          skipWs();
          if (*p == ']') {
            ++p;
            ops->cut(vec, 0);
          } else {
            frames.push_back(Frame{vec, ops, 0, {}});
            target = ops->element(vec, 0);
            ops = ops->elem;
            step = Step::Value;
          }
        } else {
          wrongKind(ops->goType, false);
        }
        break;
      }
      case Step::Key: {  // p is at a key of the object open on top
        Frame& f = frames.back();
        const std::string_view input = readKey();
        skipWs();
        ++p;  // ':'
        skipWs();
        if (f.ops->member(f.target, input, target, ops, f.key, f.index)) {
          step = Step::Value;
        } else {
          skipValue();  // no such field
          step = Step::Close;
        }
        break;
      }
      case Step::Close: {  // a value is complete: go on in the container that holds it
        if (frames.empty()) return;
        Frame& f = frames.back();
        skipWs();
        if (*p++ == ',') {
          skipWs();
          if (f.ops->kind == Ops::Kind::Record) {
            step = Step::Key;
          } else {
            ++f.index;
            target = f.ops->element(f.target, f.index);
            ops = f.ops->elem;
            step = Step::Value;
          }
        } else {
          if (f.ops->kind == Ops::Kind::Vector) f.ops->cut(f.target, f.index + 1);
          frames.pop_back();
        }
        break;
      }
    }
  }
}

void Reader::readDynamic(Value& target) {
  // Iterative, so nesting as deep as the scanner allows costs no stack.
  std::vector<Value*> open;
  Value* cur = &target;
  std::string key;
  for (;;) {
    // Read the value that starts at p into *cur.
    const char c = *p;
    bool opened = false;
    switch (c) {
      case '{':
        *cur = Object{};
        ++p;
        skipWs();
        if (*p == '}') {
          ++p;
        } else {
          open.push_back(cur);
          opened = true;
        }
        break;
      case '[':
        *cur = Array{};
        ++p;
        skipWs();
        if (*p == ']') {
          ++p;
        } else {
          open.push_back(cur);
          cur = &cur->get<Array>().emplace_back();
          continue;
        }
        break;
      case '"': {
        std::string s;
        readString(s);
        *cur = Value(std::move(s));
        break;
      }
      case 't':
        p += 4;
        *cur = Value(true);
        break;
      case 'f':
        p += 5;
        *cur = Value(false);
        break;
      case 'n':
        p += 4;
        *cur = Value();
        break;
      default: {
        const std::string_view tok = numberToken();
        if (auto n = parseInt(tok)) {
          *cur = Value(*n);
        } else {
          *cur = Value(Raw{std::string(tok)});  // keeps every digit of fractions and big numbers
        }
      }
    }
    if (opened) {
      // First key of a new object.
      readString(key);
      skipWs();
      ++p;
      skipWs();
      Value& slot = open.back()->get<Object>()[key];
      slot = Value();
      cur = &slot;
      continue;
    }
    // The value is complete: close containers until one has a next element.
    for (;;) {
      if (open.empty()) return;
      skipWs();
      const char d = *p++;
      Value* top = open.back();
      if (d == ',') {
        skipWs();
        if (top->is<Object>()) {
          readString(key);
          skipWs();
          ++p;
          skipWs();
          Value& slot = top->get<Object>()[key];
          slot = Value();
          cur = &slot;
        } else {
          cur = &top->get<Array>().emplace_back();
        }
        break;
      }
      open.pop_back();  // '}' or ']'
    }
  }
}

}  // namespace detail

void WriteString(std::string& out, std::string_view s) {
  // The sink may move out's buffer, so a view into it is copied first.
  const std::less<const char*> before;
  if (!s.empty() && !before(s.data(), out.data()) && before(s.data(), out.data() + out.size())) {
    const std::string copy(s);
    detail::Sink sink(out);
    detail::putString(sink, copy);
    return;
  }
  detail::Sink sink(out);
  detail::putString(sink, s);
}

}  // namespace json
