#include "host/standalone/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace standalone {
namespace {

void fillRandom(unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without kernel randomness no id or secret can be trusted; carrying on would be worse.
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Kernel randomness for ids, fetched 4 KiB at a time per thread: every request gets an id, and
// a system call for each was one more per request. Secrets (RandomHex) still read it directly.
void takeRandom(unsigned char* p, std::size_t n) {
  thread_local unsigned char pool[4096];
  thread_local std::size_t left = 0;
  if (left < n) {
    fillRandom(pool, sizeof pool);
    left = sizeof pool;
  }
  unsigned char* from = pool + sizeof pool - left;
  std::memcpy(p, from, n);
  left -= n;
}

}  // namespace

std::string NewId() {
  static constexpr char kAlphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
  unsigned char raw[16];
  takeRandom(raw, sizeof raw);
  // Base32 of 128 bits gives 26 characters, the last one carrying 3 bits.
  std::string out;
  out.reserve(26);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31u];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31u];
  return out;
}

std::string NewTimeOrderedId() {
  // NewId's letters in byte order, so the digits of the time compare as the time does.
  static constexpr char kOrdered[] = "13456789abcdefghijkmnopqrstuwxyz";
  std::string id = NewId();
  // 50 bits, enough for the milliseconds until the year 37 000; the other 16 characters stay
  // random, which keeps ids made in one millisecond apart.
  auto ms = static_cast<std::uint64_t>(NowMillis());
  for (std::size_t i = 10; i-- > 0; ms >>= 5) id[i] = kOrdered[ms & 31u];
  return id;
}

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace standalone
