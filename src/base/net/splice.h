// Moving bytes from one connection to another in bulk, in the kernel where
// both are TCP underneath.
#pragma once

#include <cstdint>

#include "base/net/tcp.h"
#include "base/net/wrap.h"

namespace qv::net {

// A layer that passes bytes through to the connection beneath unchanged, so
// bulk copies may move them beneath it. Its per-operation rules (such as a
// deadline renewed for every read and write) go in BeforeRead and
// BeforeWrite, which a copy beneath it calls too.
class PassThroughConn : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  IoResult Read(std::span<uint8_t> buf) override {
    BeforeRead();
    return inner_->Read(buf);
  }
  IoResult Write(std::span<const uint8_t> buf) override {
    BeforeWrite();
    return inner_->Write(buf);
  }

  virtual void BeforeRead() {}
  virtual void BeforeWrite() {}
};

// The TCP connection under c through pass-through layers (c itself when it
// is one); null when some layer changes the bytes.
TcpConn* PlainTcp(Conn& c);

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

// Copies n bytes from src to dst, or with n < 0 everything until src ends.
// Between two plain TCP connections the bytes go through a pipe, else
// through a buffer of 256 KiB; either way every read and write waits and
// fails as src's and dst's own would (pass-through layers are told of each).
// The error is empty when all is copied, UnexpectedEofError when src ends
// before n bytes, else the failure; n counts the bytes that went out.
IoResult Copy(Conn& dst, Conn& src, int64_t n);

}  // namespace qv::net
