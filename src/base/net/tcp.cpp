#include "base/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/net/ip.h"
#include "base/net/resolve.h"
#include "base/net/splice.h"

namespace qv::net {

namespace {

// A blocked poll is woken by a signal sent to its thread when another thread
// moves the deadline or closes the handle. The signal stays blocked outside
// ppoll, so a wake that arrives before the thread sleeps is not lost: it is
// pending and ends the next ppoll at once.
int WakeSignal() {
  static const int sig = [] {
    int s = SIGRTMIN + 4;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: ppoll must return EINTR
    sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// The signals of the calling thread, set up on its first wait or splice:
// the wake signal stays blocked outside ppoll, and SIGPIPE (raised by a
// splice into a socket whose peer is gone, which has no MSG_NOSIGNAL) is
// blocked for the thread's life, so no call pays for blocking it.
struct ThreadSignals {
  sigset_t wait_mask;
  // SIGPIPE was blocked by us, not before: one raised is ours to take back.
  bool pipe_ours;
};

const ThreadSignals& Signals() {
  thread_local const ThreadSignals signals = [] {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, WakeSignal());
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    ThreadSignals t{};
    t.pipe_ours = !sigismember(&old, SIGPIPE);
    t.wait_mask = old;
    sigdelset(&t.wait_mask, WakeSignal());
    sigaddset(&t.wait_mask, SIGPIPE);
    return t;
  }();
  return signals;
}

Error Sys(int e) { return SysError(e); }

// The time a ppoll may wait until a deadline: none (for ever), or passed.
struct PollTime {
  explicit PollTime(const Deadline& dl) {
    if (!dl) return;
    auto left = *dl - Clock::now();
    if (left <= Duration::zero()) {
      expired = true;
      return;
    }
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    ts.tv_sec = ns / 1'000'000'000;
    ts.tv_nsec = ns % 1'000'000'000;
    bounded = true;
  }
  timespec* timeout() { return bounded ? &ts : nullptr; }

  timespec ts{};
  bool bounded = false;
  bool expired = false;
};

}  // namespace

FdHandle::FdHandle(int fd) : fd_(fd) {}

FdHandle::~FdHandle() {
  if (!released_ && fd_ >= 0) ::close(fd_);
}

int FdHandle::Release() {
  std::lock_guard lk(mu_);
  released_ = true;
  return fd_;
}

bool FdHandle::Enter() {
  std::lock_guard lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  ++inflight_;
  return true;
}

void FdHandle::Leave() {
  std::lock_guard lk(mu_);
  --inflight_;
  MaybeRelease();
}

void FdHandle::MaybeRelease() {
  if (closed_.load(std::memory_order_relaxed) && inflight_ == 0 && !released_ && fd_ >= 0) {
    ::close(fd_);
    released_ = true;
  }
}

bool FdHandle::Close(int how) {
  std::lock_guard lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return false;
  closed_.store(true, std::memory_order_release);
  if (fd_ >= 0) ::shutdown(fd_, how);
  for (Side* s : {&read_, &write_}) {
    if (s->waiting) pthread_kill(static_cast<pthread_t>(s->thread), WakeSignal());
  }
  MaybeRelease();
  return true;
}

void FdHandle::SetDeadline(bool read_side, Deadline d) {
  std::lock_guard lk(mu_);
  Side& s = read_side ? read_ : write_;
  s.deadline = d;
  if (s.waiting) pthread_kill(static_cast<pthread_t>(s.thread), WakeSignal());
}

Deadline FdHandle::GetDeadline(bool read_side) {
  std::lock_guard lk(mu_);
  return read_side ? read_.deadline : write_.deadline;
}

Error FdHandle::Wait(short events, bool read_side) {
  const sigset_t& mask = Signals().wait_mask;
  for (;;) {
    Deadline dl;
    {
      std::lock_guard lk(mu_);
      if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
      Side& s = read_side ? read_ : write_;
      dl = s.deadline;
      s.waiting = true;
      s.thread = static_cast<unsigned long>(pthread_self());
    }
    PollTime pt(dl);
    timespec* tsp = pt.timeout();
    bool expired = pt.expired;
    int rc = 0;
    int err = 0;
    if (!expired) {
      pollfd p{fd_, events, 0};
      rc = ::ppoll(&p, 1, tsp, &mask);
      err = errno;
    }
    {
      std::lock_guard lk(mu_);
      (read_side ? read_ : write_).waiting = false;
      if (closed_.load(std::memory_order_relaxed)) return ErrClosed();
    }
    if (expired) return ErrTimeout();
    if (rc > 0) return {};
    if (rc < 0 && err != EINTR) return Sys(err);
    // Timed out by the clock or woken: loop re-reads the deadline.
  }
}

Error FdHandle::WaitAny(std::span<FdHandle* const> handles, std::span<const short> events, Deadline deadline) {
  constexpr size_t kMax = 4;
  const size_t n = std::min(handles.size(), kMax);
  const sigset_t& mask = Signals().wait_mask;
  // Each descriptor stays open while it is polled; a closed handle ends the
  // wait at once, and the caller's next operation reports it.
  size_t entered = 0;
  while (entered < n && handles[entered]->Enter()) ++entered;
  pollfd p[kMax];
  bool closed = entered < n;
  for (size_t i = 0; i < entered && !closed; ++i) {
    FdHandle& h = *handles[i];
    std::lock_guard lk(h.mu_);
    closed = h.closed_.load(std::memory_order_relaxed);
    h.read_.waiting = true;
    h.read_.thread = static_cast<unsigned long>(pthread_self());
    // A descriptor not waited on is left out: its hang-up alone would end
    // every poll at once.
    p[i] = pollfd{events[i] != 0 ? h.fd_ : -1, events[i], 0};
  }
  Error out;
  if (!closed) {
    PollTime pt(deadline);
    timespec* tsp = pt.timeout();
    bool expired = pt.expired;
    if (!expired) {
      int rc = ::ppoll(p, n, tsp, &mask);
      int err = errno;
      if (rc < 0 && err != EINTR) out = Sys(err);
      if (rc == 0 && deadline && Clock::now() >= *deadline) expired = true;
    }
    if (expired) out = ErrTimeout();
  }
  for (size_t i = 0; i < entered; ++i) {
    FdHandle& h = *handles[i];
    {
      std::lock_guard lk(h.mu_);
      h.read_.waiting = false;
    }
    h.Leave();
  }
  return out;
}

Addr FromSockaddr(const sockaddr_storage& ss, const char* network) {
  Addr a;
  a.network = network;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    a.host = IP::FromBytes4(reinterpret_cast<const uint8_t*>(&in->sin_addr)).String();
    a.port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.host = IP::FromBytes16(reinterpret_cast<const uint8_t*>(&in6->sin6_addr)).String();
    a.port = ntohs(in6->sin6_port);
  }
  return a;
}

Addr SockName(int fd, bool peer, const char* network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return Addr{network, {}, 0};
  return FromSockaddr(ss, network);
}

TcpConn::TcpConn(int fd, Addr remote, Addr local) : h_(fd), local_(std::move(local)), remote_(std::move(remote)) {
  // Only a socket that is no TCP socket refuses, and it has nothing to delay.
  (void)SetNoDelay(true);
}

Addr TcpConn::Address(bool peer) const {
  std::lock_guard lk(addr_mu_);
  Addr& a = peer ? remote_ : local_;
  if (a.host.empty()) {
    // Not kept when the socket gave none, so a later call asks again.
    Addr got{"tcp", {}, 0};
    (void)h_.WithFd([&](int fd) { got = SockName(fd, peer); });
    if (got.host.empty()) return got;
    a = std::move(got);
  }
  return a;
}

TcpConn::~TcpConn() { h_.Close(); }

Error TcpConn::OpErr(const char* op, Error cause) const {
  return OpError(op, "tcp", LocalAddr().String() + "->" + RemoteAddr().String(), std::move(cause));
}

// The loops every read-side and write-side operation shares. attempt is
// the system call: bytes moved, 0 at the end, or -1 with errno.
template <bool kWait, class Attempt>
IoResult TcpConn::ReadOp(size_t max, Attempt attempt) {
  if (!h_.Enter()) return {0, OpErr("read", ErrClosed())};
  IoResult res;
  for (;;) {
    if (auto dl = kWait ? h_.GetDeadline(true) : Deadline(); dl && *dl <= Clock::now()) {
      res.err = OpErr("read", ErrTimeout());
      break;
    }
    ssize_t n = attempt();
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
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!kWait) break;
      if (auto w = h_.Wait(POLLIN, true)) {
        res.err = OpErr("read", w);
        break;
      }
      continue;
    }
    res.err = OpErr("read", h_.closed() ? ErrClosed() : Sys(e));
    break;
  }
  h_.Leave();
  return res;
}

