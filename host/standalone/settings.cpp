#include "host/standalone/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "host/standalone/ids.h"
#include "json/json.h"

namespace standalone {
namespace {

// What the host itself reads of the settings: only the secret, by the same rules the plugin uses.
struct HostSettings {
  std::string SharedSecret;
};

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

std::string sysError(std::string_view what, const std::string& path) {
  std::string s(what);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(errno);
  return s;
}

}  // namespace
}  // namespace standalone

template <>
struct json::Record<standalone::HostSettings> {
  static constexpr std::string_view name = "HostSettings";
  static constexpr auto fields =
      std::tuple{json::field("SharedSecret", &standalone::HostSettings::SharedSecret)};
};

namespace standalone {

Result<std::string> Settings::Validate(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  HostSettings hs;
  auto err = json::Unmarshal(text, hs);
  if (err && err->kind == json::Error::Kind::Syntax) return std::unexpected(Error(err->text));
  if (i >= text.size() || text[i] != '{')
    return std::unexpected(Error("settings must be one JSON object"));
  // A field of the wrong kind is no failure: the plugin then sees it as unset, and so does the
  // host (an undecodable secret stays empty and nothing is served).
  return std::move(hs.SharedSecret);
}

Status Settings::create(bool* exists) {
  const std::string secret = RandomHex(32);
  const std::string text = "{\n  \"SharedSecret\": \"" + secret +
                           "\",\n  \"MaxActiveSessions\": 20,\n  \"MaxStatusLines\": 30\n}\n";
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *exists = errno == EEXIST;
    return std::unexpected(sysError("create settings", path_));
  }
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysError("write settings", path_);
      ::close(fd);
      ::unlink(path_.c_str());
      return std::unexpected(std::move(e));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto e = sysError("write settings", path_);
    ::unlink(path_.c_str());
    return std::unexpected(std::move(e));
  }
  log_.Info("Created settings file with a new random secret", {"path", path_});
  return {};
}

Status Settings::Load(bool createMissing) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && createMissing) {
    bool exists = false;
    auto created = create(&exists);
    // Another process may have created it meanwhile; reading it below settles which one holds.
    if (!created && !exists) return created;
    fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return std::unexpected(sysError("open settings", path_));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0)
    log_.Warn("Settings file is readable by other users; it holds the secret", {"path", path_});
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysError("read settings", path_);
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsBytes) {
      ::close(fd);
      return std::unexpected(Error("read settings " + path_ + ": file is larger than 1 MiB"));
    }
  }
  ::close(fd);
  auto valid = Validate(text);
  if (!valid) return std::unexpected(Error("settings " + path_ + ": " + valid.error().message));
  std::string secret = std::move(*valid);
  // HTTP drops white space around a header value, so such a secret could only ever match over
  // the WebSocket. It is kept as written (trimming would quietly change it) and never logged.
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  if (!secret.empty() && (space(secret.front()) || space(secret.back())))
    log_.Warn("The secret begins or ends with white space; HTTP clients can never send it",
              {"path", path_});
  base::MutexLock lock(mu_);
  text_ = std::make_shared<const std::string>(std::move(text));
  secret_ = std::move(secret);
  return {};
}

std::shared_ptr<const std::string> Settings::Text() const {
  base::MutexLock lock(mu_);
  return text_;
}

std::string Settings::Secret() const {
  base::MutexLock lock(mu_);
  return secret_;
}

}  // namespace standalone
