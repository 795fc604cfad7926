// Escaping: the sink the writer appends to, and the writing of string literals (HTML-escaped,
// invalid UTF-8 as \ufffd, as Go's encoding/json does).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace json {

// Appends a JSON string literal for `s` (HTML-escaped, invalid UTF-8 as \ufffd). `s` may
// point into `out`.
void WriteString(std::string& out, std::string_view s);

namespace detail {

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

}  // namespace detail
}  // namespace json
