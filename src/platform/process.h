// Running another program and capturing what it prints.
//
// The program is started with posix_spawn from an argument vector, never
// through a shell, so no argument can change what runs. The child gets
// standard input from /dev/null, the pipes asked for, no other descriptor of
// ours, an empty signal mask and default signal dispositions (whatever this
// process blocks or ignores, such as SIGPIPE, is not passed on), and our
// environment plus the entries given.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace qv::platform {

// A program that ran but did not end with status 0: "exit status N", or
// "signal: NAME" when a signal ended it.
class ExitError : public ErrorBase {
 public:
  ExitError(int status, int signal) : status_(status), signal_(signal) {}
  // The exit status, or -1 when a signal ended the program.
  int status() const { return status_; }
  int signal() const { return signal_; }
  std::string Message() const override;

 private:
  int status_;
  int signal_;
};

// How StartProcess sets up the child.
struct StartOptions {
  // Looked up on PATH when the program name has no "/".
  bool search_path = false;
  // Extra "NAME=VALUE" entries; a name given here replaces ours.
  std::vector<std::string> env;
  // Descriptors that become the child's standard output and error; -1 is
  // /dev/null. They are the only ones the child gets besides its /dev/null
  // standard input.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Puts the child into a process group of its own (to signal the whole
  // group later).
  bool new_process_group = false;
};

// Starts argv[0] with argv; the caller reaps the child. A program that
// cannot be started gives "fork/exec PATH: <cause>".
Result<pid_t> StartProcess(const std::vector<std::string>& argv, const StartOptions& options);

struct RunOptions {
  enum class Stderr {
    kDiscard,  // to /dev/null
    kCapture,  // into the same capture as standard output, in order
  };
  Stderr stderr_to = Stderr::kDiscard;
  // Looked up on PATH when the program name has no "/".
  bool search_path = false;
  // Extra "NAME=VALUE" entries; a name given here replaces ours.
  std::vector<std::string> env;
  // What is kept of the output; the rest is read and dropped, so a chatty
  // program never blocks on a full pipe nor fills our memory.
  size_t max_output = 1 << 20;
};

struct RunResult {
  std::string output;
  // The error of a program that ran and failed (an ExitError), or none.
  Error exit;
};

// Runs argv[0] with argv and waits for it to end. A program that cannot be
// started gives the error ("fork/exec PATH: no such file or directory");
// one that ran gives its output and, for a status other than 0, the
// ExitError in RunResult::exit.
Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A command to run later, with the conveniences of the usual process API.
class Command {
 public:
  Command(std::string path, std::vector<std::string> args) : path_(std::move(path)), args_(std::move(args)) {}

  const std::string& Path() const { return path_; }
  const std::vector<std::string>& Args() const { return args_; }
  std::vector<std::string> Argv() const;

  // Standard output only; a failure to start or a status other than 0 is
  // the error (the output is dropped then).
  Result<std::string> Output() const;
  // Standard output and error together; the output is kept beside the
  // error of a failed run.
  struct Combined {
    std::string output;
    Error err;
  };
  Combined CombinedOutput() const;

 private:
  std::string path_;
  std::vector<std::string> args_;
};

}  // namespace qv::platform
