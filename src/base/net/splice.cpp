// TcpConn's zero-copy relaying.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "base/net/tcp.h"

namespace qv::net {

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// splice into a socket whose peer is gone raises SIGPIPE (it has no
// MSG_NOSIGNAL); keep it blocked for the call and take back the one raised.
class QuietPipeSignal {
 public:
  QuietPipeSignal() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~QuietPipeSignal() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void Consume() {
    // Only when it was not blocked before: then nobody else waits for it.
    if (sigismember(&old_, SIGPIPE)) return;
    timespec none{};
    sigtimedwait(&pipe_, nullptr, &none);
  }

 private:
  sigset_t pipe_, old_;
};

}  // namespace

IoResult TcpConn::SpliceToPipe(int pipe_w, size_t max) {
  if (!h_.Enter()) return {0, OpErr("read", ErrClosed())};
  IoResult res;
  for (;;) {
    if (auto dl = h_.GetDeadline(true); dl && *dl <= Clock::now()) {
      res.err = OpErr("read", ErrTimeout());
      break;
    }
    ssize_t n = ::splice(h_.fd(), nullptr, pipe_w, nullptr, max, kSpliceFlags);
    if (n > 0) {
      res.n = static_cast<size_t>(n);
      break;
    }
    if (n == 0) {
      if (max == 0) break;
      res.err = h_.closed() ? OpErr("read", ErrClosed()) : Eof();
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      if (auto w = h_.Wait(POLLIN, true)) {
        res.err = OpErr("read", w);
        break;
      }
      continue;
    }
    res.err = OpErr("read", h_.closed() ? ErrClosed() : SysError(e));
    break;
  }
  h_.Leave();
  return res;
}

IoResult TcpConn::SpliceFromPipe(int pipe_r, size_t n) {
  if (!h_.Enter()) return {0, OpErr("write", ErrClosed())};
  QuietPipeSignal quiet;
  IoResult res;
  while (res.n < n) {
    if (auto dl = h_.GetDeadline(false); dl && *dl <= Clock::now()) {
      res.err = OpErr("write", ErrTimeout());
      break;
    }
    ssize_t m = ::splice(pipe_r, nullptr, h_.fd(), nullptr, n - res.n, kSpliceFlags);
    if (m > 0) {
      res.n += static_cast<size_t>(m);
      continue;
    }
    if (m == 0) {
      res.err = OpErr("write", Error::New("pipe holds fewer bytes than given"));
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      if (auto w = h_.Wait(POLLOUT, false)) {
        res.err = OpErr("write", w);
        break;
      }
      continue;
    }
    if (e == EPIPE) quiet.Consume();
    res.err = OpErr("write", h_.closed() ? ErrClosed() : SysError(e));
    break;
  }
  h_.Leave();
  return res;
}

}  // namespace qv::net