// attempt(done) moves what is left after done bytes.
template <bool kWait, class Attempt>
IoResult TcpConn::WriteOp(size_t n, Attempt attempt) {
  if (!h_.Enter()) return {0, OpErr("write", ErrClosed())};
  IoResult res;
  while (res.n < n) {
    if (auto dl = kWait ? h_.GetDeadline(false) : Deadline(); dl && *dl <= Clock::now()) {
      res.err = OpErr("write", ErrTimeout());
      break;
    }
    ssize_t m = attempt(res.n);
    if (m > 0) {
      res.n += static_cast<size_t>(m);
      continue;
    }
    if (m == 0) {
      res.err = OpErr("write", Error::New("short write"));
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (!kWait) break;
      if (auto w = h_.Wait(POLLOUT, false)) {
        res.err = OpErr("write", w);
        break;
      }
      continue;
    }
    res.err = OpErr("write", h_.closed() ? ErrClosed() : Sys(e));
    break;
  }
  h_.Leave();
  return res;
}

IoResult TcpConn::Read(std::span<uint8_t> buf) {
  return ReadOp<true>(buf.size(), [&] { return ::recv(h_.fd(), buf.data(), buf.size(), 0); });
}

IoResult TcpConn::Write(std::span<const uint8_t> buf) {
  return WriteOp<true>(buf.size(), [&](size_t done) {
    return ::send(h_.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
  });
}

IoResult TcpConn::TryRead(std::span<uint8_t> buf) {
  return ReadOp<false>(buf.size(), [&] { return ::recv(h_.fd(), buf.data(), buf.size(), 0); });
}

IoResult TcpConn::TryWrite(std::span<const uint8_t> buf) {
  return WriteOp<false>(buf.size(), [&](size_t done) {
    return ::send(h_.fd(), buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
  });
}

namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Takes back the SIGPIPE a splice into a socket whose peer is gone raised
// (blocked in this thread, see Signals), unless the thread had it blocked
// before we did: then somebody else may wait for it.
void ConsumePipeSignal() {
  if (!Signals().pipe_ours) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  timespec none{};
  sigtimedwait(&pipe, nullptr, &none);
}

}  // namespace

namespace {

// A splice from a pipe into the socket fd; a signal it raises is taken back.
ssize_t SpliceOut(int pipe_r, int fd, size_t n) {
  ssize_t m = ::splice(pipe_r, nullptr, fd, nullptr, n, kSpliceFlags);
  if (m < 0 && errno == EPIPE) {
    ConsumePipeSignal();
    errno = EPIPE;
  }
  return m;
}

}  // namespace

IoResult TcpConn::SpliceToPipe(int pipe_w, size_t max) {
  return ReadOp<true>(max, [&] { return ::splice(h_.fd(), nullptr, pipe_w, nullptr, max, kSpliceFlags); });
}

IoResult TcpConn::SpliceFromPipe(int pipe_r, size_t n) {
  (void)Signals();
  return WriteOp<true>(n, [&](size_t done) { return SpliceOut(pipe_r, h_.fd(), n - done); });
}

IoResult TcpConn::TrySpliceToPipe(int pipe_w, size_t max) {
  return ReadOp<false>(max, [&] { return ::splice(h_.fd(), nullptr, pipe_w, nullptr, max, kSpliceFlags); });
}

IoResult TcpConn::TrySpliceFromPipe(int pipe_r, size_t n) {
  (void)Signals();
  return WriteOp<false>(n, [&](size_t done) { return SpliceOut(pipe_r, h_.fd(), n - done); });
}

Error TcpConn::WaitEither(TcpConn& a, short a_events, TcpConn& b, short b_events, Deadline deadline) {
  FdHandle* const handles[] = {&a.h_, &b.h_};
  const short events[] = {a_events, b_events};
  return FdHandle::WaitAny(handles, events, deadline);
}

Error TcpConn::Close() {
  // Errors of operations after the close still name both ends.
  if (!h_.closed()) (void)LocalAddr();
  if (!h_.Close()) return OpErr("close", ErrClosed());
  return {};
}

Error TcpConn::Abort() {
  if (!h_.Enter()) return OpErr("close", ErrClosed());
  (void)LocalAddr();
  linger l{1, 0};
  ::setsockopt(h_.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  h_.Leave();
  // Shutting the sending side down would send a FIN before the reset.
  if (!h_.Close(SHUT_RD)) return OpErr("close", ErrClosed());
  return {};
}

IoResult TcpConn::ReadFrom(io::Reader& src) { return Move(*this, src); }

Error TcpConn::SetReadDeadline(Deadline d) {
  h_.SetDeadline(true, d);
  return {};
}

Error TcpConn::SetWriteDeadline(Deadline d) {
  h_.SetDeadline(false, d);
  return {};
}

namespace {
Error SetOpt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof value) != 0) return Sys(errno);
  return {};
}
}  // namespace

