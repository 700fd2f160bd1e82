/*
 * Starts programs with posix_spawn and, in Run, collects their output through one pipe.
 * StartProcess prepares the child's descriptors, signal state, arguments and environment and
 * returns its pid. Run then closes its own write end, reads to the end of the output and only then
 * waits for the child; waiting first could hang on a child blocked by a full pipe. Command builds
 * on Run and turns its result into output, an error or both.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv::platform {

namespace {

// Owns the spawn attributes of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Closes the descriptors it holds when it goes.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWriteEnd() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// An entry without "=" is all name, since substr takes npos as the whole text.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Whole names are compared: an extra PATH=/x drops our PATH entry but keeps PATHEXT.
    for (const auto& x : extra) replaced = replaced || EnvName(x) == EnvName(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

std::string ExitError::Message() const {
  if (signal_ > 0) {
    // sigdescr_np gives null for a number it does not know. SIGKILL's "Killed" becomes "signal:
    // killed" once lowercased.
    const char* d = ::sigdescr_np(signal_);
    std::string name = d ? d : "signal " + std::to_string(signal_);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status_);
}

Result<pid_t> StartProcess(const std::vector<std::string>& argv, const StartOptions& options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error::New("exec: no command"));
  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  auto output = [&](int fd, int target) {
    if (fd < 0) {
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&s.actions, fd, target);
    }
  };
  output(options.stdout_fd, 1);
  output(options.stderr_fd, 2);
  // File actions run in the order they were added, so this must follow the dup2 actions:
  // descriptor 5 is first copied onto 1, then closed here with the rest from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    // Group 0 stands for the child's own pid, so the returned pid also names the group.
    posix_spawnattr_setpgroup(&s.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&s.attr, flags);

  // The pointer arrays point into args and env, so both must stay alive and unchanged until the
  // spawn call returns. Copies are needed because the call takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env = MergedEnv(options.env);
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = 0;
  int rc = options.search_path
               ? ::posix_spawnp(&pid, arg_ptrs[0], &s.actions, &s.attr, arg_ptrs.data(), env_ptrs.data())
               : ::posix_spawn(&pid, arg_ptrs[0], &s.actions, &s.attr, arg_ptrs.data(), env_ptrs.data());
  // posix_spawn returns its error code instead of setting errno.
  if (rc != 0) return Fail(Wrap("fork/exec " + argv[0], SysError(rc)));
  return pid;
}

Result<RunResult> Run(const std::vector<std::string>& argv, const RunOptions& options) {
  Pipe p;
  if (::pipe2(p.fds, O_CLOEXEC) != 0) return Fail(Wrap("pipe", SysError(errno)));
  StartOptions start;
  start.search_path = options.search_path;
  start.env = options.env;
  start.stdout_fd = p.fds[1];
  start.stderr_fd = options.stderr_to == RunOptions::Stderr::kCapture ? p.fds[1] : -1;
  auto pid = StartProcess(argv, start);
  if (!pid) return Fail(pid.error());
  // While this process still holds the write end, read never reports end of file and the loop
  // below would not finish.
  p.CloseWriteEnd();

  RunResult result;
  Error read_err;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(p.fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = Wrap("read output", SysError(errno));
      break;
    }
    if (n == 0) break;
    // The min keeps the subtraction from wrapping below 0. With a maximum of 100 and 90 bytes
    // held, a read of 16 adds 10; later reads add 0 but still drain the pipe.
    size_t room = options.max_output - std::min(options.max_output, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  int st = 0;
  // Reached after a read error as well, so the child is still reaped.
  while (::waitpid(*pid, &st, 0) < 0) {
    if (errno != EINTR) return Fail(Wrap("wait", SysError(errno)));
  }
  if (WIFSIGNALED(st)) {
    result.exit = ExitError(-1, WTERMSIG(st));
  } else if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
    result.exit = ExitError(WEXITSTATUS(st), 0);
  }
  // The program's own failure outranks a read error, which is reported only when the program
  // itself ended with status 0.
  if (read_err && !result.exit) result.exit = read_err;
  return result;
}

std::vector<std::string> Command::Argv() const {
  std::vector<std::string> argv{path_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  return argv;
}

Result<std::string> Command::Output() const {
  // Default options mean no PATH lookup, so a bare name is taken as a file in the working
  // directory, and standard error is dropped.
  auto r = Run(Argv());
  if (!r) return Fail(r.error());
  if (r->exit) return Fail(r->exit);
  return std::move(r->output);
}

Command::Combined Command::CombinedOutput() const {
  RunOptions options;
  options.stderr_to = RunOptions::Stderr::kCapture;
  auto r = Run(Argv(), options);
  if (!r) return {"", r.error()};
  return {std::move(r->output), r->exit};
}

}  // namespace qv::platform
