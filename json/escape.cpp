// String literals for the writer: the plain runs are copied whole, the rest escaped.
#include "json/escape.h"

#include <functional>
#include <string>
#include <string_view>

#include "json/bytes.h"

namespace json {
namespace detail {

// Plain bytes and valid multi-byte sequences gather between `run` and `p` and are copied in one go
// when an escape or the end is reached.
void putString(Sink& out, std::string_view s) {
  // Enough for the quotes and unescaped text; escapes are longer, and put() grows the buffer for
  // them.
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
    // The word mask can flag a plain byte, so it is stepped over and stays in the run.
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
    // Only one byte is consumed, so two stray 0xFF bytes give two replacements.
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

}  // namespace detail

void WriteString(std::string& out, std::string_view s) {
  // The sink may move out's buffer, so a view into it is copied first.
  const std::less<const char*> before;
  // std::less orders unrelated pointers too, which a plain < does not guarantee.
  if (!s.empty() && !before(s.data(), out.data()) && before(s.data(), out.data() + out.size())) {
    const std::string copy(s);
    detail::Sink sink(out);
    detail::putString(sink, copy);
    return;
  }
  // The sink's destructor cuts `out` to the written length on return.
  detail::Sink sink(out);
  detail::putString(sink, s);
}

}  // namespace json
