// Line-oriented log on stderr: time, level, message, then key=value pairs. One write per line so
// lines from overlapping calls never interleave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace standalone {

enum class Level { Info, Warn, Error };

class Logger {
 public:
  // Writes to file descriptor `fd` (stderr by default).
  explicit Logger(int fd = 2) : fd_(fd) {}
  void Log(Level level, std::string_view message, const std::vector<std::string>& pairs = {});
  void Info(std::string_view message, const std::vector<std::string>& pairs = {}) {
    Log(Level::Info, message, pairs);
  }
  void Warn(std::string_view message, const std::vector<std::string>& pairs = {}) {
    Log(Level::Warn, message, pairs);
  }
  void Error(std::string_view message, const std::vector<std::string>& pairs = {}) {
    Log(Level::Error, message, pairs);
  }

  // The text of one line, without the time stamp; exposed for tests.
  static std::string Format(Level level, std::string_view message,
                            const std::vector<std::string>& pairs);

 private:
  const int fd_;
  // One line's writes at a time: a line longer than the pipe's buffer takes several.
  base::Mutex mu_;
};

}  // namespace standalone
