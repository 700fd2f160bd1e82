// PID lock files: one process at a time holds a named file.
//
// The file holds the owner's process number in decimal and a line feed. It
// is created atomically (O_EXCL) and carries an flock held for as long as
// the owner lives, so the lock is free whenever no process holds that flock:
// a file left by a process that has ended is taken over even when its
// process number now names another live process, and a file whose content
// cannot be read counts as left behind too. The descriptor is close-on-exec,
// so children never keep a lock alive.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace qv::platform {

// "Locked by other process": another live process holds the lock. A
// temporary error (trying again later may succeed).
class LockedError : public ErrorBase {
 public:
  std::string Message() const override { return "Locked by other process"; }
  bool Temporary() const override { return true; }
};

class PidLock {
 public:
  // The path must be absolute: "lock file path must be absolute: PATH".
  static Result<PidLock> New(std::string path);
  PidLock(PidLock&& o) noexcept;
  PidLock& operator=(PidLock&& o) noexcept;
  PidLock(const PidLock&) = delete;
  PidLock& operator=(const PidLock&) = delete;
  // Releases a lock still held.
  ~PidLock();

  // Takes the lock: none, a LockedError while another process holds it, or
  // the file system's error. Taking a lock this object already holds
  // succeeds.
  Error TryLock();
  // Removes the file and lets go of the flock; nothing when not held.
  Error Unlock();
  bool Held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  explicit PidLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace qv::platform
