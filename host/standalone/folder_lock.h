// An exclusive hold on the data folder for the life of the host: two hosts on one store would each
// serve and overwrite the other's records from their own stale copy.
#pragma once

#include <expected>
#include <string>

namespace standalone {

class FolderLock {
 public:
  // Takes the lock file "pulseboard.lock" in `dir` and writes this process's id into it. Fails,
  // naming the folder and the holder's pid when known, while another process holds it.
  static std::expected<FolderLock, std::string> Acquire(const std::string& dir);
  FolderLock(FolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace standalone
