#include "platform/pidlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv::platform {

namespace {

Error Sys(std::string_view op, const std::string& path, int code) {
  return Wrap(std::string(op) + " " + path, SysError(code));
}

bool SameFile(int fd, const std::string& path) {
  struct stat a{}, b{};
  if (fstat(fd, &a) != 0 || lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<PidLock> PidLock::New(std::string path) {
  if (path.empty() || path[0] != '/') return Fail(Error::New("lock file path must be absolute: " + path));
  return PidLock(std::move(path));
}

PidLock::PidLock(PidLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

PidLock& PidLock::operator=(PidLock&& o) noexcept {
  if (this != &o) {
    (void)Unlock();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

PidLock::~PidLock() { (void)Unlock(); }

Error PidLock::TryLock() {
  if (fd_ >= 0) return {};
  // A few rounds at most: each one loses only to a process that removed or
  // replaced the file in between.
  for (int round = 0; round < 8; round++) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // released meanwhile
    }
    if (fd < 0) return Sys("open", path_, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return LockedError();
      return Sys("flock", path_, e);
    }
    // The holder we raced with may have removed the file after we opened
    // it; a lock on a file no longer at the path locks nothing.
    if (!SameFile(fd, path_)) {
      ::close(fd);
      continue;
    }
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      int e = errno;
      ::close(fd);
      return Sys("write", path_, e);
    }
    fd_ = fd;
    return {};
  }
  return LockedError();
}

Error PidLock::Unlock() {
  if (fd_ < 0) return {};
  Error err;
  // Removed while still locked, so no one takes over a file about to go.
  if (SameFile(fd_, path_) && ::unlink(path_.c_str()) != 0) err = Sys("remove", path_, errno);
  ::close(fd_);
  fd_ = -1;
  return err;
}

}  // namespace qv::platform
