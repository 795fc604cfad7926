// Bytes: the classes of bytes the scanner, the reader and the writer's escaping look at, the
// word- and block-wide runs that step over the rest, UTF-8 and hex digits. For the library's
// own sources only: each gets a file-local copy, so the tables are read without the indirection
// position-independent code gives shared symbols, and the helpers inline as file-local code does
// (the text loops measurably slower otherwise).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace json::detail {
namespace {  // file-local on purpose, see above

using Byte = unsigned char;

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
inline std::size_t utf8Len(const Byte* p, const Byte* end) {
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

inline void appendUtf8(std::string& out, std::uint32_t r) {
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

inline int hexVal(Byte c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

inline std::uint32_t hex4(const Byte* p) {
  return static_cast<std::uint32_t>((hexVal(p[0]) << 12) | (hexVal(p[1]) << 8) |
                                    (hexVal(p[2]) << 4) | hexVal(p[3]));
}

}  // namespace
}  // namespace json::detail
