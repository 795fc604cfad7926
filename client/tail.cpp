#include "client/tail.h"

#include <string.h>

#include <cstring>
#include <utility>

namespace pbclient {
namespace {

// Length of the escape sequence at s[0] == ESC.
std::size_t escapeLength(std::string_view s) {
  if (s.size() < 2) return s.size();
  if (s[1] == '[') {  // CSI: parameters, then one final byte
    std::size_t i = 2;
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e)) ++i;
    return i < s.size() ? i + 1 : i;
  }
  if (s[1] == ']') {  // OSC: up to BEL or ESC backslash
    for (std::size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  return 2;
}

}  // namespace

std::string CleanLine(std::string_view raw, std::size_t max_bytes) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (const auto cr = raw.rfind('\r'); cr != std::string_view::npos) raw.remove_prefix(cr + 1);
  std::string out;
  out.reserve(raw.size() < max_bytes ? raw.size() : max_bytes);
  for (std::size_t i = 0; i < raw.size() && out.size() < max_bytes;) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == 0x1b) {
      i += escapeLength(raw.substr(i));
    } else if (c == '\t') {
      out.push_back(' ');
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      ++i;
    } else {
      out.push_back(raw[i]);
      ++i;
    }
  }
  if (out.size() >= max_bytes) {
    out.resize(max_bytes);
    // Back off to the start of a UTF-8 sequence that may have been cut.
    std::size_t end = out.size();
    std::size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xc0) == 0x80) --lead;
    if (lead > 0) {
      const auto b = static_cast<unsigned char>(out[lead - 1]);
      const std::size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
      if (end - (lead - 1) < need) out.resize(lead - 1);
    }
  }
  return out;
}

LineTail::LineTail(std::size_t max_lines, std::size_t max_line_bytes)
    : max_lines_(max_lines == 0 ? 1 : max_lines),
      max_line_bytes_(max_line_bytes),
      ring_(max_lines_) {}

void LineTail::push(std::string_view raw) {
  // Kept raw, in a slot whose buffer is reused, and cleaned only for a snapshot: of a chunk's
  // lines most are pushed out before anyone looks.
  const std::size_t cap = 4 * max_line_bytes_ + 64;
  if (raw.size() > cap) {
    std::string_view text = raw;
    while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (const auto cr = text.rfind('\r'); cr != std::string_view::npos) raw.remove_prefix(cr + 1);
    if (raw.size() > cap) raw = raw.substr(0, cap);
  }
  std::size_t slot;
  if (count_ < max_lines_) {
    slot = (head_ + count_) % max_lines_;
    ++count_;
  } else {
    slot = head_;
    head_ = (head_ + 1) % max_lines_;
  }
  ring_[slot].assign(raw);
}

void LineTail::keepPartial(std::string& partial, std::string_view data) const {
  partial.append(data);
  // A line without an end (a progress bar redrawn with \r) must not grow without bound.
  const std::size_t cap = 4 * max_line_bytes_ + 64;
  if (partial.size() > cap) {
    const auto cr = partial.rfind('\r', partial.size() - 2);
    if (cr != std::string::npos && cr > 0) partial.erase(0, cr);
    if (partial.size() > cap) partial.resize(cap);
  }
}

void LineTail::feed(std::string_view d, int stream) {
  std::string& partial = partial_[stream == 0 ? 0 : 1];
  const auto last = d.rfind('\n');
  if (last == std::string_view::npos) {
    keepPartial(partial, d);
    return;
  }
  // Walk back over the complete lines of the chunk, newest first, as far as they are kept.
  struct Span {
    std::size_t begin, end;
  };
  Span spans[64];
  std::vector<Span> more;
  std::size_t count = 0;
  bool reaches_start = false;
  std::size_t end = last;
  while (count < max_lines_) {
    const void* p = end == 0 ? nullptr : ::memrchr(d.data(), '\n', end);
    const std::size_t begin = p == nullptr ? 0 : static_cast<const char*>(p) - d.data() + 1;
    const Span s{begin, end};
    if (count < 64) {
      spans[count] = s;
    } else {
      more.push_back(s);
    }
    ++count;
    if (p == nullptr) {
      reaches_start = true;
      break;
    }
    end = begin - 1;
  }
  if (count == max_lines_) head_ = count_ = 0;
  for (std::size_t i = count; i-- > 0;) {
    const Span s = i < 64 ? spans[i] : more[i - 64];
    const std::string_view text = d.substr(s.begin, s.end - s.begin);
    if (reaches_start && i == count - 1 && !partial.empty()) {
      keepPartial(partial, text);
      push(partial);
    } else {
      push(text);
    }
  }
  partial.clear();
  keepPartial(partial, d.substr(last + 1));
}

std::vector<std::string> LineTail::newest(std::size_t n) const {
  std::vector<std::string> out;
  std::vector<std::string> open;
  for (const std::string& p : partial_) {
    if (std::string l = CleanLine(p, max_line_bytes_); !l.empty()) open.push_back(std::move(l));
  }
  while (open.size() > n) open.erase(open.begin());
  const std::size_t from_ring = n - open.size();
  const std::size_t skip = count_ > from_ring ? count_ - from_ring : 0;
  out.reserve(count_ - skip + open.size());
  for (std::size_t i = skip; i < count_; ++i) {
    out.push_back(CleanLine(ring_[(head_ + i) % max_lines_], max_line_bytes_));
  }
  for (auto& l : open) out.push_back(std::move(l));
  return out;
}

}  // namespace pbclient
