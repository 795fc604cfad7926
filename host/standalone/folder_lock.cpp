#include "host/standalone/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace standalone {
namespace {

// The pid the holder wrote, if it is there and looks like one.
std::string holderPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string_view s(buf, static_cast<std::size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return {};
  return std::string(s);
}

}  // namespace

std::expected<FolderLock, std::string> FolderLock::Acquire(const std::string& dir) {
  const std::string path = dir + "/pulseboard.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  // flock goes with the open file, so the kernel lets go when the process ends however it ends.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::string msg = "the data folder " + dir + " is in use by another host";
    if (err == EWOULDBLOCK) {
      if (auto pid = holderPid(fd); !pid.empty()) msg += " (pid " + pid + ")";
    } else {
      msg = "cannot lock " + path + ": " + std::strerror(err);
    }
    ::close(fd);
    return std::unexpected(msg);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Without the pid the lock holds all the same; a second host then only cannot name this one.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace standalone
