#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qv::platform {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error StartError(const std::string& program, int code) { return Wrap("start " + program, SysError(code)); }

// The spawn attributes and file actions, released on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Process::~Process() {
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  if (status_ < 0) Wait();
}

Result<int> Process::Wait() {
  if (status_ >= 0) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return Fail(Wrap("wait", SysError(errno)));
  }
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

Result<std::unique_ptr<Process>> StartProcess(const std::vector<std::string>& argv, ProcessOptions options) {
  if (argv.empty() || argv[0].empty()) return Fail(Error::New("start: no program"));
  SpawnSetup s;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_pipes = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) CloseFd(*fd);
  };
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture) {
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      int code = errno;
      close_pipes();
      return Fail(StartError(argv[0], code));
    }
    posix_spawn_file_actions_adddup2(&s.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors opened by other threads without O_CLOEXEC never reach the
  // child either.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
  CloseFd(out[1]);
  CloseFd(err[1]);
  if (rc != 0) {
    close_pipes();
    return Fail(StartError(argv[0], rc));
  }
  auto p = std::unique_ptr<Process>(new Process(pid));
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  return p;
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, size_t limit) {
  auto p = StartProcess(argv, {.capture = true});
  if (!p) return Fail(p.error());
  Process& proc = **p;
  ProcessOutput res;
  struct Stream {
    int* fd;
    std::string* into;
  } streams[2] = {{&proc.out_fd_, &res.out}, {&proc.err_fd_, &res.err}};
  char buf[16384];
  while (proc.out_fd_ >= 0 || proc.err_fd_ >= 0) {
    pollfd fds[2];
    int n = 0;
    for (auto& st : streams) {
      if (*st.fd >= 0) fds[n++] = {*st.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Wrap("poll", SysError(errno)));
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (auto& st : streams) {
        if (*st.fd != fds[i].fd) continue;
        ssize_t got = ::read(*st.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          CloseFd(*st.fd);
          continue;
        }
        size_t keep = std::min(static_cast<size_t>(got), limit - std::min(limit, st.into->size()));
        st.into->append(buf, keep);
      }
    }
  }
  auto status = proc.Wait();
  if (!status) return Fail(status.error());
  res.status = *status;
  return res;
}

}  // namespace qv::platform
