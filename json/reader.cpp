// The fill pass's non-template half: strings, keys, numbers, wrong-kind failures, the walk
// itself and the dynamic reader.
#include "json/reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/bytes.h"

namespace json::detail {
namespace {

// Next code point of a key for the case-insensitive match, folded the way Go folds keys.
std::uint32_t foldNext(const Byte*& p, const Byte* end) {
  const Byte c = *p;
  if (c < 0x80) {
    ++p;
    // Folding goes to upper case, so k (0x6B) becomes K (0x4B), the same value the KELVIN SIGN
    // case below returns.
    return (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - ('a' - 'A')) : c;
  }
  const std::size_t n = utf8Len(p, end);
  if (n == 0) {
    // A malformed sequence gives up one byte only, so the caller's loop still advances.
    ++p;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For E2 84 AA, n is 3 and the mask is 0x0F:
  // 2, then 0x84, then 0x212A.
  std::uint32_t r = c & (0xFF >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) r = (r << 6) | (p[i] & 0x3F);
  p += n;
  if (r == 0x212A) return 'K';  // KELVIN SIGN
  if (r == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  return r;
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view tok) {
  std::size_t i = 0;
  const bool neg = !tok.empty() && tok[0] == '-';
  if (neg) i = 1;
  const std::size_t digits = tok.size() - i;
  // Rejects an empty token and a lone minus sign. The largest int64 has 19 digits, so a longer
  // token cannot fit.
  if (digits == 0 || digits > 19) return std::nullopt;
  std::uint64_t acc = 0;
  for (; i < tok.size(); ++i) {
    // A character below '0' wraps to a huge unsigned value, so the one test against 9 catches '.'
    // as well as 'e'.
    const auto d = static_cast<unsigned>(tok[i] - '0');
    if (d > 9) return std::nullopt;  // fraction or exponent
    acc = acc * 10 + d;              // 19 digits cannot wrap 64 bits
  }
  // The negative range reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (acc > limit) return std::nullopt;
  // Negated while still unsigned, because 2^63 has no positive int64 to negate.
  if (neg) return static_cast<std::int64_t>(~acc + 1);
  return static_cast<std::int64_t>(acc);
}

bool foldedEqual(std::string_view input, std::string_view key) {
  const auto* a = reinterpret_cast<const Byte*>(input.data());
  const auto* ae = a + input.size();
  const auto* b = reinterpret_cast<const Byte*>(key.data());
  const auto* be = b + key.size();
  // Compares character by character, since equal keys may differ in byte length: KELVIN SIGN takes
  // three bytes, k takes one.
  while (a != ae && b != be) {
    if (foldNext(a, ae) != foldNext(b, be)) return false;
  }
  // Both sides must be used up, or a key would match its own prefix.
  return a == ae && b == be;
}

// Finds the end by counting brackets without checking that their kinds pair up, which relies on
// validate() having accepted the text.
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
      // Strings are skipped whole, so brackets inside them are not counted.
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

// Expects p at the opening quote and leaves it just past the closing one. Earlier contents of out
// are replaced.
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
  // Keeps the prefix that needed no change. If q is already at the closing quote, the loop below
  // returns at once.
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
      // Only one byte is dropped, so decoding resumes at the very next one and each bad byte gets
      // its own replacement.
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
  // A key that needs no decoding is returned as a view into the input, without a copy.
  if (*q == '"') {
    p = q + 1;
    return {from, static_cast<std::size_t>(q - from)};
  }
  // p has not moved yet, so the key is read again from its opening quote.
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
  // Later failures leave the first error alone but must still step over the value, because the
  // walk goes on and fills the remaining members.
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
        // numberToken() moved p past the number; it goes back so that skipValue() below starts at
        // the value.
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
    // Array frames add nothing to the path. If field user holds a record named Session whose field
    // age fails, the text reads "Session.user.age".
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

// A loop over three steps: Value reads or opens a value, Key picks the member for the next one,
// and Close moves on in the enclosing container. For [1,2] the steps run Value, Value, Close,
// Value, Close, Close.
void Reader::fill(void* target, const Ops* ops) {
  enum class Step { Value, Key, Close } step = Step::Value;
  for (;;) {
    switch (step) {
      case Step::Value: {  // read the value at p into target
        const char c = *p;
        // Close is the default; the branches that open a non-empty container override it.
        step = Step::Close;
        // Leaves come before the null test because they handle null themselves; their null entry
        // is nullptr.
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
          // Opening first makes an absent list present even for [], whereas null resets it.
          void* vec = ops->open(target);
          ++p;
          skipWs();
          if (*p == ']') {
            ++p;
            ops->cut(vec, 0);
          } else {
            frames.push_back(Frame{vec, ops, 0, {}});
            // Elements already in the vector are reused, so a record element keeps the members
            // that the text does not mention.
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
        // On a match this sets target and ops for the Value step. f.key receives the field table's
        // spelling, not the input view, which a nested key could overwrite in scratch.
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
          // Drops leftover elements: after [1,2] is read into a vector of three, index is 1 and
          // the vector is cut to 2.
          if (f.ops->kind == Ops::Kind::Vector) f.ops->cut(f.target, f.index + 1);
          // The step stays Close, since the container just finished is itself a complete value in
          // its parent.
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
          // The first element is read straight away; an object has to read a key before that.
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
        // Only a plain decimal within int64 becomes an integer: 42 does, while 1e3 and
        // 9223372036854775808 keep their text.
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
      // A repeated key finds the earlier slot, which is cleared and filled again, so the last
      // value wins.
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
        // Leaves only the closing loop; the outer loop then reads the next value into cur.
        break;
      }
      // The closed container is now a finished value itself, so the loop looks at what follows it:
      // in [[1]] both brackets are handled here in turn.
      open.pop_back();  // '}' or ']'
    }
  }
}

}  // namespace json::detail
