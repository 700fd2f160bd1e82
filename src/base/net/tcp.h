// TCP connections and listeners on non-blocking sockets.
//
// Every socket is close-on-exec, and every connection, dialled or accepted,
// starts with no-delay on: a small write that follows one the peer has not
// acknowledged yet would otherwise wait for its delayed ACK (about 40 ms). Reads and writes wait with poll until the
// connection's deadline; a deadline changed while an operation waits takes
// effect at once (the waiting thread is woken). Close() shuts the socket down
// so blocked threads return at once; the descriptor itself is released when
// the last operation in flight has left. A connection's addresses are read
// from the socket when first asked for (the remote one is known from the
// accept or the dial), at the latest when the connection is closed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/net/resolve.h"
#include "base/result.h"

namespace qv::net {

// Waits for readiness of one descriptor with a deadline that other threads may
// change; also the base of every descriptor-backed connection.
class FdHandle {
 public:
  explicit FdHandle(int fd);
  ~FdHandle();
  FdHandle(const FdHandle&) = delete;
  FdHandle& operator=(const FdHandle&) = delete;

  // Begins an operation; false once closed.
  bool Enter();
  void Leave();
  // Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline of
  // the given side passes. Returns an empty Error, TimeoutError or ClosedError.
  Error Wait(short events, bool read_side);
  // Waits as the reader of every handle until one is ready for its events
  // (zero: not waited on), one is closed, a deadline of theirs moves, or the
  // deadline given passes (TimeoutError; their own deadlines are not
  // consulted). An empty Error may also be an early wake: the caller tries
  // its operations and waits again.
  static Error WaitAny(std::span<FdHandle* const> handles, std::span<const short> events, Deadline deadline);
  void SetDeadline(bool read_side, Deadline d);
  Deadline GetDeadline(bool read_side);
  // Marks closed, shuts the socket down (how: SHUT_RDWR, or SHUT_RD to send
  // no FIN) and wakes waiters. True the first time.
  bool Close(int how = SHUT_RDWR);
  // Gives up ownership: the descriptor is not closed by this handle.
  int Release();
  // Runs fn(fd) while the descriptor is still this handle's, open; false
  // when it was released already. fn must be short: it runs under the lock.
  template <class F>
  bool WithFd(F fn) {
    std::lock_guard lk(mu_);
    if (released_ || fd_ < 0) return false;
    fn(fd_);
    return true;
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  struct Side {
    Deadline deadline;
    bool waiting = false;
    unsigned long thread = 0;
  };
  void MaybeRelease();  // under mu_

  std::mutex mu_;
  int fd_;
  int inflight_ = 0;
  bool released_ = false;
  std::atomic<bool> closed_{false};
  Side read_, write_;
};

// As a bulk copy's destination (io::ReaderFrom) it splices from a TCP
// source beneath pass-through layers (net::Move).
class TcpConn : public Conn, public io::ReaderFrom {
 public:
  // Takes ownership of a connected socket and switches no-delay on. An
  // address given non-empty is taken as the socket's own.
  explicit TcpConn(int fd, Addr remote = {}, Addr local = {});
  ~TcpConn() override;

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  // Closes with a reset (SO_LINGER 0, no FIN): data not yet sent is dropped.
  Error Abort() override;
  IoResult ReadFrom(io::Reader& src) override;
  Addr LocalAddr() const override { return Address(false); }
  Addr RemoteAddr() const override { return Address(true); }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;

  Error SetKeepAlive(bool on);
  Error SetKeepAlivePeriod(Duration period);
  Error SetNoDelay(bool on);
  // Socket buffer sizes (benchmarks and bulk relays).
  Error SetBuffers(int send_bytes, int recv_bytes);

  // Relaying without copying through user space (splice through a pipe the
  // caller owns). SpliceToPipe moves up to max bytes that arrived on this
  // connection into pipe_w, which must have room for them; it waits, fails and
  // ends like Read. SpliceFromPipe moves n bytes held in pipe_r out on this
  // connection, waiting and failing like Write (a peer that is gone gives an
  // error, never SIGPIPE: the calling thread keeps it blocked from its first
  // wait or splice on).
  IoResult SpliceToPipe(int pipe_w, size_t max);
  IoResult SpliceFromPipe(int pipe_r, size_t n);

  // Single attempts for a relay that waits on several connections at once
  // (WaitEither): each moves what it can now, never waits and ignores the
  // deadlines; {0, no error} means nothing could move. They fail and end as
  // the operations above.
  IoResult TryRead(std::span<uint8_t> buf);
  IoResult TryWrite(std::span<const uint8_t> buf);
  IoResult TrySpliceToPipe(int pipe_w, size_t max);
  IoResult TrySpliceFromPipe(int pipe_r, size_t n);
  // Waits until a is ready for a_events or b for b_events (POLLIN, POLLOUT;
  // zero: not waited on), or either is closed, or deadline passes
  // (TimeoutError). An empty result may be an early wake.
  static Error WaitEither(TcpConn& a, short a_events, TcpConn& b, short b_events, Deadline deadline);
  // The error an operation op failed with, naming this connection.
  Error OpErr(const char* op, Error cause) const;
  int fd() const { return h_.fd(); }

 private:
  Addr Address(bool peer) const;
  // kWait: wait for readiness until the deadline; else one try.
  template <bool kWait, class Attempt>
  IoResult ReadOp(size_t max, Attempt attempt);
  template <bool kWait, class Attempt>
  IoResult WriteOp(size_t n, Attempt attempt);
  // Mutable: the addresses are filled in when first read.
  mutable FdHandle h_;
  mutable std::mutex addr_mu_;
  mutable Addr local_, remote_;
};

class TcpListener : public Listener {
 public:
  explicit TcpListener(int fd);
  ~TcpListener() override;
  Result<ConnPtr> Accept() override;
  Error Close() override;
  Addr LocalAddr() const override { return local_; }
  int fd() const { return h_.fd(); }

 private:
  FdHandle h_;
  Addr local_;
  // The local address of every accepted connection, when it is one.
  Addr accepted_local_;
};

// Opens TCP connections as Go's dialer does. The deadline covers the name's
// look-up and every address tried; the addresses are tried in turn, each
// with an equal share of the time left (at least min_share, or all that is
// left), so one that never answers cannot take the whole budget. A stop
// request ends the dial at once with CanceledError. The error is the first
// address's (after "dial tcp ADDRESS: ").
struct TcpDialer {
  // Null: the system's.
  Resolver* resolver = nullptr;
  Duration min_share = std::chrono::seconds(2);

  Result<std::shared_ptr<TcpConn>> Dial(std::string_view address, Deadline deadline = std::nullopt,
                                        std::stop_token stop = {}) const;
};

// TcpDialer{}.Dial within timeout (zero: no limit).
Result<std::shared_ptr<TcpConn>> DialTcp(std::string_view address, Duration timeout = Duration::zero());
// Listens on "host:port" ("127.0.0.1:0" picks a free port).
Result<std::shared_ptr<TcpListener>> ListenTcp(std::string_view address);

// The address of a socket's local or remote end.
Addr SockName(int fd, bool peer, const char* network = "tcp");
// The address a socket address holds (empty host for another family).
Addr FromSockaddr(const sockaddr_storage& ss, const char* network = "tcp");

}  // namespace qv::net
