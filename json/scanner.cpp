// The scanner proper: one pass over the text, its own bit stack for nesting, and the failure
// texts Go's scanner gives.
#include "json/scanner.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/bytes.h"

namespace json::detail {
namespace {

// Decides whether a byte range is exactly one JSON value and, if not, words the failure.
// validate() builds a Scanner and calls run() once. run() jumps between three states (value, key,
// end_value) and hands strings, numbers and literals to token routines, which either step over
// their token or fill a Fault for toError() to phrase. Open containers are tracked by depth_ and
// one bit per level, so nesting uses no recursion. Nothing is decoded or stored on the way.
constexpr int kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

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
        // A message shows one byte, not one character: a text starting with the two-byte UTF-8
        // form of é (C3 A9) is reported as 'Ã', code point C3.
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
  // A view, so it must point at text that outlives the Fault; the callers pass string literals.
  // When owned is not empty, toError() uses that instead.
  std::string_view context;
  std::string owned;  // context texts built on the spot
};

Fault charFault(Byte c, std::string_view context) {
  return Fault{Fault::Kind::Char, c, context, {}};
}

// Call this only after a token routine has returned false: a Fault still at None would be worded
// as an offending byte.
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
  // The blank given at the end matches nothing the token routines look for, so they fail before
  // stepping past end_.
  Byte peek() const { return p_ == end_ ? Byte{' '} : *p_; }
  void skipWs() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool string(Fault& f);
  bool number(Fault& f);
  bool literal(std::string_view word, Fault& f);
  // Level 70, for example, lands in word 1, bit 6. The bit has to be cleared for arrays as well as
  // set for objects, because popping only lowers depth_ and leaves the old bit behind. Level 10000
  // is still accepted, the next one is refused.
  bool push(bool object) {
    if (depth_ == kMaxDepth) return false;
    const auto word = static_cast<std::size_t>(depth_ >> 6);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    kinds_[word] = object ? (kinds_[word] | bit) : (kinds_[word] & ~bit);
    ++depth_;
    return true;
  }
  // Needs at least one open container; run() handles depth 0 before asking.
  bool topIsObject() const {
    const int d = depth_ - 1;
    return (kinds_[static_cast<std::size_t>(d >> 6)] >> (d & 63)) & 1;
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  int depth_ = 0;
  // Left uninitialised: a level's bit is tested only after push() has written it.
  std::array<std::uint64_t, (kMaxDepth + 63) / 64> kinds_;  // bit set: object, clear: array
};

inline bool Scanner::string(Fault& f) {
  ++p_;  // opening quote
  for (;;) {
    // The run must stop only at the end, a quote, a backslash or a byte to refuse, since the code
    // below reports anything else as an error.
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

// Expects p_ on a minus sign or a digit, which run() has checked.
bool Scanner::number(Fault& f) {
  if (*p_ == '-') {
    ++p_;
    const Byte c = peek();
    if (!isDigit(c)) {
      f = charFault(c, "in numeric literal");
      return false;
    }
  }
  // A leading zero ends the integer part. For 01 the routine stops before the 1, and run() then
  // refuses it as a stray byte after the value.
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

// The caller has matched the first letter, so comparison starts at the second. For nulx the
// message ends in: 'x' in literal null (expecting 'l').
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
      // An empty array is accepted only here. After a comma control goes straight to value, so
      // [1,] fails on the bracket as a missing value.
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

// Every finished value arrives here, including a container just closed, which now counts as a
// value of its parent. For [[1]] the state runs three times: after 1 and after each bracket.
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
      // A closing brace is not allowed after a comma, so {"a":1,} fails here.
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

}  // namespace

// Empty or blank text fails as an unexpected end. The fill pass steps over tokens trusting this
// result, so loosening the grammar here means changing the reader too.
std::optional<Error> validate(std::string_view text) {
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  return Scanner(p, p + text.size()).run();
}

}  // namespace json::detail
