// The single-instance guard: one client per user.
//
// The guard's path is the instance file, which holds the running instance's
// dashboard base URL and nothing else; beside it two PID lock files: the
// process lock ("-pid-lock"), held by the running instance for its whole
// life, and the instance-file lock ("-rw-lock"), held only while the file is
// read or written, so a second instance reads either nothing or a whole URL.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "platform/pidlock.h"

namespace qv::quendarvale {

// "Another process running.": another live instance holds the process lock.
// Recognised by identity (SameAs).
const Error& ErrAnother();

// How long Start and Write wait for an instance-file lock that another
// instance holds at that moment.
inline constexpr Duration kInstanceFileLockWait = std::chrono::seconds(2);

class SingleApp {
 public:
  // The lock-file library's error when a lock file cannot be prepared (a
  // path that is not absolute).
  static Result<SingleApp> NewSingleApp(std::string path);

  // ("", none) when this process now holds the process lock; (the instance
  // file's text, ErrAnother) when another live process holds it; ("", the
  // error) for any other failure.
  std::pair<std::string, Error> Start();
  // Replaces the instance file's content with url.
  Error Write(std::string_view url);
  // Lets go of the process lock.
  void Close();

  const std::string& path() const { return p; }

 private:
  SingleApp(platform::PidLock process, platform::PidLock rw, std::string path)
      : processLock(std::move(process)), rwLock(std::move(rw)), p(std::move(path)) {}
  Error lockInstanceFile();

  platform::PidLock processLock;
  platform::PidLock rwLock;
  std::string p;
};

// Takes the guard: false when another instance runs (its connect page was
// handed to the browser), so the caller ends; true otherwise, also when the
// guard could not be taken for another reason (logged).
bool preStart(SingleApp& app);

}  // namespace qv::quendarvale
