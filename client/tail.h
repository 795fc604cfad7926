// The newest lines of a command's output, kept while the output streams past: a chunk costs a
// scan back from its end, and only the lines that stay are copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pbclient {

// What a terminal would show of one line: the text after its last carriage return, without
// escape sequences (colours, cursor moves) or other control characters, cut to `max_bytes` on
// a character boundary.
std::string CleanLine(std::string_view raw, std::size_t max_bytes);

class LineTail {
 public:
  explicit LineTail(std::size_t max_lines, std::size_t max_line_bytes = 1000);

  // `stream` 0 or 1 (stdout, stderr): each has its own unfinished line, so one stream's
  // half line is never joined to the other's.
  void feed(std::string_view data, int stream = 0);
  // The newest `n` lines, oldest first; unfinished lines count as the newest.
  std::vector<std::string> newest(std::size_t n) const;
  std::vector<std::string> newest() const { return newest(max_lines_); }

 private:
  void push(std::string_view raw);
  void keepPartial(std::string& partial, std::string_view data) const;

  std::size_t max_lines_;
  std::size_t max_line_bytes_;
  std::vector<std::string> ring_;  // raw lines; the oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::string partial_[2];
};

}  // namespace pbclient
