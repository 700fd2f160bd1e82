/*
 * Turns signals into bytes in a pipe, so that ordinary code can deal with them outside the
 * handler. OnSignal writes the signal's number and NextSignal blocks until it can read one;
 * CatchSignals creates the pipe, so it has to run first.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace qv::platform {

namespace {

int pipe_fds[2] = {-1, -1};
std::once_flag pipe_once;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(pipe_fds[1], &b, 1);
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

void CatchSignals(std::initializer_list<int> signals) {
  std::call_once(pipe_once, [] {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    ::fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  });
  if (pipe_fds[1] < 0) return;
  for (int sig : signals) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

int NextSignal() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(pipe_fds[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    ::pause();  // no pipe: nothing will ever arrive
  }
}

}  // namespace qv::platform
