/*
 * Turns a log call into one text line and writes it to the logger's descriptor. Format builds
 * level, message and pairs as a string with no side effects. Log puts a UTC time stamp in front
 * and a newline behind, and only then takes the mutex, so threads wait for each other's writes and
 * not for formatting.
 */
#include "host/standalone/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace standalone {
namespace {

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  // Bytes from 0x80 up stay bare, so UTF-8 text needs no quotes. The unsigned type matters: as
  // signed chars those bytes would be negative and pass the `<= ' '` test.
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

// Values are written bare when they can be, else quoted with C-style escapes, so a value can never
// forge a second line or a fake key.
void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Control characters become spaces, so a message with a newline still gives one line.
void appendMessage(std::string& out, std::string_view m) {
  for (unsigned char c : m) out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  // Reached only for a value outside the enumerators.
  return "info";
}

}  // namespace

std::string Logger::Format(Level level, std::string_view message,
                           const std::vector<std::string>& pairs) {
  std::string out = levelName(level);
  out += ' ';
  appendMessage(out, message);
  // Pairs are a flat list, key then value: {"error", "no space"} gives ` error="no space"`.
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    out += ' ';
    std::string_view key = pairs[i];
    if (key.empty()) key = "_";
    for (unsigned char c : key)
      out += (c <= ' ' || c == '=' || c == '"' || c == 0x7f) ? '_' : static_cast<char>(c);
    out += '=';
    // An odd trailing key gets an empty value rather than being dropped.
    appendValue(out, i + 1 < pairs.size() ? std::string_view(pairs[i + 1]) : std::string_view());
  }
  return out;
}

void Logger::Log(Level level, std::string_view message, const std::vector<std::string>& pairs) {
  using namespace std::chrono;
  // Seconds and milliseconds come from this one reading, so they belong together.
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  std::string line = stamp;
  line += Format(level, message, pairs);
  line += '\n';
  base::MutexLock lock(mu_);
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take only part of the line; the rest follows while the lock is still held.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace standalone
