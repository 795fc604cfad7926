// Line-oriented log on stderr: time, level, message, then key=value pairs. One write per line so
// lines from overlapping calls never interleave.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  int fd_;
  std::mutex mu_;
};

}  // namespace standalone
