// Bulk copies beneath connection layers, in the kernel where both ends are
// TCP underneath.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "base/io.h"
#include "base/net/tcp.h"
#include "base/net/wrap.h"

namespace qv::net {

// A call of a function object that the caller keeps alive (for hooks that
// run an operation without owning it).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
  FnRef(F&& f)  // NOLINT(google-explicit-constructor): passed like a lambda
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// A layer that passes bytes through to the connection beneath unchanged, so
// a bulk copy may move them beneath it (between two sockets in the kernel).
// Its rules for each operation (a deadline renewed for every read and write,
// a retry, a count) go in AroundRead and AroundWrite, which wrap every read
// and write beneath it, its own Read and Write and those of a bulk copy
// alike. As a source or destination of io::Copy it moves bytes with Move.
class PassThroughConn : public ConnWrapper, public io::WriterTo, public io::ReaderFrom {
 public:
  using ConnWrapper::ConnWrapper;

  IoResult Read(std::span<uint8_t> buf) override {
    return AroundRead([&] { return inner_->Read(buf); });
  }
  IoResult Write(std::span<const uint8_t> buf) override {
    return AroundWrite(buf.size(), [&](size_t done) { return inner_->Write(buf.subspan(done)); });
  }
  IoResult WriteTo(io::Writer& dst) override;
  IoResult ReadFrom(io::Reader& src) override;

  // Runs one read beneath this layer.
  virtual IoResult AroundRead(FnRef<IoResult()> read) { return read(); }
  // Runs one write of n bytes beneath this layer; write(done) moves what is
  // left after done bytes and reports how many of those went out.
  virtual IoResult AroundWrite(size_t n, FnRef<IoResult(size_t done)> write) { return write(0); }
  // True for a layer whose reads and writes add nothing to those beneath
  // (no deadline, count or retry of its own), so a relay may work on the
  // connection beneath directly.
  virtual bool Plain() const { return false; }
};

// The TCP connection beneath c when only plain pass-through layers lie
// between; else null.
TcpConn* PlainTcp(Conn* c);

// Gives each read and write a deadline of now plus the idle time (none when
// it is zero), so an exchange lasts as long as bytes keep moving.
class IdleConn : public PassThroughConn {
 public:
  IdleConn(ConnPtr inner, Duration idle) : PassThroughConn(std::move(inner)), idle_(idle) {}
  IoResult AroundRead(FnRef<IoResult()> read) override {
    // A failed setter means a closed connection, whose read fails too.
    (void)inner_->SetReadDeadline(deadline());
    return read();
  }
  IoResult AroundWrite(size_t n, FnRef<IoResult(size_t done)> write) override {
    (void)inner_->SetWriteDeadline(deadline());
    return write(0);
  }

 private:
  Deadline deadline() const { return idle_ > Duration::zero() ? After(idle_) : Deadline(); }
  const Duration idle_;
};

// Copies src to dst until src ends (empty error) or something fails, n
// counting what went out. When both are TCP connections beneath
// pass-through layers (src perhaps limited by an io::LimitedReader), the
// bytes go through a pipe in the kernel once a first read has filled a small
// buffer; otherwise through a buffer as io::CopyBuffer. Every read and write
// keeps the rules of the layers it passes.
IoResult Move(io::Writer& dst, io::Reader& src);

// A non-blocking pipe through which bytes go from one socket to another.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }

 private:
  int fds_[2];
};

}  // namespace qv::net
