// Starting other programs: the one way this program runs another.
//
// A child is started with posix_spawn: the program is looked up on PATH,
// its arguments travel as they are (no shell ever reads them), its signal
// mask is empty and every signal has its default disposition, and it
// inherits no descriptor but standard input (/dev/null), output and error
// (pipes to us when captured, else /dev/null).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::platform {

struct ProcessOptions {
  // Standard output and error go to pipes that Run collects; otherwise to
  // /dev/null.
  bool capture = false;
};

struct ProcessOutput;

class Process {
 public:
  // Reaps the child if nobody waited (blocking until it exits).
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to exit: its exit status, or 128 plus the signal
  // that ended it. Later calls give the same value.
  Result<int> Wait();

 private:
  friend Result<std::unique_ptr<Process>> StartProcess(const std::vector<std::string>&, ProcessOptions);
  friend Result<ProcessOutput> RunProcess(const std::vector<std::string>&, size_t);
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int status_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

// Starts argv[0] (looked up on PATH) with argv. Errors: "start <program>:
// <cause>" (for a program that is not found, ENOENT).
Result<std::unique_ptr<Process>> StartProcess(const std::vector<std::string>& argv, ProcessOptions options = {});

struct ProcessOutput {
  int status = 0;  // as Process::Wait
  std::string out, err;
};

// Runs argv to its end and collects what it wrote; each stream keeps at
// most limit bytes (the rest is read and dropped, so the child never
// blocks on a full pipe).
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, size_t limit = 1 << 20);

}  // namespace qv::platform