Error TcpConn::SetKeepAlive(bool on) { return SetOpt(h_.fd(), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0); }

Error TcpConn::SetKeepAlivePeriod(Duration period) {
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  if (auto e = SetOpt(h_.fd(), IPPROTO_TCP, TCP_KEEPIDLE, secs)) return e;
  return SetOpt(h_.fd(), IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

Error TcpConn::SetNoDelay(bool on) { return SetOpt(h_.fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Error TcpConn::SetBuffers(int send_bytes, int recv_bytes) {
  if (send_bytes > 0)
    if (auto e = SetOpt(h_.fd(), SOL_SOCKET, SO_SNDBUF, send_bytes)) return e;
  if (recv_bytes > 0)
    if (auto e = SetOpt(h_.fd(), SOL_SOCKET, SO_RCVBUF, recv_bytes)) return e;
  return {};
}

TcpListener::TcpListener(int fd) : h_(fd), local_(SockName(fd, false)) {
  // A listener on one address gives its connections that address; one on
  // every address leaves each to be read when asked for.
  auto ip = IP::Parse(local_.host);
  if (ip && !ip->IsUnspecified()) accepted_local_ = local_;
}

TcpListener::~TcpListener() { h_.Close(); }

Result<ConnPtr> TcpListener::Accept() {
  if (!h_.Enter()) return Fail(OpError("accept", "tcp", local_.String(), ErrClosed()));
  Result<ConnPtr> out = Fail(Error());
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(h_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      out = std::make_shared<TcpConn>(fd, FromSockaddr(peer), accepted_local_);
      break;
    }
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = h_.Wait(POLLIN, true)) {
        out = Fail(OpError("accept", "tcp", local_.String(), w));
        break;
      }
      continue;
    }
    out = Fail(OpError("accept", "tcp", local_.String(), h_.closed() ? ErrClosed() : Sys(e)));
    break;
  }
  h_.Leave();
  return out;
}

Error TcpListener::Close() {
  if (!h_.Close()) return OpError("close", "tcp", local_.String(), ErrClosed());
  return {};
}

namespace {

// The deadline of the next address when n addresses are left.
Result<Deadline> ShareOf(Deadline deadline, size_t n, Duration floor) {
  if (!deadline) return Deadline{};
  const TimePoint now = Clock::now();
  const Duration left = *deadline - now;
  if (left <= Duration::zero()) return Fail(ErrTimeout());
  Duration share = left / static_cast<Duration::rep>(n);
  if (share < floor) share = std::min(floor, left);
  return Deadline{now + share};
}

// One connection attempt to ip:port until deadline or a stop request.
Result<std::shared_ptr<TcpConn>> ConnectOne(const IP& ip, uint16_t port, Deadline deadline, std::stop_token stop) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.Is4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    auto b = ip.To4();
    std::memcpy(&in.sin_addr, b.data(), 4);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.Bytes16().data(), 16);
    len = sizeof in6;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Sys(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return std::make_shared<TcpConn>(fd, FromSockaddr(ss));
  if (errno != EINPROGRESS) {
    Error e = Wrap("connect", Sys(errno));
    ::close(fd);
    return Fail(e);
  }
  FdHandle h(fd);
  h.Enter();  // the descriptor stays open while this thread waits on it
  Error w;
  {
    // Closing the handle is what wakes the wait.
    std::stop_callback cancel(stop, [&h] { h.Close(); });
    h.SetDeadline(false, deadline);
    w = h.Wait(POLLOUT, false);
  }
  h.Leave();
  if (stop.stop_requested()) return Fail(ErrCanceled());
  if (w) return Fail(w);
  int soerr = 0;
  socklen_t slen = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0) soerr = errno;
  if (soerr != 0) return Fail(Wrap("connect", Sys(soerr)));
  return std::make_shared<TcpConn>(h.Release(), FromSockaddr(ss));
}

}  // namespace

