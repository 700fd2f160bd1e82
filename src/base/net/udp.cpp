/*
 * Opens UDP sockets and moves one datagram per call. DialUdp and ListenUdp differ in the attach
 * step they hand to OpenUdp, which wraps the first descriptor that attaches in a UdpConn. Read and
 * Write both run through Datagram, which holds the shared handle between Enter and Leave while it
 * tries a non-blocking system call and waits for readiness.
 */
#include "base/net/udp.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/net/ip.h"
#include "base/net/resolve.h"

namespace qv::net {

UdpConn::UdpConn(int fd) : h_(fd), local_(SockName(fd, false, "udp")), remote_(SockName(fd, true, "udp")) {}

UdpConn::~UdpConn() { h_.Close(); }

Error UdpConn::OpErr(const char* op, Error cause) const {
  std::string addr = local_.String();
  // An empty remote host leaves the arrow out, so the error names the local address alone.
  if (!remote_.host.empty()) addr += "->" + remote_.String();
  return OpError(op, "udp", addr, std::move(cause));
}

namespace {

// One datagram operation: retried on EINTR, waited for with poll on
// EAGAIN until the side's deadline.
template <class Syscall>
IoResult Datagram(FdHandle& h, bool read_side, Syscall call, const std::function<Error(Error)>& op_err) {
  if (!h.Enter()) return {0, op_err(ErrClosed())};
  IoResult res;
  for (;;) {
    // Checked before every attempt, the first included: a deadline already past fails the call
    // even when a datagram is queued.
    if (auto dl = h.GetDeadline(read_side); dl && *dl <= Clock::now()) {
      res.err = op_err(ErrTimeout());
      break;
    }
    ssize_t n = call(h.fd());
    // Zero counts as success, since an empty datagram is valid in UDP and does not mark an end.
    if (n >= 0) {
      res.n = static_cast<size_t>(n);
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (auto w = h.Wait(read_side ? POLLIN : POLLOUT, read_side)) {
        res.err = op_err(w);
        break;
      }
      continue;
    }
    res.err = op_err(h.closed() ? ErrClosed() : SysError(e));
    break;
  }
  // Every way out of the loop breaks to here, so each successful Enter gets its Leave.
  h.Leave();
  return res;
}

}  // namespace

// A datagram longer than buf is cut to fit and its remainder is lost, not kept for the next Read.
IoResult UdpConn::Read(std::span<uint8_t> buf) {
  return Datagram(
      h_, true, [&](int fd) { return ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT); },
      [this](Error e) { return OpErr("read", std::move(e)); });
}

IoResult UdpConn::Write(std::span<const uint8_t> buf) {
  return Datagram(
      h_, false, [&](int fd) { return ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL); },
      [this](Error e) { return OpErr("write", std::move(e)); });
}

Error UdpConn::Close() {
  if (!h_.Close()) return OpErr("close", ErrClosed());
  return {};
}

Error UdpConn::SetReadDeadline(Deadline d) {
  h_.SetDeadline(true, d);
  return {};
}

Error UdpConn::SetWriteDeadline(Deadline d) {
  h_.SetDeadline(false, d);
  return {};
}

namespace {

// Resolves address and gives the first socket for which attach (connect or
// bind) succeeds.
template <class Attach>
Result<std::shared_ptr<UdpConn>> OpenUdp(const char* op, std::string_view address, bool passive, Attach attach) {
  auto fail = [&](Error e) { return Fail(OpError(op, "udp", std::string(address), std::move(e))); };
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  if (hp->host.find('\0') != std::string::npos) return fail(Error::New("invalid host"));
  auto res = Resolve(hp->host, hp->port.empty() && passive ? "0" : hp->port, passive, SOCK_DGRAM);
  if (!res) return fail(res.error());
  Error last = Error::New("no suitable address found");
  for (size_t i = 0; i < res->addrs.size(); ++i) {
    auto& ss = res->addrs[i];
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = SysError(errno);
      continue;
    }
    if (Error e = attach(fd, reinterpret_cast<sockaddr*>(&ss), res->lens[i])) {
      // attach has already turned errno into an Error, so the close below cannot overwrite the
      // cause.
      last = e;
      ::close(fd);
      continue;
    }
    return std::make_shared<UdpConn>(fd);
  }
  return fail(last);
}

}  // namespace

Result<std::shared_ptr<UdpConn>> DialUdp(std::string_view address) {
  return OpenUdp("dial", address, false, [](int fd, sockaddr* sa, socklen_t len) -> Error {
    // Connecting a UDP socket only fixes its peer and sends nothing, so success does not show that
    // anyone is listening.
    if (::connect(fd, sa, len) != 0) return Wrap("connect", SysError(errno));
    return {};
  });
}

Result<std::shared_ptr<UdpConn>> ListenUdp(std::string_view address) {
  return OpenUdp("listen", address, true, [](int fd, sockaddr* sa, socklen_t len) -> Error {
    if (::bind(fd, sa, len) != 0) return Wrap("bind", SysError(errno));
    return {};
  });
}

}  // namespace qv::net