Result<std::shared_ptr<TcpConn>> TcpDialer::Dial(std::string_view address, Deadline deadline,
                                                 std::stop_token stop) const {
  auto fail = [&](Error cause) { return Fail(OpError("dial", "tcp", std::string(address), std::move(cause))); };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  if (hp->host.find('\0') != std::string::npos) return fail(Error::New("invalid host"));
  char* end = nullptr;
  long port = std::strtol(hp->port.c_str(), &end, 10);
  if (hp->port.empty() || *end != '\0' || port < 0 || port > 65535) return fail(Error::New("unknown port"));
  if (stop.stop_requested()) return fail(ErrCanceled());
  const std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  auto ips = (resolver ? *resolver : SystemResolver()).LookupIP(host, deadline, stop);
  if (!ips) return fail(ips.error());
  if (ips->empty()) return fail(Error::New("no suitable address found"));
  Error first;
  for (size_t i = 0; i < ips->size(); ++i) {
    if (stop.stop_requested()) return fail(ErrCanceled());
    auto share = ShareOf(deadline, ips->size() - i, min_share);
    if (!share) {
      if (!first) first = share.error();
      break;
    }
    auto c = ConnectOne((*ips)[i], static_cast<uint16_t>(port), *share, stop);
    if (c) return c;
    if (IsCanceled(c.error())) return fail(c.error());
    if (!first) first = c.error();
  }
  return fail(first);
}

Result<std::shared_ptr<TcpConn>> DialTcp(std::string_view address, Duration timeout) {
  Deadline deadline;
  if (timeout > Duration::zero()) deadline = After(timeout);
  return TcpDialer{}.Dial(address, deadline);
}

Result<std::shared_ptr<TcpListener>> ListenTcp(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(OpError("listen", "tcp", std::string(address), hp.error()));
  auto res = Resolve(hp->host, hp->port.empty() ? "0" : hp->port, true, SOCK_STREAM);
  if (!res) return Fail(OpError("listen", "tcp", std::string(address), res.error()));
  Error last = Error::New("no suitable address found");
  for (size_t i = 0; i < res->addrs.size(); ++i) {
    auto& ss = res->addrs[i];
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Sys(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), res->lens[i]) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Wrap("bind", Sys(errno));
      ::close(fd);
      continue;
    }
    return std::make_shared<TcpListener>(fd);
  }
  return Fail(OpError("listen", "tcp", std::string(address), last));
}

}  // namespace qv::net
